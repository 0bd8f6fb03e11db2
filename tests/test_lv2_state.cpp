// SPDX-License-Identifier: ISC
// The LV2 plug-in's kept timbre: the hold port, and the table and hold saved
// and restored through the state interface, called here as a host calls it,
// with a store of its own and a log that keeps what it is told.
#include <gtest/gtest.h>

#include <lv2/atom/atom.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_list.h"
#include "instrument/table_transfer.h"
#include "lv2/lv2_plugin.h"
#include "lv2/lv2_state.h"
#include "lv2_fixture.h"

namespace {

using lv2test::Plugin;

constexpr std::uint32_t kBlock = 256;

// A saw at 110.25 Hz (400 samples a cycle) or a square at 220.5 Hz.
float sawAt(std::int64_t i) { return static_cast<float>(0.5 - static_cast<double>(i % 400) / 400); }
float squareAt(std::int64_t i) { return i % 200 < 100 ? 0.4f : -0.4f; }

// Plays `blocks` blocks of `wave` from sample `start`; answers the output.
std::vector<float> play(Plugin& plugin, float (*wave)(std::int64_t), int blocks,
                        std::int64_t start = 0) {
  std::vector<float> out;
  for (int b = 0; b < blocks; ++b) {
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      plugin.input[i] = wave != nullptr ? wave(start + b * kBlock + i) : 0.0f;
    }
    plugin.run(kBlock);
    out.insert(out.end(), plugin.output.begin(), plugin.output.begin() + kBlock);
  }
  return out;
}

std::vector<float> tableOf(Plugin& plugin) {
  return {plugin.synth().wavetable, plugin.synth().wavetable + kTableSize};
}

void expectSameBits(const std::vector<float>& expected, const std::vector<float>& got,
                    const std::string& what) {
  ASSERT_EQ(expected.size(), got.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(bitsOf(expected[i]), bitsOf(got[i])) << what << ", at " << i;
  }
}

// The host's log: keeps each message with its type.
struct Log {
  LV2_Log_Log log{this, print, vprint};
  LV2_Feature feature{LV2_LOG__log, &log};
  std::vector<std::pair<LV2_URID, std::string>> messages;

  static int vprint(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    static_cast<Log*>(handle)->messages.emplace_back(type, text);
    return n;
  }
  static int print(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprint(handle, type, format, args);
    va_end(args);
    return n;
  }
};

// A host's store of saved values: key → type, flags and bytes.
struct Store {
  struct Value {
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::map<LV2_URID, Value> values;

  static LV2_State_Status store(LV2_State_Handle handle, std::uint32_t key, const void* value,
                                std::size_t size, std::uint32_t type, std::uint32_t flags) {
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    static_cast<Store*>(handle)->values[key] = {type, flags, {bytes, bytes + size}};
    return LV2_STATE_SUCCESS;
  }
  static const void* retrieve(LV2_State_Handle handle, std::uint32_t key, std::size_t* size,
                              std::uint32_t* type, std::uint32_t* flags) {
    auto& values = static_cast<Store*>(handle)->values;
    const auto found = values.find(key);
    if (found == values.end()) {
      return nullptr;
    }
    *size = found->second.bytes.size();
    *type = found->second.type;
    *flags = found->second.flags;
    static const std::uint8_t kNothing = 0;  // where an empty value lives
    return found->second.bytes.empty() ? &kNothing : found->second.bytes.data();
  }
};

const LV2_State_Interface& stateOf() {
  const auto* state = static_cast<const LV2_State_Interface*>(
      morvel::lv2::descriptor()->extension_data(LV2_STATE__interface));
  EXPECT_NE(state, nullptr);
  return *state;
}

Store save(Plugin& plugin) {
  Store store;
  EXPECT_EQ(stateOf().save(&plugin.instance(), Store::store, &store, LV2_STATE_IS_POD, nullptr),
            LV2_STATE_SUCCESS);
  return store;
}

LV2_State_Status restore(Plugin& plugin, Store& store) {
  return stateOf().restore(&plugin.instance(), Store::retrieve, &store, 0, nullptr);
}

std::vector<float> savedTable(Plugin& plugin, const Store& store) {
  const Store::Value& value = store.values.at(plugin.map(morvel::lv2::kTableKeyUri));
  EXPECT_EQ(value.type, plugin.map(LV2_ATOM__Chunk));
  EXPECT_EQ(value.bytes.size(), kSavedTableBytes);
  std::vector<float> table(kTableSize);
  decodeTable(value.bytes.data(), table.data());
  return table;
}

// ---- Hold ------------------------------------------------------------------------

// The port holds the table through a new timbre and through silence; let go,
// the new timbre is captured.
TEST(Lv2Hold, ThePortKeepsTheTableAndLetsGo) {
  Plugin plugin;
  plugin.gateDecibels = kDefaultGateDecibels;
  plugin.steady = 1.0f;
  play(plugin, sawAt, 100);
  const std::vector<float> saw = tableOf(plugin);
  plugin.hold = 1.0f;
  plugin.noteOn(0, 69);
  const std::vector<float> out = play(plugin, squareAt, 100);
  EXPECT_EQ(plugin.pitch, 220.5f) << "the pitch output still follows the input";
  play(plugin, nullptr, 400);
  expectSameBits(saw, tableOf(plugin), "held");
  EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.05f) << "the note plays";
  plugin.hold = 0.0f;
  play(plugin, squareAt, 100);
  EXPECT_NE(tableOf(plugin), saw);
}

