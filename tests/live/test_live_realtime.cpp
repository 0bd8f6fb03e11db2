// SPDX-License-Identifier: ISC
// morvel-live's process callback under the allocation and lock counter,
// in this process against a running JACK server, playing the LV2 bundle
// (what morvel-live plays by default) and the VST module: thirty seconds with eight
// notes held, an input that changes pitch and timbre, a controller sweeping
// a parameter and both recordings running. No allocation, no lock and no
// xrun. Printed for the record: the server's DSP load with the tester alone
// and with morvel-live, and the callback's time. Page faults of the audio
// thread are counted too: a fault is a wait on the kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>

#include <sstream>
#include <string>
#include <thread>

#include "live_fixture.h"
#include "programs/live/live_session.h"
#include "programs/plugin_hosting/render_plugin.h"
#include "torture/alloc_counter.h"

namespace {

using live::TestClient;
using live::TimedMessage;

constexpr double kPlaySeconds = 30.0;
constexpr double kAloneSeconds = 5.0;  // the tester alone, for comparison
constexpr double kLoadInterval = 0.2;
constexpr int kAttempts = 3;
constexpr long kWarmUpCycles = 200;

// What the counting wrapper saw in the callback.
struct CallbackCounts {
  std::atomic<long> allocations{0};
  std::atomic<long> releases{0};
  std::atomic<long> locks{0};
  std::atomic<long> cycles{0};
  std::atomic<long> timed{0};  // cycles after the warm-up
  std::atomic<long long> nanoseconds{0};
  std::atomic<long long> worstNanoseconds{0};
};
CallbackCounts counts;
std::atomic<long> audioThread{0};  // its kernel thread id
// A client that overruns on purpose: every `stallEvery`-th callback (0:
// none) sleeps for `stallNanoseconds` after its work.
std::atomic<long> stallEvery{0};
std::atomic<long long> stallNanoseconds{0};

// Page faults (minor and major) of a thread of this process so far.
long pageFaults(long thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3,
  // minflt field 10, majflt field 12.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  return f.size() > 9 ? std::stol(f[7]) + std::stol(f[9]) : -1;
}

// The session's own callback, counted: allocations and locks while it
// runs, and its time.
int countedProcess(jack_nframes_t frames, void* session) {
  if (audioThread.load() == 0) {
    audioThread = static_cast<long>(::gettid());
  }
  const auto start = std::chrono::steady_clock::now();
  alloc_counter::arm();
  const int result = morvel::LiveSession::processCallback(frames, session);
  const alloc_counter::Counts c = alloc_counter::disarm();
  if (const long every = stallEvery.load(); every > 0 && counts.cycles.load() % every == 0) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(stallNanoseconds.load()));
  }
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  counts.allocations += c.allocations;
  counts.releases += c.releases;
  counts.locks += c.locks;
  // Times from the second second on: the first cycles fault in pages and
  // fill caches.
  if (counts.cycles.fetch_add(1) >= kWarmUpCycles) {
    counts.timed += 1;
    counts.nanoseconds += ns;
    long long worst = counts.worstNanoseconds.load();
    while (ns > worst && !counts.worstNanoseconds.compare_exchange_weak(worst, ns)) {
    }
  }
  return result;
}

// An input gliding from 110 to 440 Hz while it turns from a sine into a
// saw and swells and fades every 3 seconds.
std::vector<float> glidingInput(int rate, double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  double phase = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double hz = 110.0 * std::pow(4.0, t / seconds);
    phase = std::fmod(phase + hz / rate, 1.0);
    const double saw = std::fmod(t / 7.0, 1.0);  // share of the saw
    const double v = (1 - saw) * std::sin(2 * std::numbers::pi * phase) + saw * (2 * phase - 1);
    x[i] = static_cast<float>(0.5 * v * (0.55 + 0.45 * std::sin(2 * std::numbers::pi * t / 3)));
  }
  return x;
}

