// SPDX-License-Identifier: ISC
// The built plug-in binary, loaded as a host loads it. It resolves fully at
// load time (RTLD_NOW), unloads completely at dlclose (nothing keeps it
// resident), and survives being loaded, used and unloaded 100 times and
// having 1000 instances opened, played and closed through `main` and the
// close opcode. Leaks show under LeakSanitizer (sanitized builds) and
// valgrind (the leaks stage).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

#include "torture_host.h"

namespace {

using torture::Buffers;
using torture::Mode;
using torture::Plugin;

using EntryPoint = AEffect* (*)(audioMasterCallback);

// Loads the plug-in binary for the length of a scope.
class Library {
public:
  Library() : handle_(dlopen(MORVEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {}
  ~Library() { unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  EntryPoint entry() { return reinterpret_cast<EntryPoint>(dlsym(handle_, "main")); }
  void* symbol(const char* name) { return dlsym(handle_, name); }
  int unload() {
    const int result = handle_ != nullptr ? dlclose(handle_) : 0;
    handle_ = nullptr;
    return result;
  }

private:
  void* handle_;
};

bool residentNow() {
  void* handle = dlopen(MORVEL_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) {
    dlclose(handle);
    return true;
  }
  return false;
}

// What a host checks of a fresh record, then a short session on it.
void openPlayAndClose(EntryPoint entry, Buffers& buffers, int blocks) {
  AEffect* record = entry(torture::hostCallback);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->magic, kEffectMagic);
  ASSERT_EQ(record->uniqueID, fourCharCode('M', 'r', 'v', 'l'));
  ASSERT_EQ(record->numInputs, 1);
  ASSERT_EQ(record->numOutputs, 1);
  Plugin plugin(record);
  plugin.dispatch(effOpen);
  plugin.setSampleRate(48000.0f);
  plugin.dispatch(effSetBlockSize, 0, 64);
  plugin.dispatch(effMainsChanged, 0, 1);
  plugin.events({torture::noteOn(3, 64, 100)});
  torture::Tone tone(80.0);
  for (int b = 0; b < blocks; ++b) {
    tone.fill(buffers.input(0), 64);
    plugin.run(buffers, 64, b % 2 == 0 ? Mode::kReplacing : Mode::kAdding);
  }
  // Plugin's destructor switches off and closes; the close opcode answers 1.
}

TEST(TortureLoading, OnlyTheEntryPointIsExported) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  EXPECT_NE(library.entry(), nullptr);
  for (const char* hidden : {"pluginMain", "_ZN16CycleSynthEffect12processBlockEPPfS1_ib",
                             "_ZN11AudioEffect10dispatcherEiilPvf", "truncateToInt32"}) {
    EXPECT_EQ(library.symbol(hidden), nullptr) << hidden;
  }
}

TEST(TortureLoading, LoadedAndUnloadedAHundredTimes) {
  Buffers buffers(64);
  ASSERT_FALSE(residentNow());
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE("load " + std::to_string(i));
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    const EntryPoint entry = library.entry();
    ASSERT_NE(entry, nullptr);
    openPlayAndClose(entry, buffers, 3);
    ASSERT_EQ(library.unload(), 0) << dlerror();
    ASSERT_FALSE(residentNow()) << "the binary stays loaded after dlclose";
  }
}

TEST(TortureLoading, AThousandInstancesOpenedPlayedAndClosed) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const EntryPoint entry = library.entry();
  ASSERT_NE(entry, nullptr);
  Buffers buffers(64);
  const int cycles = torture::scaled(1000);
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    openPlayAndClose(entry, buffers, 4);
    if (testing::Test::HasFatalFailure()) {
      return;
    }
  }
  // Several instances live at once share nothing.
  std::vector<std::unique_ptr<Plugin>> live;
  for (int i = 0; i < 16; ++i) {
    live.push_back(std::make_unique<Plugin>(entry(torture::hostCallback)));
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    for (std::size_t j = i + 1; j < live.size(); ++j) {
      ASSERT_NE(live[i]->record()->object, live[j]->record()->object);
    }
  }
}

// A host that gives no version gets no instance, and nothing is left behind.
TEST(TortureLoading, AHostWithoutAVersionGetsNothing) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto silent = [](AEffect*, int32, int32, intptr, void*, float) -> intptr { return 0; };
  EXPECT_EQ(library.entry()(silent), nullptr);
}

}  // namespace