// ---- State ------------------------------------------------------------------------

// Saved: every entry of the live table, bit for bit, as a portable chunk, and
// hold. Restored into a new instance: the same table and hold, so the notes
// play the same bits as the instance that was saved.
TEST(Lv2State, ARestoredInstancePlaysTheSavedTimbre) {
  Plugin saved;
  play(saved, sawAt, 60);
  saved.hold = 1.0f;
  play(saved, squareAt, 3);
  const Store store = save(saved);
  expectSameBits(tableOf(saved), savedTable(saved, store), "saved table");
  const Store::Value& hold = store.values.at(saved.map(morvel::lv2::kHoldKeyUri));
  EXPECT_EQ(hold.type, saved.map(LV2_ATOM__Bool));
  EXPECT_EQ(hold.bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(hold.flags, static_cast<std::uint32_t>(LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE));

  // A new instance with another map: the keys go by URI, not by number.
  Plugin fresh;
  fresh.map("urn:an:earlier:uri");
  Store copy;
  for (const auto& [key, value] : store.values) {
    Store::Value v = value;
    v.type = fresh.map(saved.map.unmap(value.type));
    copy.values[fresh.map(saved.map.unmap(key))] = v;
  }
  ASSERT_EQ(restore(fresh, copy), LV2_STATE_SUCCESS);
  expectSameBits(tableOf(saved), tableOf(fresh), "restored table");
  EXPECT_TRUE(fresh.synth().hold());
  fresh.hold = 1.0f;  // as the host restores the port
  saved.noteOn(0, 60);
  fresh.noteOn(0, 60);
  expectSameBits(play(saved, squareAt, 20), play(fresh, squareAt, 20), "the notes");
  expectSameBits(tableOf(saved), tableOf(fresh), "after playing held");
  fresh.hold = 0.0f;
  play(fresh, squareAt, 50);
  EXPECT_FALSE(fresh.synth().hold());
  EXPECT_NE(tableOf(fresh), tableOf(saved));
}

// A re-activation starts afresh, but from the restored table.
TEST(Lv2State, ReactivationStartsFromTheRestoredTable) {
  Plugin saved;
  play(saved, sawAt, 60);
  Store store = save(saved);
  Plugin plugin;
  play(plugin, squareAt, 60);
  ASSERT_EQ(restore(plugin, store), LV2_STATE_SUCCESS);
  play(plugin, squareAt, 10);
  plugin.deactivate();
  plugin.activate();
  expectSameBits(tableOf(saved), tableOf(plugin), "after re-activation");
}

// What is not a saved table of this plug-in is refused with an error in the
// host's log, and the table stays; a state without a table changes nothing.
TEST(Lv2State, RefusesWhatIsNotASavedTable) {
  struct Case {
    const char* what;
    std::size_t bytes;  // of the value
    const char* type;   // its atom type
    float poison;       // put into entry `at` when finite is false
    int at;
    const char* expected;  // in the log
  };
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"one entry short", kSavedTableBytes - 4, LV2_ATOM__Chunk, 0.0f, -1, "4096 bytes"},
      {"one entry more", kSavedTableBytes + 4, LV2_ATOM__Chunk, 0.0f, -1, "4104 bytes"},
      {"empty", 0, LV2_ATOM__Chunk, 0.0f, -1, "0 bytes"},
      {"a vector, not a chunk", kSavedTableBytes, LV2_ATOM__Vector, 0.0f, -1, "another type"},
      {"NaN in the middle", kSavedTableBytes, LV2_ATOM__Chunk, kNaN, 512, "not a finite"},
      {"infinity in the guard entry", kSavedTableBytes, LV2_ATOM__Chunk, kInf, 1024,
       "not a finite"},
      {"minus infinity first", kSavedTableBytes, LV2_ATOM__Chunk, -kInf, 0, "not a finite"},
  };
  for (const Case& c : cases) {
    Log log;
    Plugin plugin(44100.0, &log.feature);
    play(plugin, squareAt, 60);
    const std::vector<float> before = tableOf(plugin);
    std::vector<float> table(kTableSize, 0.25f);
    if (c.at >= 0) {
      table[static_cast<std::size_t>(c.at)] = c.poison;
    }
    std::vector<std::uint8_t> bytes(kSavedTableBytes);
    encodeTable(table.data(), bytes.data());
    bytes.resize(c.bytes, 0);
    Store store;
    store.values[plugin.map(morvel::lv2::kTableKeyUri)] = {
        plugin.map(c.type), LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, bytes};
    EXPECT_NE(restore(plugin, store), LV2_STATE_SUCCESS) << c.what;
    expectSameBits(before, tableOf(plugin), c.what);
    ASSERT_EQ(log.messages.size(), 1u) << c.what;
    EXPECT_EQ(log.messages[0].first, plugin.map(LV2_LOG__Error)) << c.what;
    EXPECT_NE(log.messages[0].second.find(c.expected), std::string::npos)
        << c.what << ": " << log.messages[0].second;
    EXPECT_NE(log.messages[0].second.find("stays"), std::string::npos) << c.what;
  }
  Plugin plugin;
  play(plugin, squareAt, 60);
  const std::vector<float> before = tableOf(plugin);
  Store empty;
  EXPECT_EQ(restore(plugin, empty), LV2_STATE_SUCCESS);
  expectSameBits(before, tableOf(plugin), "no table in the state");
}