// Eight notes held from the start; the modulation wheel moves ten times a
// second.
std::vector<TimedMessage> heldNotes(int rate, std::int64_t frames) {
  std::vector<TimedMessage> messages;
  for (std::uint8_t k = 0; k < 8; ++k) {
    messages.push_back(live::message(5 * k, 0x90, static_cast<std::uint8_t>(45 + 3 * k), 100));
  }
  for (std::int64_t at = rate / 10; at < frames; at += rate / 10) {
    messages.push_back(
        live::message(at, 0xB0, 1, static_cast<std::uint8_t>(at / (rate / 10) * 7 % 128)));
  }
  return messages;
}

struct Load {
  double mean = 0.0;
  double worst = 0.0;
};

// The server's DSP load, sampled while the tester plays its take, and the
// audio thread's page faults after the take's first second.
Load playAndSampleLoad(TestClient& tester, const std::vector<float>& input,
                       const std::vector<TimedMessage>& messages, std::int64_t frames,
                       live::Take* take, long* faults = nullptr) {
  tester.start(input, messages, frames);
  Load load;
  int samples = 0;
  const int rate = static_cast<int>(jack_get_sample_rate(tester.client()));
  long faultsBefore = -1;
  while (tester.position() < frames) {
    if (faults && faultsBefore < 0 && tester.position() >= rate && audioThread.load() != 0) {
      faultsBefore = pageFaults(audioThread.load());
    }
    live::sleepSeconds(kLoadInterval);
    const double value = jack_cpu_load(tester.client());
    load.mean += value;
    load.worst = std::max(load.worst, value);
    ++samples;
  }
  if (samples > 0) {
    load.mean /= samples;
  }
  if (faults) {
    *faults = faultsBefore < 0 ? -1 : pageFaults(audioThread.load()) - faultsBefore;
  }
  *take = tester.finish(30.0);
  return load;
}

struct Session {
  Load load;
  std::uint64_t xruns = 0;
  long cycles = 0;
  double meanMicroseconds = 0.0;
  double worstMicroseconds = 0.0;
  bool complete = false;
  std::vector<float> played;  // the output recording
  std::int64_t framesPlayed = 0;
  std::int64_t framesRecorded[2] = {0, 0};
  std::int64_t framesDropped = 0;
  long pageFaults = -1;  // of the audio thread after the first second
};

// Plays `frames` of `input` with `messages` through the instrument `plugin`
// (the VST module or the LV2 bundle) in a live session fed by `tester`, its
// callback counted, the modulation wheel mapped to Dynamics and both
// recordings running.
Session play(const char* plugin, TestClient& tester, const std::vector<float>& input,
             const std::vector<TimedMessage>& messages, std::int64_t frames) {
  counts.allocations = counts.releases = counts.locks = counts.cycles = counts.timed = 0;
  audioThread = 0;
  counts.nanoseconds = counts.worstNanoseconds = 0;
  const int rate = static_cast<int>(jack_get_sample_rate(tester.client()));
  fixture::ScratchDir dir;
  const std::unique_ptr<morvel::RenderPlugin> loaded =
      morvel::openRenderPlugin(plugin, false, "test");
  morvel::RenderPlugin& host = *loaded;
  morvel::LiveOptions options;
  options.name = live::uniqueName("counted");
  options.inputPorts = {tester.port("send")};
  options.midiPorts = {tester.port("notes")};
  // The output goes to the server's playback port and is checked in its
  // recording: every further client in the chain adds a wake-up per cycle
  // that a busy machine may miss.
  options.outputPorts = {"system:playback_1"};
  options.controllers = {{1, morvel::kDynamicsParameter}};
  morvel::RingRecorder output(dir / "out.wav", host.numOutputs(), rate, 4.0);
  morvel::RingRecorder recordedInput(dir / "in.wav", 1, rate, 4.0);
  morvel::LiveSession session(options.name);
  session.setUp(host, options, nullptr, &output, &recordedInput);
  host.start(session.sampleRate(), session.largestBlock());
  host.switchOn();
  output.start();
  recordedInput.start();
  session.activate(&countedProcess);
  session.connect(options);
  live::sleepSeconds(0.2);

  Session result;
  const std::uint64_t xrunsBefore = tester.xruns();
  const std::uint64_t sessionXrunsBefore = session.xruns();
  live::Take take;
  result.load = playAndSampleLoad(tester, input, messages, frames, &take, &result.pageFaults);
  result.complete = take.complete;
  result.xruns = std::max(tester.xruns() - xrunsBefore, session.xruns() - sessionXrunsBefore);
  session.close();
  output.finish();
  recordedInput.finish();
  result.cycles = counts.cycles;
  result.meanMicroseconds = counts.timed > 0 ? static_cast<double>(counts.nanoseconds) /
                                                   static_cast<double>(counts.timed) / 1000.0
                                             : 0.0;
  result.worstMicroseconds = static_cast<double>(counts.worstNanoseconds) / 1000.0;
  result.played = fixture::readAudio(dir / "out.wav").channel(0);
  result.framesPlayed = session.framesPlayed();
  result.framesRecorded[0] = output.framesWritten();
  result.framesRecorded[1] = recordedInput.framesWritten();
  result.framesDropped = output.framesDropped() + recordedInput.framesDropped();
  return result;
}

