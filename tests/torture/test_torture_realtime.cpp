// SPDX-License-Identifier: ISC
// Real-time safety: the calls a host makes on its audio thread (the event
// list, both audio calls, and parameter changes, which many hosts send from
// the audio thread between sub-blocks) make no heap or mutex calls, counted
// by the shim in alloc_counter.cpp. The first block after construction and
// the first after a sample-rate change are included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "torture_host.h"

namespace {

using torture::Buffers;
using torture::Events;
using torture::Plugin;

// Skips the test where the shim cannot count.
#define REQUIRE_COUNTER()                                      \
  do {                                                         \
    const char* why = "";                                      \
    if (!alloc_counter::available(&why)) {                     \
      GTEST_SKIP() << "calls cannot be counted here: " << why; \
    }                                                          \
  } while (false)

// Without this, the test below could pass with a counter that counts nothing.
TEST(TortureRealtime, TheCounterSeesAllocationsAndLocks) {
  REQUIRE_COUNTER();
  static void* volatile sink;
  void* (*volatile allocateBytes)(std::size_t) = std::malloc;
  void (*volatile releaseBytes)(void*) = std::free;
  std::mutex mutex;

  alloc_counter::arm();
  sink = ::operator new(16);
  ::operator delete(sink);
  sink = allocateBytes(16);
  releaseBytes(sink);
  std::vector<int> grown(100, 1);
  sink = grown.data();  // kept, so that the compiler cannot leave the allocation out
  { std::lock_guard<std::mutex> lock(mutex); }
  const alloc_counter::Counts counts = alloc_counter::disarm();
  EXPECT_GE(counts.allocations, 3);
  EXPECT_GE(counts.releases, 2);
  EXPECT_GE(counts.locks, 1);
}

// A host's audio thread, one call at a time, each counted on its own.
class AudioThread {
public:
  explicit AudioThread(Plugin& plugin) : plugin_(plugin), buffers_(kLongest) {}

  void call(const std::string& what, auto&& f) {
    alloc_counter::arm();
    f();
    const alloc_counter::Counts c = alloc_counter::disarm();
    EXPECT_TRUE(c.none()) << what << ": " << c.allocations << " allocations, " << c.releases
                          << " releases, " << c.locks << " mutex locks";
  }
  void events(const std::string& what, Events& list) {
    call(what, [&] { plugin_.dispatch(effProcessEvents, 0, 0, list.get()); });
  }
  void block(const std::string& what, int32 frames, bool replacing = true) {
    torture::Tone tone(90.0);
    tone.fill(buffers_.input(0), kLongest);
    AEffect* e = plugin_.record();
    call(what + " (" + std::to_string(frames) + " samples)", [&] {
      if (replacing) {
        e->processReplacing(e, buffers_.inputs(), buffers_.outputs(), frames);
      } else {
        e->process(e, buffers_.inputs(), buffers_.outputs(), frames);
      }
    });
  }

private:
  static constexpr std::size_t kLongest = 8192;
  Plugin& plugin_;
  Buffers buffers_;
};

TEST(TortureRealtime, EventsBlocksAndParametersMakeNoHeapOrMutexCalls) {
  REQUIRE_COUNTER();
  // Everything that may allocate is made before counting starts.
  std::vector<torture::Message> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(i % 2 == 0 ? torture::noteOn(i % 512, 30 + i % 60, 1 + i % 127)
                              : torture::noteOff(i % 512, 30 + (i - 1) % 60));
  }
  many.push_back({10, 0xB0, 123, 0});
  Events notes({torture::noteOn(0, 60), torture::noteOn(17, 64), torture::noteOn(33, 67)});
  Events releases({torture::noteOff(5, 60), {9, 0xB0, 120, 0}});
  Events busy(many);

  Plugin plugin;
  AudioThread audio(plugin);
  audio.events("first event list after construction", notes);
  audio.block("first block after construction", 512);
  audio.block("adding block", 64, false);
  audio.call("parameter changes", [&] {
    plugin.setParameter(kDecay, 0.7f);
    plugin.setParameter(kDynamics, 0.4f);
    plugin.getParameter(kDecay);
  });
  for (float rate : {96000.0f, 8000.0f, 768000.0f}) {
    plugin.setSampleRate(rate);
    audio.events("first event list after a rate change", notes);
    audio.block("first block after a rate change", 511);
  }
  audio.events("a list of 301 events", busy);
  for (int32 frames : {0, 1, 2, 17, 64, 4096, 8192, -5}) {
    audio.block("block", frames);
  }
  audio.events("note off and all sound off", releases);
  audio.block("release", 8192);
  audio.call("no event list", [&] { plugin.dispatch(effProcessEvents, 0, 0, nullptr); });
}

}  // namespace
