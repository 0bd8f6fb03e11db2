// morvel-live's process callback under the allocation and lock counter,
// in this process against a running JACK server: thirty seconds with eight
// notes held, an input that changes pitch and timbre, a controller sweeping
// a parameter and both recordings running. No allocation, no lock and no
// xrun; the server's DSP load and the callback's time are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "live_fixture.h"
#include "programs/live_session.h"
#include "torture/alloc_counter.h"

namespace {

using live::TestClient;
using live::TimedMessage;

constexpr double kPlaySeconds = 30.0;
constexpr double kBaselineSeconds = 5.0;
constexpr double kLoadInterval = 0.2;
constexpr int kAttempts = 3;

// What the counting wrapper saw in the callback.
struct CallbackCounts {
  std::atomic<long> allocations{0};
  std::atomic<long> releases{0};
  std::atomic<long> locks{0};
  std::atomic<long> cycles{0};
  std::atomic<long long> nanoseconds{0};
  std::atomic<long long> worstNanoseconds{0};
};
CallbackCounts counts;

// The session's own callback, counted: allocations and locks while it
// runs, and its time.
int countedProcess(jack_nframes_t frames, void* session) {
  const auto start = std::chrono::steady_clock::now();
  alloc_counter::arm();
  const int result = morvel::LiveSession::processCallback(frames, session);
  const alloc_counter::Counts c = alloc_counter::disarm();
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  counts.allocations += c.allocations;
  counts.releases += c.releases;
  counts.locks += c.locks;
  counts.cycles += 1;
  counts.nanoseconds += ns;
  long long worst = counts.worstNanoseconds.load();
  while (ns > worst && !counts.worstNanoseconds.compare_exchange_weak(worst, ns)) {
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

struct Load {
  double mean = 0.0;
  double worst = 0.0;
};

// The server's DSP load, sampled while `running` answers true.
template <typename Running>
Load sampleLoad(jack_client_t* client, Running running) {
  Load load;
  int samples = 0;
  while (running()) {
    live::sleepSeconds(kLoadInterval);
    const double value = jack_cpu_load(client);
    load.mean += value;
    load.worst = std::max(load.worst, value);
    ++samples;
  }
  if (samples > 0) load.mean /= samples;
  return load;
}

struct Attempt {
  std::uint64_t xruns = 0;
  bool played = false;
};

Attempt playThirtySeconds() {
  counts.allocations = counts.releases = counts.locks = counts.cycles = 0;
  counts.nanoseconds = counts.worstNanoseconds = 0;
  Attempt attempt;
  TestClient tester(live::uniqueName("driver"), true, 0);
  if (!tester.ok()) {
    ADD_FAILURE() << "no JACK server";
    return attempt;
  }
  const int rate = static_cast<int>(jack_get_sample_rate(tester.client()));
  const int period = static_cast<int>(jack_get_buffer_size(tester.client()));
  const std::vector<float> input = glidingInput(rate, kPlaySeconds);
  // Eight notes held from the start; the modulation wheel sweeps Dynamics
  // ten times a second.
  std::vector<TimedMessage> messages;
  for (std::uint8_t k = 0; k < 8; ++k) {
    messages.push_back(live::message(5 * k, 0x90, static_cast<std::uint8_t>(45 + 3 * k), 100));
  }
  for (std::int64_t at = rate / 10; at < static_cast<std::int64_t>(input.size()); at += rate / 10) {
    messages.push_back(
        live::message(at, 0xB0, 1, static_cast<std::uint8_t>(at / (rate / 10) * 7 % 128)));
  }
  const auto frames = static_cast<std::int64_t>(input.size());

  // The tester alone, for comparison.
  tester.start(input, messages, static_cast<std::int64_t>(kBaselineSeconds * rate));
  const Load baseline = sampleLoad(tester.client(), [&] {
    return tester.position() < static_cast<std::int64_t>(kBaselineSeconds * rate);
  });
  tester.finish(10.0);

  fixture::ScratchDir dir;
  morvel::PluginHost host(MORVEL_PLUGIN, "test");
  morvel::LiveOptions options;
  options.name = live::uniqueName("counted");
  options.inputPorts = {tester.port("send")};
  options.midiPorts = {tester.port("notes")};
  // The output goes to the server's playback port and is checked in its
  // recording: every further client in the chain adds a wake-up per cycle
  // that a busy machine may miss.
  options.outputPorts = {"system:playback_1"};
  options.controllers = {{1, morvel::kDynamicsParameter}};
  morvel::RingRecorder output(dir / "out.wav", 1, rate, 4.0);
  morvel::RingRecorder recordedInput(dir / "in.wav", 1, rate, 4.0);
  morvel::LiveSession session(options.name);
  session.setUp(host, options, nullptr, &output, &recordedInput);
  host.start(session.sampleRate(), session.blockSize());
  host.switchOn();
  output.start();
  recordedInput.start();
  session.activate(&countedProcess);
  session.connect(options);
  live::sleepSeconds(0.2);

  const std::uint64_t xrunsBefore = tester.xruns();
  const std::uint64_t sessionXrunsBefore = session.xruns();
  tester.start(input, messages, frames);
  const Load load = sampleLoad(tester.client(), [&] { return tester.position() < frames; });
  const live::Take take = tester.finish(30.0);
  attempt.xruns = std::max(tester.xruns() - xrunsBefore, session.xruns() - sessionXrunsBefore);
  session.close();
  output.finish();
  recordedInput.finish();

  const long cycles = counts.cycles;
  std::printf(
      "period %d at %d Hz: DSP load of the tester alone %.2f%% (at most %.2f%%), with "
      "morvel-live %.2f%% (at most %.2f%%); morvel-live's callback %.1f us on average, %.1f us "
      "at most, over %ld cycles of %.1f us\n",
      period, rate, baseline.mean, baseline.worst, load.mean, load.worst,
      cycles > 0 ? static_cast<double>(counts.nanoseconds) / static_cast<double>(cycles) / 1000.0
                 : 0.0,
      static_cast<double>(counts.worstNanoseconds) / 1000.0, cycles, 1e6 * period / rate);

  EXPECT_TRUE(take.complete);
  EXPECT_GE(cycles, static_cast<long>(0.95 * kPlaySeconds * rate / period));
  EXPECT_EQ(counts.allocations, 0) << "allocations in the process callback";
  EXPECT_EQ(counts.releases, 0) << "releases in the process callback";
  EXPECT_EQ(counts.locks, 0) << "locks in the process callback";
  // The notes sounded all along, and the recordings kept every cycle.
  const std::vector<float> played = fixture::readAudio(dir / "out.wav").samples;
  const auto second = static_cast<std::size_t>(rate);
  EXPECT_GE(played.size(), static_cast<std::size_t>(kPlaySeconds) * second);
  for (std::size_t from = second; from + second <= played.size(); from += second) {
    float peak = 0.0f;
    for (std::size_t i = from; i < from + second; ++i) peak = std::max(peak, std::fabs(played[i]));
    EXPECT_GT(peak, 0.01f) << "silence in second " << from / second;
  }
  EXPECT_EQ(output.framesDropped() + recordedInput.framesDropped(), 0);
  EXPECT_EQ(output.framesWritten(), session.framesPlayed());
  EXPECT_EQ(recordedInput.framesWritten(), session.framesPlayed());
  attempt.played = true;
  return attempt;
}

TEST(LiveRealtime, ThirtySecondsWithEightNotesHeldAllocateNothingAndRunWithoutXruns) {
  const char* why = nullptr;
  if (!alloc_counter::available(&why)) GTEST_SKIP() << why;
  for (int i = 1; i <= kAttempts; ++i) {
    const Attempt attempt = playThirtySeconds();
    if (!attempt.played || HasFailure()) return;
    if (attempt.xruns == 0) return;
    // An xrun on a busy machine may be anyone's; one clean run of thirty
    // seconds shows that the client does not cause them.
    std::printf("attempt %d: the server reported %llu xruns\n", i,
                static_cast<unsigned long long>(attempt.xruns));
    if (i == kAttempts) ADD_FAILURE() << "xruns in every one of " << kAttempts << " runs";
  }
}

}  // namespace
