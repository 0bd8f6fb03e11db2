// SPDX-License-Identifier: ISC
// Real-time safety of the LV2 plug-in's run(): with events, changed
// controls, every block length and the first block after (re)activation, it
// makes no heap or mutex calls (counted by the shim in alloc_counter.cpp),
// the inline display's snapshots and redraw requests included,
// and, in a child process under a seccomp filter that lets through nothing
// but the final exit, no system call at all.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "lv2/lv2_inline_display.h"
#include "tests/lv2_fixture.h"

namespace {

using lv2test::Plugin;

// Messages for busy blocks: rounds of notes and All Notes Off, pitch bends
// between them, and a few atoms of another type.
void addBusyEvents(Plugin& plugin, std::uint32_t frames) {
  const LV2_URID other = plugin.map(LV2_ATOM__Float);
  for (std::uint32_t i = 0; i < 400; ++i) {
    const std::int64_t at = i * frames / 400;
    const auto note = static_cast<std::uint8_t>(30 + i % 70);
    if (i % 97 == 96) {
      plugin.events.add(at, plugin.midi, {0xB0, 123, 0});
    } else if (i % 3 == 0) {
      plugin.events.add(at, plugin.midi, {0xE0, 0, static_cast<std::uint8_t>(i % 128)});
    } else if (i % 11 == 0) {
      plugin.events.add(at, other, {0, 0, 128, 63});
    } else {
      plugin.noteOn(at, note, static_cast<std::uint8_t>(1 + i % 127));
    }
  }
}

// A host's queue_draw for the inline display, which run() calls once the
// wavetable has changed: counts the calls.
struct QueueDraw {
  int calls = 0;
  morvel::lv2::QueueDrawFeature data{this,
                                     [](void* self) { ++static_cast<QueueDraw*>(self)->calls; }};
  LV2_Feature feature{morvel::lv2::kQueueDrawUri, &data};
};

// A pitched timbre, so that cycles are captured and the display's snapshots
// are taken.
void fillTimbre(Plugin& plugin) {
  for (std::size_t i = 0; i < plugin.input.size(); ++i) {
    const double t = static_cast<double>(i) / 180.0;
    plugin.input[i] = static_cast<float>(0.6 * (t - std::floor(t)) - 0.3);
  }
}

// The calls a host makes on its audio thread, in the order it makes them:
// `call(what, frames, f)` runs each one. Nothing here allocates once the
// event buffers have grown (see RunMakesNoSystemCalls).
template <typename Call>
void audioThreadSession(Plugin& plugin, Call&& call) {
  // One block: the host fills the event port, then runs the plug-in.
  auto block = [&](const char* what, std::uint32_t frames) {
    plugin.send();
    call(what, frames, [&] { plugin.process(frames); });
    plugin.events.clear();
  };
  plugin.noteOn(0, 60);
  plugin.noteOn(10, 64);
  plugin.decaySeconds = 2.0f;
  plugin.dynamics = 0.3f;
  block("first block after activation, with events and changed controls", 512);
  for (std::uint32_t frames : {0u, 1u, 2u, 17u, 64u, 4096u, 8192u}) {
    plugin.decaySeconds = 0.1f + static_cast<float>(frames) / 4096.0f;
    block("block with a new Decay", frames);
  }
  addBusyEvents(plugin, 4096);
  block("block with 400 events", 4096);
  plugin.noteOff(3, 60);
  plugin.noteOff(3, 64);
  block("release", 8192);
}

TEST(TortureLv2Realtime, RunMakesNoHeapOrMutexCalls) {
  const char* why = "";
  if (!alloc_counter::available(&why)) {
    GTEST_SKIP() << "calls cannot be counted here: " << why;
  }
  auto count = [](const char* what, std::uint32_t frames, auto&& f) {
    alloc_counter::arm();
    f();
    const alloc_counter::Counts c = alloc_counter::disarm();
    EXPECT_TRUE(c.none()) << what << " (" << frames << " samples): " << c.allocations
                          << " allocations, " << c.releases << " releases, " << c.locks
                          << " mutex locks";
  };
  QueueDraw host;
  Plugin plugin(48000.0, &host.feature);
  ASSERT_TRUE(plugin.valid());
  fillTimbre(plugin);
  audioThreadSession(plugin, count);
  plugin.deactivate();
  plugin.activate();
  plugin.noteOn(0, 72);
  plugin.send();
  count("first block after re-activation", 256u, [&] { plugin.process(256); });
  EXPECT_GT(host.calls, 0) << "run() never asked for a picture of the table";
}

// The filter: the system call's number, then exit_group passes and anything
// else kills the process.
const sock_filter kOnlyExit[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
};

constexpr int kChildPassed = 0;
constexpr int kChildSilent = 1;
constexpr int kNoSeccomp = 77;

TEST(TortureLv2Realtime, RunMakesNoSystemCalls) {
  QueueDraw host;
  Plugin plugin(44100.0, &host.feature);
  ASSERT_TRUE(plugin.valid());
  fillTimbre(plugin);
  // Grow every buffer the session will use, so that the child only writes.
  addBusyEvents(plugin, 8192);
  plugin.send();
  plugin.events.clear();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_fprog program{static_cast<unsigned short>(sizeof kOnlyExit / sizeof kOnlyExit[0]),
                       const_cast<sock_filter*>(kOnlyExit)};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(kNoSeccomp);
    }
    float peak = 0.0f;
    audioThreadSession(plugin, [&](const char*, std::uint32_t frames, auto&& f) {
      f();
      for (std::size_t i = 0; i < frames; ++i) {
        peak = std::fmax(peak, std::fabs(plugin.output[i]));
      }
    });
    syscall(SYS_exit_group, peak > 0.001f ? kChildPassed : kChildSilent);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSeccomp) {
    GTEST_SKIP() << "seccomp filters are not available here";
  }
  ASSERT_FALSE(WIFSIGNALED(status))
      << "run() made a system call (signal " << WTERMSIG(status) << " from the filter)";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildPassed) << "the session was silent";
}

}  // namespace