// save() on another thread while run() captures: every table it saves is
// one that the instance had at the end of some block, never a mix of two.
TEST(Lv2State, SavingWhilePlayingGivesATableOfOneInstant) {
  Plugin plugin;
  std::set<std::vector<float>> seen{tableOf(plugin)};
  std::vector<std::vector<float>> saves;
  std::atomic<bool> done{false};
  std::atomic<int> saveCount{0};
  const LV2_URID tableKey = plugin.map(morvel::lv2::kTableKeyUri);
  std::thread saver([&] {
    while (!done.load()) {
      Store store;
      stateOf().save(&plugin.instance(), Store::store, &store, LV2_STATE_IS_POD, nullptr);
      const auto& bytes = store.values.at(tableKey).bytes;
      std::vector<float> table(kTableSize);
      decodeTable(bytes.data(), table.data());
      saves.push_back(std::move(table));
      saveCount.fetch_add(1);
    }
  });
  // At least 300 blocks, and on until the saver has saved often (on a busy
  // machine it may start late).
  constexpr int kMostBlocks = 20000;
  for (int b = 0; b < kMostBlocks && (b < 300 || saveCount.load() < 50); ++b) {
    play(plugin, b % 2 == 0 ? sawAt : squareAt, 1, static_cast<std::int64_t>(b) * kBlock);
    seen.insert(tableOf(plugin));
  }
  done.store(true);
  saver.join();
  ASSERT_GT(saves.size(), 0u);
  std::size_t unseen = 0;
  for (const std::vector<float>& table : saves) {
    unseen += seen.count(table) == 0 ? 1 : 0;
  }
  EXPECT_EQ(unseen, 0u) << "of " << saves.size() << " saves";
}

}  // namespace