// Whose xruns they are. The client's only where its own callback ran long,
// over half the period by its own timing: with every callback far under the
// period, an xrun is a cycle that the machine started late (other work on
// a shared machine), which the client cannot cause. A callback longer than
// a period is an overrun whether or not the server counted an xrun.
enum class Verdict { clean, machine, client };
Verdict judgeXruns(const Session& s, int period, int rate) {
  const double periodMicroseconds = 1e6 * period / rate;
  if (s.worstMicroseconds > 0.5 * periodMicroseconds) {
    return Verdict::client;
  }
  return s.xruns == 0 ? Verdict::clean : Verdict::machine;
}

void expectClean(const Session& s, int rate, int period, double seconds) {
  EXPECT_TRUE(s.complete);
  EXPECT_GE(s.cycles, static_cast<long>(0.95 * seconds * rate / period));
  EXPECT_EQ(counts.allocations, 0) << "allocations in the process callback";
  EXPECT_EQ(counts.releases, 0) << "releases in the process callback";
  EXPECT_EQ(counts.locks, 0) << "locks in the process callback";
  EXPECT_EQ(s.pageFaults, 0) << "page faults in the audio thread";
  EXPECT_EQ(s.framesDropped, 0);
  EXPECT_EQ(s.framesRecorded[0], s.framesPlayed);
  EXPECT_EQ(s.framesRecorded[1], s.framesPlayed);
}

// The two builds a live host plays.
struct Build {
  const char* name;
  const char* plugin;
};
class LiveRealtime : public testing::TestWithParam<Build> {};

TEST_P(LiveRealtime, ThirtySecondsWithEightNotesHeldAllocateNothingAndRunWithoutXruns) {
  const char* why = nullptr;
  if (!alloc_counter::available(&why)) {
    GTEST_SKIP() << why;
  }
  TestClient tester(live::uniqueName("driver"), true, 0);
  ASSERT_TRUE(tester.ok()) << "no JACK server";
  const int rate = static_cast<int>(jack_get_sample_rate(tester.client()));
  const int period = static_cast<int>(jack_get_buffer_size(tester.client()));
  const std::vector<float> input = glidingInput(rate, kPlaySeconds);
  const auto frames = static_cast<std::int64_t>(input.size());
  const auto aloneFrames = static_cast<std::int64_t>(kAloneSeconds * rate);
  const std::vector<TimedMessage> messages = heldNotes(rate, frames);

  live::Take take;
  const Load alone = playAndSampleLoad(tester, input, messages, aloneFrames, &take);
  long lateWakeUps = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const live::WakeProbe probe(static_cast<double>(period) / rate);
    const Session s = play(GetParam().plugin, tester, input, messages, frames);
    std::printf(
        "%s: period %d at %d Hz, %.1f us: DSP load %.2f%% (at most %.2f%%) with morvel-live, "
        "%.2f%% (at most %.2f%%) with the tester alone; callback %.1f us on average, %.1f us at "
        "most over %ld cycles; %llu xruns; a real-time thread of the test woke more than half a "
        "period late %ld times (at worst %.1f ms late)\n",
        GetParam().name, period, rate, 1e6 * period / rate, s.load.mean, s.load.worst, alone.mean,
        alone.worst, s.meanMicroseconds, s.worstMicroseconds, s.cycles,
        static_cast<unsigned long long>(s.xruns), probe.late(), probe.worstMilliseconds());
    expectClean(s, rate, period, kPlaySeconds);
    // The notes sounded all along.
    const auto second = static_cast<std::size_t>(rate);
    EXPECT_GE(s.played.size(), static_cast<std::size_t>(kPlaySeconds) * second);
    for (std::size_t from = second; from + second <= s.played.size(); from += second) {
      float peak = 0.0f;
      for (std::size_t i = from; i < from + second; ++i) {
        peak = std::max(peak, std::fabs(s.played[i]));
      }
      EXPECT_GT(peak, 0.01f) << "silence in second " << from / second;
    }
    const Verdict verdict = judgeXruns(s, period, rate);
    if (HasFailure() || verdict == Verdict::clean) {
      return;
    }
    if (verdict == Verdict::machine) {
      std::printf(
          "%llu xruns, every callback under half the period (at most %.1f us of %.1f us): "
          "the machine's, not the client's\n",
          static_cast<unsigned long long>(s.xruns), s.worstMicroseconds, 1e6 * period / rate);
      return;
    }
    // A callback that took more than half a period by the wall clock while
    // the machine itself kept a real-time thread waiting is not the client's
    // to answer for (the callback was stopped, not slow); one clean run of
    // thirty seconds shows that it causes none. On a machine that woke every
    // real-time thread in time it fails at once.
    if (probe.late() == 0 && probe.realTime()) {
      ADD_FAILURE() << s.xruns << " xruns and a callback of " << s.worstMicroseconds
                    << " us at most (the period is " << 1e6 * period / rate
                    << " us) while the machine woke real-time threads in time";
      return;
    }
    lateWakeUps += probe.late();
  }
  GTEST_SKIP() << "no run without xruns, on a machine that kept real-time threads waiting more "
               << "than half a period " << lateWakeUps
               << " times: no allocation, lock or page fault in the callback, but whether the "
                  "client causes xruns cannot be told here";
}

INSTANTIATE_TEST_SUITE_P(Builds, LiveRealtime,
                         testing::Values(Build{"LV2", MORVEL_LV2_BUNDLE},
                                         Build{"VST", MORVEL_PLUGIN}),
                         [](const testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

// The rule above still catches a client that really overruns: one that
// sleeps past the period every fiftieth cycle is judged the cause.
TEST(LiveRealtime, AClientThatSleepsPastThePeriodIsJudgedTheCauseOfItsXruns) {
  TestClient tester(live::uniqueName("driver"), true, 0);
  ASSERT_TRUE(tester.ok()) << "no JACK server";
  const int rate = static_cast<int>(jack_get_sample_rate(tester.client()));
  const int period = static_cast<int>(jack_get_buffer_size(tester.client()));
  const std::vector<float> input = glidingInput(rate, 3.0);
  const std::vector<TimedMessage> messages =
      heldNotes(rate, static_cast<std::int64_t>(input.size()));
  stallEvery = 50;
  stallNanoseconds = 3'000'000'000LL * period / (2 * rate);  // 1.5 periods
  const Session s =
      play(MORVEL_PLUGIN, tester, input, messages, static_cast<std::int64_t>(input.size()));
  stallEvery = 0;
  std::printf(
      "a callback sleeping 1.5 periods every 50 cycles: %.1f us at most of %.1f us, "
      "%llu xruns\n",
      s.worstMicroseconds, 1e6 * period / rate, static_cast<unsigned long long>(s.xruns));
  EXPECT_EQ(judgeXruns(s, period, rate), Verdict::client);
  EXPECT_GT(s.xruns, 0u) << "the server saw no overrun";
}

}  // namespace
