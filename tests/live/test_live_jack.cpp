// SPDX-License-Identifier: ISC
// morvel-live against a running JACK server (JACK_DEFAULT_SERVER), driven
// by the tests' own client: bit for bit what the offline renderer makes of
// the same input and notes, recordings of exactly what was played, an
// orderly end on signals and when the server goes away, a change of period
// while playing, connections, and the refusals before anything starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <thread>

#include "live_fixture.h"
#include "programs/media/smf_writer.h"

namespace {

using live::Args;
using live::LiveProcess;
using live::message;
using live::TestRig;
using live::TimedMessage;

constexpr int kRate = 48000;
constexpr double kStartSeconds = 10.0;  // for morvel-live to come up and connect

std::string jackServer() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name ? name : "default";
}

// An input whose timbre and pitch change: a saw, a square and a sine that
// swells, 1 s each.
std::vector<float> changingInput(double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const int part = static_cast<int>(t) % 3;
    const double hz = part == 0 ? 196.0 : part == 1 ? 310.0 : 147.0;
    const double phase = std::fmod(hz * t, 1.0);
    const double v = part == 0   ? 2 * phase - 1
                     : part == 1 ? (phase < 0.5 ? 0.8 : -0.8)
                                 : std::sin(2 * std::numbers::pi * phase) * std::fmod(t, 1.0);
    x[i] = static_cast<float>(0.6 * v);
  }
  return x;
}

// The same messages as a Standard MIDI File whose ticks are samples at
// 48 kHz (24000 ticks a quarter at 120 a minute), ending at sample `end`.
std::vector<std::uint8_t> asMidiFile(const std::vector<TimedMessage>& messages, std::int64_t end) {
  morvel::SmfWriter writer(0, 24000);
  writer.beginTrack();
  writer.tempo(0, 500000);
  std::int64_t at = 0;
  for (const TimedMessage& m : messages) {
    writer.message(static_cast<std::uint32_t>(m.frame - at), {m.bytes[0], m.bytes[1], m.bytes[2]});
    at = m.frame;
  }
  writer.endTrack(static_cast<std::uint32_t>(end - at));
  return writer.bytes();
}

// Files a test left in `dir`, without the captured output of morvel-live.
std::vector<std::string> filesIn(const fixture::ScratchDir& dir) {
  std::vector<std::string> names;
  for (const std::string& name : dir.entries()) {
    if (name.rfind(".live.", 0) != 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What went wrong in one take ("" for nothing), and the xruns the server
// reported meanwhile.
struct Outcome {
  std::string problem;
  std::uint64_t xruns = 0;
};

constexpr int kAttempts = 3;

// Runs `attempt` until it succeeds. A take that fails while the server
// reported xruns (a client that missed its cycle on a busy machine, which
// shifts the frames the comparisons rely on) is played again, up to
// kAttempts times; a failure without xruns fails at once. When every take
// failed with xruns while the machine itself kept a real-time thread of the
// test waiting (live::WakeProbe), the xruns are the machine's, not the
// client's, and the test reports itself skipped, as the real-time test does.
void withRetries(const std::function<Outcome()>& attempt) {
  // The live stage's period: the probe measures the machine, not the client.
  constexpr double kProbePeriodSeconds = 256.0 / kRate;
  bool machineKeptThreadsWaiting = true;
  for (int i = 1;; ++i) {
    const live::WakeProbe probe(kProbePeriodSeconds);
    const Outcome o = attempt();
    if (o.problem.empty()) {
      return;
    }
    machineKeptThreadsWaiting =
        machineKeptThreadsWaiting && (probe.late() > 0 || !probe.realTime());
    if (o.xruns > 0 && i == kAttempts && machineKeptThreadsWaiting) {
      GTEST_SKIP() << o.problem << " (attempt " << i << ", " << o.xruns
                   << " xruns): every take had xruns while the machine kept a real-time thread "
                      "waiting more than half a period, so whether the client keeps time cannot "
                      "be told here";
    }
    if (o.xruns == 0 || i == kAttempts) {
      ADD_FAILURE() << o.problem << " (attempt " << i << ", " << o.xruns << " xruns)";
      return;
    }
    std::printf(
        "attempt %d: %s; the server reported %llu xruns, the machine woke a real-time "
        "thread late %ld times, playing again\n",
        i, o.problem.c_str(), static_cast<unsigned long long>(o.xruns), probe.late());
  }
}

// The problem text of an outcome, built with <<.
class Problem {
public:
  template <typename T>
  Problem& operator<<(const T& value) {
    text_ << value;
    return *this;
  }
  std::string str() const { return text_.str(); }

private:
  std::ostringstream text_;
};

// `plugin`: the VST module or the LV2 bundle, played by both programs.
Outcome bitExactTake(const char* plugin) {
  TestRig tester(live::uniqueName("tester"), 1);
  if (!tester.ok()) {
    return {"no JACK server " + jackServer()};
  }
  const int period = static_cast<int>(jack_get_buffer_size(tester.client()));
  // Whole periods: the renderer's last block is as long as the others.
  std::vector<float> input = changingInput(3.0);
  input.resize(input.size() / static_cast<std::size_t>(period) * static_cast<std::size_t>(period));
  // Notes at the take's first frame, together at one frame, on a cycle
  // boundary and right after it, more than eight at once, a note-on of
  // velocity 0, all notes off, and one held to the end.
  std::vector<TimedMessage> notes = {
      message(0, 0x90, 60, 100),     message(1000, 0x90, 64, 90),    message(1000, 0x90, 67, 80),
      message(12800, 0x80, 60, 0),   message(12801, 0x90, 72, 127),  message(60000, 0x90, 76, 100),
      message(70000, 0x90, 76, 0),   message(90000, 0xB0, 123, 0),   message(100000, 0x90, 62, 110),
      message(130000, 0x80, 62, 64), message(135000, 0x90, 57, 100),
  };
  for (std::uint8_t k = 0; k < 8; ++k) {
    notes.push_back(message(30000 + 37 * k, 0x90, static_cast<std::uint8_t>(48 + k),
                            static_cast<std::uint8_t>(70 + 5 * k)));
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const TimedMessage& a, const TimedMessage& b) { return a.frame < b.frame; });

  // Before the take morvel-live has played silence for a while: in silence
  // the plug-in's count of samples since the last trigger grows, and at 600
  // or more the first trigger of a signal counts as a found cycle. The
  // offline render gets the same history: whole periods of silence (more
  // than 600 samples) before the input and the notes.
  constexpr int kSilenceHistory = 600;
  const std::int64_t lead = (kSilenceHistory / period + 2) * period;
  std::vector<float> offlineInput(static_cast<std::size_t>(lead), 0.0f);
  offlineInput.insert(offlineInput.end(), input.begin(), input.end());
  std::vector<TimedMessage> offlineNotes = notes;
  for (TimedMessage& m : offlineNotes) {
    m.frame += lead;
  }
  fixture::ScratchDir dir;
  fixture::writeAudio(dir / "input.wav", offlineInput, 1, kRate);
  fixture::writeBytes(dir / "notes.mid",
                      asMidiFile(offlineNotes, static_cast<std::int64_t>(offlineInput.size())));
  // The capture that follows the pitch analyses the input at fixed steps
  // counted from the first sample the plug-in heard, which the live host's
  // silent start before the take leaves unknown here: both play the peaks.
  const bool lv2 = std::string(plugin) == MORVEL_LV2_BUNDLE;
  Args render = {"--input",  "input.wav",   "--midi",   "notes.mid",
                 "--output", "offline.wav", "--block",  std::to_string(period),
                 "--tail",   "0",           "--plugin", plugin,
                 "--quiet"};
  if (lv2) {
    render.insert(render.end(), {"--capture", "peaks"});
  }
  const fixture::Run offline = fixture::runRenderer(render, dir.path().string());
  if (offline.status != 0) {
    return {"morvel-render failed: " + offline.err};
  }
  // The render lasts to the song's end (the input's) and may add a sample.
  std::vector<float> expected = fixture::readAudio(dir / "offline.wav").channel(0);
  if (expected.size() < offlineInput.size()) {
    return {"the offline render is too short"};
  }
  expected.resize(offlineInput.size());
  if (live::firstSound(fixture::slice(expected, 0, lead)) != -1) {
    return {"the offline render sounds before its input"};
  }
  expected.erase(expected.begin(), expected.begin() + lead);

  const std::string name = live::uniqueName("bitexact");
  Args args = {"--name", name, "--plugin", plugin, "--quiet"};
  if (lv2) {
    args.insert(args.end(), {"--capture", "peaks"});
  }
  for (const std::string& a : tester.liveConnections()) {
    args.push_back(a);
  }
  LiveProcess morvel(args, dir);
  if (!tester.waitForConnection(name, kStartSeconds)) {
    return {"not connected: " + morvel.err()};
  }
  live::sleepSeconds(0.1);  // well over 600 samples of silence
  const std::uint64_t xrunsBefore = tester.xruns();
  const live::Take take =
      tester.play(input, notes, static_cast<std::int64_t>(input.size()) + 4 * period, 30.0);
  Outcome outcome;
  outcome.xruns = tester.xruns() - xrunsBefore;
  morvel.signal(SIGINT);
  const int status = morvel.wait(10.0);
  Problem problem;
  if (!take.complete) {
    problem << "the take did not complete";
  } else if (status != 0) {
    problem << "morvel-live ended with " << status << ": " << morvel.err();
  } else {
    // Sender, morvel-live and receiver run in each cycle in that order:
    // the output of sample i leaves morvel-live at the frame at which the
    // sender sent sample i (the take is indexed by the clients' frame
    // times).
    const std::vector<float>& received = take.received[0];
    const live::Difference d = live::compareBits(expected, received, 0);
    if (d.count != 0) {
      const auto at = static_cast<std::size_t>(d.first);
      problem << d.count << " samples differ, the first at " << d.first << ": offline "
              << expected[at] << ", live " << received[at] << " (sound starts at "
              << live::firstSound(expected) << " offline, at " << live::firstSound(received)
              << " live)";
    }
  }
  outcome.problem = problem.str();
  return outcome;
}

TEST(LiveJack, PlaysBitForBitWhatTheRendererMakesOfTheSameInputAndNotes) {
  for (const char* plugin : {MORVEL_LV2_BUNDLE, MORVEL_PLUGIN}) {
    SCOPED_TRACE(plugin);
    withRetries([plugin] { return bitExactTake(plugin); });
  }
}

Outcome recordedTake(int stopSignal) {
  TestRig tester(live::uniqueName("tester"), 1);
  if (!tester.ok()) {
    return {"no JACK server " + jackServer()};
  }
  fixture::ScratchDir dir;
  const std::string name = live::uniqueName("record");
  Args args = {"--name",   name,      "--plugin",       MORVEL_PLUGIN,
               "--record", "out.wav", "--record-input", "in.flac"};
  for (const std::string& a : tester.liveConnections()) {
    args.push_back(a);
  }
  LiveProcess morvel(args, dir);
  if (!tester.waitForConnection(name, kStartSeconds)) {
    return {"not connected: " + morvel.err()};
  }
  // Notes still sound when the signal comes: it stops a playing client.
  const std::vector<float> input = changingInput(1.5);
  const std::uint64_t xrunsBefore = tester.xruns();
  const live::Take take =
      tester.play(input, {message(100, 0x90, 57, 100), message(5000, 0x90, 69, 90)}, 72000, 30.0);
  Outcome outcome;
  outcome.xruns = tester.xruns() - xrunsBefore;
  morvel.signal(stopSignal);
  const int status = morvel.wait(10.0);
  Problem problem;
  const fixture::Audio output = fixture::readAudio(dir / "out.wav");
  const fixture::Audio recordedInput = fixture::readAudio(dir / "in.flac");
  const std::vector<float>& received = take.received[0];
  const std::vector<float> recorded = output.channel(0);
  const std::vector<float> in = recordedInput.channel(0);
  // The recording holds, bit for bit, what the tester received over the
  // whole take, and goes on after it; the input recording (24-bit FLAC)
  // holds the signal sent.
  const std::int64_t offset = live::firstSound(recorded) - live::firstSound(received);
  const std::int64_t inputOffset = live::firstSound(in) - live::firstSound(input);
  double inputError = 0.0;
  for (std::size_t i = 0; i < input.size() && inputOffset >= 0; ++i) {
    const auto j = static_cast<std::size_t>(inputOffset) + i;
    inputError = j < in.size()
                     ? std::max(inputError, std::fabs(static_cast<double>(in[j]) - input[i]))
                     : 1.0;
  }
  const live::Difference d = live::compareBits(received, recorded, offset);
  if (!take.complete) {
    problem << "the take did not complete";
  } else if (status != 0) {
    problem << "morvel-live ended with " << status << ": " << morvel.err();
  } else if (morvel.out().find("recorded out.wav") == std::string::npos) {
    problem << "no summary of the recording: " << morvel.out();
  } else if (filesIn(dir) != std::vector<std::string>{"in.flac", "out.wav"}) {
    problem << "other files than the two recordings are left";
  } else if (output.rate != kRate || output.frames() != recordedInput.frames()) {
    problem << "the recordings have " << output.frames() << " and " << recordedInput.frames()
            << " frames at " << output.rate << " Hz";
  } else if (live::firstSound(received) < 0 || offset < 0 ||
             output.frames() <= offset + static_cast<std::int64_t>(received.size())) {
    problem << "the recording does not cover the take (offset " << offset << ")";
  } else if (d.count != 0) {
    problem << d.count << " frames of the recording differ from what the tester received, the "
            << "first at " << d.first;
  } else if (inputOffset < 0 || inputError >= 1.0 / (1 << 22)) {
    problem << "the input recording differs from the signal sent by up to " << inputError;
  }
  outcome.problem = problem.str();
  return outcome;
}

TEST(LiveJack, RecordsWhatItPlayedAndEndsCleanlyOnCtrlCAndSigterm) {
  for (const int stopSignal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(stopSignal == SIGINT ? "SIGINT" : "SIGTERM");
    withRetries([&] { return recordedTake(stopSignal); });
  }
}

// A JACK server of the test's own, for killing. A killed server leaves its
// entry in the machine's server registry (which holds eight) and its
// clients' semaphores behind: the destructor starts the same server again
// and stops it properly, which frees the entry, and removes the semaphores.
class PrivateServer {
public:
  explicit PrivateServer(const std::string& name) : name_(name) { pid_ = start(); }
  ~PrivateServer() {
    if (pid_ > 0) {
      stop(pid_, SIGTERM);
    }
    if (killed_) {
      const pid_t again = start();
      jack_client_t* client = open("cleanup");
      if (client) {
        jack_client_close(client);
      }
      stop(again, SIGTERM);
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
      const std::string file = entry.path().filename().string();
      if (file.find("_" + name_ + "_") != std::string::npos) {
        std::filesystem::remove(entry.path(), ignored);
      }
    }
  }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // A client of this server, once it answers (null if it never does).
  jack_client_t* open(const std::string& clientName) {
    const auto deadline = live::Clock::now() + std::chrono::seconds(20);
    jack_client_t* client = nullptr;
    jack_set_error_function([](const char*) {});  // "not running yet", while it starts
    while (!client && live::Clock::now() < deadline) {
      live::sleepSeconds(0.1);
      jack_status_t status{};
      client = jack_client_open(clientName.c_str(),
                                static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                &status, name_.c_str());
    }
    jack_set_error_function([](const char* text) { std::fprintf(stderr, "JACK: %s\n", text); });
    return client;
  }
  void kill(int signal) {
    stop(pid_, signal);
    pid_ = -1;
    killed_ = signal == SIGKILL;
  }
  const std::string& name() const { return name_; }

private:
  pid_t start() const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execlp("jackd", "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", "48000", "-p", "256",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  static void stop(pid_t pid, int signal) {
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
  }

  std::string name_;
  pid_t pid_ = -1;
  bool killed_ = false;
};

TEST(LiveJack, ServerGoingAwayEndsWithStatus4AMessageAndCompleteRecordings) {
  for (const int serverSignal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(serverSignal == SIGTERM ? "server stopped" : "server killed");
    PrivateServer server(live::uniqueName("doomed") + "-" + std::to_string(serverSignal));
    jack_client_t* watcher = server.open("watcher");
    ASSERT_NE(watcher, nullptr) << "jackd did not start";
    fixture::ScratchDir dir;
    const std::string name = "doomed-live";
    LiveProcess morvel({"--name", name, "--plugin", MORVEL_PLUGIN, "--demo-voice", "--record",
                        "out.wav", "--record-input", "in.wav"},
                       dir, {"JACK_DEFAULT_SERVER=" + server.name()});
    const auto deadline = live::Clock::now() + std::chrono::seconds(10);
    while (!jack_port_by_name(watcher, (name + ":out").c_str()) && live::Clock::now() < deadline) {
      live::sleepSeconds(0.05);
    }
    jack_client_close(watcher);
    live::sleepSeconds(1.0);  // a second of recording
    ASSERT_TRUE(morvel.running()) << morvel.err();
    server.kill(serverSignal);
    EXPECT_EQ(morvel.wait(15.0), 4) << morvel.err();
    EXPECT_NE(morvel.err().find("the JACK server went away"), std::string::npos) << morvel.err();
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"in.wav", "out.wav"}));
    const fixture::Audio input = fixture::readAudio(dir / "in.wav");
    const fixture::Audio output = fixture::readAudio(dir / "out.wav");
    EXPECT_EQ(input.rate, kRate);
    EXPECT_GT(input.frames(), kRate / 2) << "the recording lost what was played";
    EXPECT_EQ(input.frames(), output.frames());
    EXPECT_GE(live::firstSound(input.samples), 0) << "the demo voice was not recorded";
  }
}

Outcome periodChangeTake() {
  TestRig tester(live::uniqueName("tester"), 4);
  if (!tester.ok()) {
    return {"no JACK server " + jackServer()};
  }
  const jack_nframes_t before = jack_get_buffer_size(tester.client());
  // A longer period: a shorter one costs xruns on a busy machine.
  const jack_nframes_t after = before * 2;
  struct Restore {
    jack_client_t* client;
    jack_nframes_t period;
    ~Restore() { jack_set_buffer_size(client, period); }
  } restore{tester.client(), before};

  fixture::ScratchDir dir;
  const std::string name = live::uniqueName("period");
  Args args = {"--name", name, "--plugin", PROBE_MIDI_PLUGIN, "--quiet"};
  for (const std::string& a : tester.liveConnections()) {
    args.push_back(a);
  }
  LiveProcess morvel(args, dir);
  if (!tester.waitForConnection(name, kStartSeconds)) {
    return {"not connected: " + morvel.err()};
  }

  // A note every 997 frames, each with its own key and velocity, and an
  // input whose samples step through 4096 values.
  const std::int64_t length = 3 * kRate;
  std::vector<TimedMessage> notes;
  std::map<float, std::int64_t> sentAt;  // by the probe's mark
  for (int k = 0; 997 * k + 13 < length - kRate / 4; ++k) {
    const TimedMessage m = message(997 * k + 13, 0x90, static_cast<std::uint8_t>(k % 128),
                                   static_cast<std::uint8_t>(1 + k / 128));
    notes.push_back(m);
    sentAt[static_cast<float>(m.bytes[0] * 65536 + m.bytes[1] * 256 + m.bytes[2]) / 16777216.0f] =
        m.frame;
  }
  std::vector<float> ramp(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    ramp[i] = static_cast<float>(i % 4096 + 1) / 4096.0f;
  }

  const std::uint64_t xrunsBefore = tester.xruns();
  tester.start(ramp, notes, length);
  while (tester.position() < kRate) {
    live::sleepSeconds(0.01);
  }
  if (jack_set_buffer_size(tester.client(), after) != 0) {
    return {"the server kept its period"};
  }
  const live::Take take = tester.finish(30.0);
  Outcome outcome;
  outcome.xruns = tester.xruns() - xrunsBefore;
  Problem problem;
  if (!take.complete) {
    return {"the take did not complete", outcome.xruns};
  }
  if (!morvel.running()) {
    return {"morvel-live ended: " + morvel.err(), outcome.xruns};
  }

  // Output 2 of the probe: the length of each process call at its first
  // frame. Whole periods of the old size, then of the new, to the end; the
  // server's frame count may skip while it changes the period, and then
  // the tester did not run either.
  const auto ranBetween = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t t = from; t < to; ++t) {
      if (!take.covered[static_cast<std::size_t>(t)]) {
        return false;
      }
    }
    return true;
  };
  std::int64_t change = -1;
  std::int64_t expectedNext = -1;
  const std::vector<float>& blocks = take.received[1];
  for (std::size_t i = 0; i < blocks.size() && problem.str().empty(); ++i) {
    if (blocks[i] == 0.0f) {
      continue;
    }
    const auto frame = static_cast<std::int64_t>(i);
    if (change < 0 && blocks[i] == static_cast<float>(after)) {
      change = frame;
    }
    const float size = static_cast<float>(change < 0 ? before : after);
    if (blocks[i] != size) {
      problem << "a call of " << blocks[i] << " frames at " << frame;
    } else if (expectedNext >= 0 && frame != expectedNext &&
               (frame < expectedNext || ranBetween(expectedNext, frame))) {
      problem << "a gap in the calls from " << expectedNext << " to " << frame;
    }
    expectedNext = frame + static_cast<std::int64_t>(size);
  }
  if (!problem.str().empty()) {
    return {problem.str(), outcome.xruns};
  }
  if (change < 0) {
    return {"the plug-in never played a period of the new size", outcome.xruns};
  }
  if (expectedNext < length - static_cast<std::int64_t>(after)) {
    return {"the calls stopped at " + std::to_string(expectedNext), outcome.xruns};
  }
  // Output 3: the plug-in, given the largest block at the start, is not
  // switched off and on again at the change (which it would report at its
  // first four frames after switching on): it plays on.
  const std::vector<float>& info = take.received[2];
  for (std::int64_t t = 0; t < length; ++t) {
    if (info[static_cast<std::size_t>(t)] != 0.0f) {
      return {"the plug-in was switched on again at frame " + std::to_string(t) + " (change at " +
                  std::to_string(change) + ")",
              outcome.xruns};
    }
  }

  // Every note and every input sample come back in the cycle that sent
  // them, at their own frame, before and after the change; only what was
  // under way while the server changed its period may be lost.
  const std::int64_t margin = 2 * static_cast<std::int64_t>(std::max(before, after));
  const auto nearChange = [&](std::int64_t t) { return std::llabs(t - change) <= margin; };
  int returned = 0;
  const std::vector<float>& marks = take.received[0];
  for (std::size_t i = 0; i < marks.size() && problem.str().empty(); ++i) {
    if (marks[i] == 0.0f) {
      continue;
    }
    const auto sent = sentAt.find(marks[i]);
    if (sent == sentAt.end()) {
      problem << "an unknown mark at frame " << i;
    } else if (sent->second != static_cast<std::int64_t>(i) && !nearChange(sent->second)) {
      problem << "a note sent at " << sent->second << " came back at " << i;
    }
    ++returned;
  }
  if (problem.str().empty() && returned < static_cast<int>(notes.size()) - 2) {
    problem << notes.size() - static_cast<std::size_t>(returned) << " notes were lost";
  }
  const std::vector<float>& echoed = take.received[3];
  for (std::int64_t t = 0; t < length && problem.str().empty(); ++t) {
    const auto i = static_cast<std::size_t>(t);
    if (!nearChange(t) && echoed[i] != ramp[i]) {
      problem << "the input is out of step at frame " << t;
    }
  }
  morvel.signal(SIGINT);
  const int status = morvel.wait(10.0);
  if (problem.str().empty() && status != 0) {
    problem << "morvel-live ended with " << status << ": " << morvel.err();
  }
  outcome.problem = problem.str();
  return outcome;
}

TEST(LiveJack, PeriodChangeWhilePlayingKeepsTheClientRunningAndInTime) {
  withRetries(periodChangeTake);
}

// A held note with Morvel itself: the period doubles and halves while the
// key is down, and the note sounds on through both changes, without a gap
// of silence; the plug-in keeps its voices.
Outcome heldNoteTake() {
  TestRig tester(live::uniqueName("tester"), 1);
  if (!tester.ok()) {
    return {"no JACK server " + jackServer()};
  }
  const jack_nframes_t before = jack_get_buffer_size(tester.client());
  struct Restore {
    jack_client_t* client;
    jack_nframes_t period;
    ~Restore() { jack_set_buffer_size(client, period); }
  } restore{tester.client(), before};

  fixture::ScratchDir dir;
  const std::string name = live::uniqueName("held");
  Args args = {"--name", name, "--plugin", MORVEL_PLUGIN, "--quiet"};
  for (const std::string& a : tester.liveConnections()) {
    args.push_back(a);
  }
  LiveProcess morvel(args, dir);
  if (!tester.waitForConnection(name, kStartSeconds)) {
    return {"not connected: " + morvel.err()};
  }
  // The key goes down at frame 100 and stays down; the input is silent, so
  // the note plays the built-in timbre and nothing else sounds.
  const std::int64_t length = 3 * kRate;
  const std::uint64_t xrunsBefore = tester.xruns();
  tester.start(std::vector<float>(static_cast<std::size_t>(length), 0.0f),
               {message(100, 0x90, 69, 100)}, length);
  const auto waitFor = [&](std::int64_t frame) {
    while (tester.position() < frame) {
      live::sleepSeconds(0.01);
    }
  };
  waitFor(kRate);
  const bool doubled = jack_set_buffer_size(tester.client(), before * 2) == 0;
  waitFor(2 * kRate);
  const bool halved = jack_set_buffer_size(tester.client(), before) == 0;
  const live::Take take = tester.finish(30.0);
  Outcome outcome;
  outcome.xruns = tester.xruns() - xrunsBefore;
  if (!doubled || !halved) {
    return {"the server kept its period", outcome.xruns};
  }
  if (!take.complete) {
    return {"the take did not complete", outcome.xruns};
  }
  // From a period after the note on, every frame the server ran is part of
  // a sounding note: no stretch of silence longer than a few samples (the
  // waveform's own zero crossings), and the last half second still at the
  // level of the first.
  const std::vector<float>& out = take.received[0];
  const std::int64_t from = 100 + 2 * static_cast<std::int64_t>(before);
  std::int64_t silentRun = 0;
  std::int64_t longest = 0;
  std::int64_t longestAt = -1;
  for (std::int64_t t = from; t < length; ++t) {
    const auto i = static_cast<std::size_t>(t);
    if (!take.covered[i]) {
      silentRun = 0;
      continue;
    }
    silentRun = out[i] == 0.0f ? silentRun + 1 : 0;
    if (silentRun > longest) {
      longest = silentRun;
      longestAt = t;
    }
  }
  const auto peak = [&](std::int64_t a, std::int64_t b) {
    float p = 0.0f;
    for (std::int64_t t = a; t < b; ++t) {
      p = std::max(p, std::fabs(out[static_cast<std::size_t>(t)]));
    }
    return p;
  };
  const float early = peak(from, from + kRate / 2);
  const float late = peak(length - kRate / 2, length);
  Problem problem;
  if (longest > 8) {
    problem << "the note fell silent for " << longest << " frames, up to frame " << longestAt;
  } else if (!(early > 0.01f) || !(late > early / 2)) {
    problem << "the note's peak went from " << early << " to " << late;
  }
  morvel.signal(SIGINT);
  const int status = morvel.wait(10.0);
  if (problem.str().empty() && status != 0) {
    problem << "morvel-live ended with " << status << ": " << morvel.err();
  }
  outcome.problem = problem.str();
  return outcome;
}

TEST(LiveJack, PeriodChangesDoNotCutAHeldNote) { withRetries(heldNoteTake); }

// The connections of one of morvel-live's ports, sorted.
std::vector<std::string> connectionsOf(jack_client_t* client, const std::string& port) {
  std::vector<std::string> names;
  jack_port_t* p = jack_port_by_name(client, port.c_str());
  if (!p) {
    return {"(no port " + port + ")"};
  }
  const char** list = jack_port_get_all_connections(client, p);
  for (const char** n = list; n && *n; ++n) {
    names.emplace_back(*n);
  }
  if (list) {
    jack_free(static_cast<void*>(list));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LiveJack, ConnectsThePhysicalPortsOnlyWhenAsked) {
  TestRig tester(live::uniqueName("tester"), 1);
  ASSERT_TRUE(tester.ok()) << "no JACK server " << jackServer();
  struct ConnectCase {
    Args args;
    std::vector<std::string> in, out, midi;
  };
  const std::vector<std::string> none;
  const ConnectCase cases[] = {
      {{}, none, none, none},
      {{"--connect"}, {"system:capture_1"}, {"system:playback_1", "system:playback_2"}, none},
      // The demo's notes need no keyboard: no word of a missing one.
      {{"--connect", "--demo-notes"},
       {"system:capture_1"},
       {"system:playback_1", "system:playback_2"},
       none},
      {{"--output", "system:playback_2", "--midi", tester.senderPort("notes")},
       none,
       {"system:playback_2"},
       {tester.senderPort("notes")}},
  };
  for (const ConnectCase& c : cases) {
    fixture::ScratchDir dir;
    const std::string name = live::uniqueName("connect");
    Args args = {"--name", name, "--plugin", MORVEL_PLUGIN, "--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    LiveProcess morvel(args, dir);
    const auto deadline = live::Clock::now() + std::chrono::seconds(10);
    while (!jack_port_by_name(tester.client(), (name + ":midi_in").c_str()) &&
           live::Clock::now() < deadline) {
      live::sleepSeconds(0.05);
    }
    // Connections follow the activation: polled until they are as expected
    // (and for at least half a second, so that none made late is missed),
    // for up to 10 s on a loaded machine.
    const auto settled = live::Clock::now() + std::chrono::milliseconds(500);
    const auto connected = live::Clock::now() + std::chrono::seconds(10);
    while (live::Clock::now() < settled ||
           ((connectionsOf(tester.client(), name + ":in") != c.in ||
             connectionsOf(tester.client(), name + ":out") != c.out ||
             connectionsOf(tester.client(), name + ":midi_in") != c.midi) &&
            live::Clock::now() < connected)) {
      live::sleepSeconds(0.05);
    }
    EXPECT_EQ(connectionsOf(tester.client(), name + ":in"), c.in) << morvel.err();
    EXPECT_EQ(connectionsOf(tester.client(), name + ":out"), c.out);
    EXPECT_EQ(connectionsOf(tester.client(), name + ":midi_in"), c.midi);
    morvel.signal(SIGINT);
    EXPECT_EQ(morvel.wait(10.0), 0) << morvel.err();
    // The dummy server has no MIDI source: --connect says so even with
    // --quiet and with standard error in a file, where a run that plays
    // nothing would otherwise look fine.
    const bool hinted =
        morvel.err().find("--connect: no physical MIDI source") != std::string::npos;
    EXPECT_EQ(hinted, c.args == Args{"--connect"}) << morvel.err();
  }
}

// Keys on morvel-live's terminal: S saves the wavetable (--save-table), H
// holds it. Held, two saves a second apart and the one at the end are the
// same bytes while the demo voice goes on; that file, given back with
// --table and --hold-after 0, is what the next run keeps.
TEST(LiveJack, KeysHoldAndSaveTheWavetable) {
  fixture::ScratchDir dir;
  live::LiveProcess morvel(
      {"--name", live::uniqueName("keys"), "--demo-voice", "--save-table", "t.wav"}, dir, {}, true);
  const auto deadline = live::Clock::now() + std::chrono::duration<double>(kStartSeconds);
  while (!std::filesystem::exists(dir / "t.wav") && live::Clock::now() < deadline &&
         morvel.running()) {
    morvel.type("s");
    live::sleepSeconds(0.2);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "t.wav")) << morvel.err();
  live::sleepSeconds(1.0);
  morvel.type("h");
  live::sleepSeconds(0.3);
  morvel.type("s");
  live::sleepSeconds(0.5);
  const std::string first = fixture::slurp(dir / "t.wav");
  live::sleepSeconds(1.0);
  morvel.type("s");
  live::sleepSeconds(0.5);
  const std::string second = fixture::slurp(dir / "t.wav");
  morvel.signal(SIGINT);
  ASSERT_EQ(morvel.wait(10.0), 0) << morvel.err();
  EXPECT_NE(morvel.err().find("hold: the timbre is held"), std::string::npos) << morvel.err();
  EXPECT_TRUE(first == second) << "the held table changed";
  EXPECT_TRUE(first == fixture::slurp(dir / "t.wav")) << "the table saved at the end differs";

  // Without hold the demo voice keeps changing the table: the check above
  // can fail.
  live::LiveProcess free(
      {"--name", live::uniqueName("free"), "--demo-voice", "--save-table", "f.wav"}, dir, {}, true);
  const auto until = live::Clock::now() + std::chrono::duration<double>(kStartSeconds);
  while (!std::filesystem::exists(dir / "f.wav") && live::Clock::now() < until && free.running()) {
    free.type("s");
    live::sleepSeconds(0.2);
  }
  live::sleepSeconds(1.0);
  free.type("s");
  live::sleepSeconds(0.5);
  const std::string moving = fixture::slurp(dir / "f.wav");
  free.signal(SIGINT);
  ASSERT_EQ(free.wait(10.0), 0) << free.err();
  EXPECT_FALSE(moving == fixture::slurp(dir / "f.wav")) << "the table stood still without hold";

  live::LiveProcess again({"--name", live::uniqueName("again"), "--demo-voice", "--table", "t.wav",
                           "--hold-after", "0", "--save-table", "u.wav"},
                          dir);
  live::sleepSeconds(2.0);
  again.signal(SIGINT);
  ASSERT_EQ(again.wait(10.0), 0) << again.err();
  EXPECT_TRUE(fixture::slurp(dir / "u.wav") == first) << again.err();
}

TEST(LiveJack, RefusesWhatCannotWorkBeforeAnythingStarts) {
  fixture::ScratchDir dir;
  fixture::writeBytes(dir / "notes.txt", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  // The input file, under other names too: a link, and the folder's own.
  fixture::writeAudio(dir / "voice.wav", std::vector<float>(4800, 0.25f), 1, kRate);
  std::filesystem::create_symlink("voice.wav", dir / "link.wav");
  const std::string voice = fixture::slurp(dir / "voice.wav");
  struct ErrorCase {
    Args args;
    Args environment;
    int status;
    std::vector<std::string> says;
  };
  const std::string plugin = MORVEL_PLUGIN;
  const ErrorCase cases[] = {
      {{"--plugin", plugin},
       {"JACK_DEFAULT_SERVER=" + live::uniqueName("nobody")},
       4,
       {"cannot reach the JACK server", "jackd", "pw-jack"}},
      {{"--plugin", plugin, "--input", "nosuch:port"},
       {},
       1,
       {"--input nosuch:port: no such JACK port"}},
      {{"--plugin", plugin, "--output", "system:capture_1"},
       {},
       1,
       {"--output system:capture_1", "is not an audio destination"}},
      {{"--plugin", plugin, "--midi", "system:capture_1"},
       {},
       1,
       {"--midi system:capture_1", "is not a MIDI source"}},
      {{"--plugin", plugin, "--input-file", "missing.wav"}, {}, 2, {"missing.wav: cannot open"}},
      {{"--plugin", plugin, "--input-file", "notes.txt"}, {}, 2, {"notes.txt: not an audio file"}},
      {{"--plugin", plugin, "--record", "no/such/folder/take.wav"},
       {},
       2,
       {"no/such/folder/take.wav: cannot write"}},
      {{"--plugin", plugin, "--record", "take.jpg"},
       {},
       1,
       {"take.jpg: '.jpg' is not an audio file extension"}},
      {{"--plugin", PROBE_MANY_INPUTS_PLUGIN}, {}, 3, {"has 9 inputs", "at most 8"}},
      {{"--plugin", PROBE_MANY_OUTPUTS_PLUGIN}, {}, 3, {"has 10 outputs", "at most 8"}},
      {{"--plugin", "no-such-plugin.so"}, {}, 3, {"no-such-plugin.so: cannot load the plug-in"}},
      {{"--plugin", PROBE_MIDI_PLUGIN, "--cc", "1=decay"}, {}, 1, {"has only 0 parameters"}},
      {{"--plugin", PROBE_NO_INPUTS_PLUGIN, "--input", "system:capture_1"},
       {},
       1,
       {"--input: the plug-in", "has no audio input"}},
      {{"--plugin", plugin, "--bogus"}, {}, 1, {"unknown option --bogus", "usage: morvel-live"}},
      {{"--plugin", plugin, "--name", std::string(80, 'x')}, {}, 1, {"is longer than JACK's"}},
      // Recordings that would write over the input file under another name.
      {{"--plugin", plugin, "--input-file", "voice.wav", "--record", "./voice.wav"},
       {},
       1,
       {"voice.wav would be overwritten by the recording ./voice.wav"}},
      {{"--plugin", plugin, "--input-file", "voice.wav", "--record", "link.wav"},
       {},
       1,
       {"would be overwritten by the recording link.wav"}},
      {{"--plugin", plugin, "--input-file", "./voice.wav", "--record", "x.wav", "--record-input",
        "../" + std::filesystem::path(dir.path()).filename().string() + "/voice.wav"},
       {},
       1,
       {"would be overwritten by the recording ../"}},
  };
  for (const ErrorCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) {
      joined += a + " ";
    }
    Args args = c.args;
    if (std::find(args.begin(), args.end(), "--record-input") == args.end()) {
      args.insert(args.end(), {"--record-input", "in.wav"});
    }
    if (std::find(args.begin(), args.end(), "--name") == args.end()) {
      args.insert(args.end(), {"--name", live::uniqueName("refused")});
    }
    LiveProcess morvel(args, dir, c.environment);
    EXPECT_EQ(morvel.wait(10.0), c.status) << joined << "\n" << morvel.err();
    for (const std::string& text : c.says) {
      EXPECT_NE(morvel.err().find(text), std::string::npos) << joined << "\n" << morvel.err();
    }
    // morvel-live has no --format: no message advises it.
    EXPECT_EQ(morvel.err().find("--format"), std::string::npos) << joined << "\n" << morvel.err();
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"link.wav", "notes.txt", "voice.wav"}))
        << joined << "left files";
    EXPECT_EQ(fixture::slurp(dir / "voice.wav"), voice) << joined << "wrote over the input";
  }
}

// ---- Takes under faults ---------------------------------------------------------

// morvel-live playing the demo voice into its recordings in `dir`, with
// `extra` arguments; null when it did not come up.
std::unique_ptr<LiveProcess> startRecording(const fixture::ScratchDir& dir, const std::string& name,
                                            const Args& extra) {
  Args args = {"--name", name, "--plugin", MORVEL_PLUGIN, "--demo-voice"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto morvel = std::make_unique<LiveProcess>(args, dir);
  jack_status_t status{};
  jack_client_t* watcher =
      jack_client_open(live::uniqueName("watcher").c_str(), JackNoStartServer, &status);
  if (!watcher) {
    return nullptr;
  }
  const auto deadline = live::Clock::now() + std::chrono::seconds(10);
  bool up = false;
  while (!(up = jack_port_by_name(watcher, (name + ":out").c_str()) != nullptr) &&
         live::Clock::now() < deadline && morvel->running()) {
    live::sleepSeconds(0.05);
  }
  jack_client_close(watcher);
  return up ? std::move(morvel) : nullptr;
}

// The try-out without a keyboard: --demo-voice with --demo-notes plays the
// renderer's built-in demo, the melody in step with the voice, so the take
// holds, bit for bit, what `morvel-render` makes of its demo at the
// server's rate (block 256, the live stage's period).
TEST(LiveJack, DemoNotesPlayTheRenderersDemo) {
  fixture::ScratchDir dir;
  auto morvel =
      startRecording(dir, live::uniqueName("demo"), {"--demo-notes", "--record", "take.wav"});
  ASSERT_TRUE(morvel) << "morvel-live did not come up";
  live::sleepSeconds(3.0);
  morvel->signal(SIGINT);
  ASSERT_EQ(morvel->wait(10.0), 0) << morvel->err();
  const fixture::Run render =
      fixture::runRenderer({"--plugin", MORVEL_PLUGIN, "--rate", std::to_string(kRate), "--output",
                            "demo.wav", "--quiet"},
                           dir.path());
  ASSERT_EQ(render.status, 0) << render.err;
  const fixture::Audio take = fixture::readAudio(dir / "take.wav");
  const fixture::Audio demo = fixture::readAudio(dir / "demo.wav");
  ASSERT_EQ(take.rate, kRate) << "the live stage's server runs at 48 kHz";
  ASSERT_GT(take.frames(), 2 * kRate);
  ASSERT_GT(demo.frames(), take.frames());
  const std::vector<float> played = take.channel(0);
  EXPECT_GE(live::firstSound(played), 0) << "nothing played";
  const live::Difference d = live::compareBits(played, demo.channel(0), 0);
  EXPECT_EQ(d.count, 0) << "from frame " << d.first;
}

// Closing the terminal, a broken pipe and Ctrl+Backslash end a session as
// Ctrl-C does: both takes complete under their names. While it plays, the
// take is visible as NAME.part.
TEST(LiveJack, HangupBrokenPipeAndQuitLeaveCompleteTakes) {
  for (const int stopSignal : {SIGHUP, SIGPIPE, SIGQUIT}) {
    SCOPED_TRACE(strsignal(stopSignal));
    fixture::ScratchDir dir;
    auto morvel = startRecording(dir, live::uniqueName("signal"),
                                 {"--record", "out.wav", "--record-input", "in.wav"});
    ASSERT_TRUE(morvel) << "morvel-live did not come up";
    live::sleepSeconds(1.0);
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"in.wav.part", "out.wav.part"}));
    morvel->signal(stopSignal);
    EXPECT_EQ(morvel->wait(10.0), 0) << morvel->err();
    ASSERT_EQ(filesIn(dir), (std::vector<std::string>{"in.wav", "out.wav"})) << morvel->err();
    const fixture::Audio input = fixture::readAudio(dir / "in.wav");
    const fixture::Audio output = fixture::readAudio(dir / "out.wav");
    EXPECT_GT(input.frames(), kRate / 2);
    EXPECT_EQ(input.frames(), output.frames());
  }
}

// A session killed outright leaves its take as NAME.part, whose header was
// brought up to date about once a second: it plays, and holds all but the
// last second or so.
TEST(LiveJack, AKilledSessionLeavesAPartFileThatPlays) {
  fixture::ScratchDir dir;
  auto morvel = startRecording(dir, live::uniqueName("killed"), {"--record", "take.wav"});
  ASSERT_TRUE(morvel) << "morvel-live did not come up";
  live::sleepSeconds(3.0);
  morvel->signal(SIGKILL);
  morvel->wait(10.0);
  ASSERT_EQ(filesIn(dir), std::vector<std::string>{"take.wav.part"});
  const fixture::Audio take = fixture::readAudio(dir / "take.wav.part");
  EXPECT_EQ(take.rate, kRate);
  EXPECT_GE(take.frames(), kRate) << "the header does not follow the take";
}

// A FIFO read by a thread of the test's own: it reads (or, `stalled`, opens
// and never reads) and keeps the bytes; `pauseAfter` bytes in, it stops
// reading for `pauseSeconds`; `closeAfter` bytes in, it goes away.
class FifoReader {
public:
  FifoReader(const std::string& path, bool stalled, std::size_t pauseAfter = 0,
             double pauseSeconds = 0.0, std::size_t closeAfter = 0)
      : path_(path) {
    ::mkfifo(path.c_str(), 0600);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (!stalled) {
      thread_ = std::thread([=, this] { read(pauseAfter, pauseSeconds, closeAfter); });
    }
  }
  ~FifoReader() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;
  // What was read, once the writer closed the FIFO (or after `seconds`).
  std::string bytes(double seconds) {
    const auto deadline = live::Clock::now() + std::chrono::duration<double>(seconds);
    while (!ended_ && live::Clock::now() < deadline) {
      live::sleepSeconds(0.02);
    }
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
    return data_;
  }

private:
  void read(std::size_t pauseAfter, double pauseSeconds, std::size_t closeAfter) {
    bool paused = false;
    bool writerSeen = false;
    char buffer[65536];
    while (running_) {
      if (!paused && pauseAfter > 0 && data_.size() >= pauseAfter) {
        paused = true;
        live::sleepSeconds(pauseSeconds);
      }
      if (closeAfter > 0 && data_.size() >= closeAfter) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        writerSeen = true;
        data_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 && writerSeen) {
        ended_ = true;  // the writer closed it
        return;
      } else {
        live::sleepSeconds(0.005);
      }
    }
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> ended_{false};
  std::string data_;
};

// A recording that fails stops alone: the status says so at once and at the
// end, playing (and the other recording) goes on, and the exit status is 2.
// /dev/full fails as a full disk does (and the advice about --format, an
// option this program does not have, is not given); a FIFO whose reader
// stopped reading fails once nothing could be written for two seconds, and
// one whose reader went away at once. None holds up the end.
TEST(LiveJack, AFailingRecordingStopsAloneAndPlayingGoesOn) {
  struct FailCase {
    const char* name;
    const char* target;
    bool fifo;
    bool stalled;
    std::size_t closeAfter;
  };
  const FailCase cases[] = {
      {"a full disk", "/dev/full", false, false, 0},
      {"a FIFO nobody reads", "fifo.au", true, true, 0},
      {"a FIFO whose reader went away", "fifo.au", true, false, 100000},
      {"a WAV into a FIFO, which cannot seek", "fifo.wav", true, false, 0},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ScratchDir dir;
    std::unique_ptr<FifoReader> reader;
    if (c.fifo) {
      reader = std::make_unique<FifoReader>(dir / c.target, c.stalled, 0, 0.0, c.closeAfter);
    }
    auto morvel = startRecording(dir, live::uniqueName("failing"),
                                 {"--record", c.target, "--record-input", "in.wav"});
    ASSERT_TRUE(morvel) << "morvel-live did not come up";
    live::sleepSeconds(3.5);
    EXPECT_TRUE(morvel->running())
        << "a failing recording ended the performance: " << morvel->err();
    const std::string said = morvel->err();
    EXPECT_NE(said.find(std::string("the recording ") + c.target + " stopped"), std::string::npos)
        << said;
    EXPECT_NE(said.find("playing on"), std::string::npos) << said;
    const auto stopped = live::Clock::now();
    morvel->signal(SIGTERM);
    EXPECT_EQ(morvel->wait(10.0), 2) << morvel->err();
    EXPECT_LT(std::chrono::duration<double>(live::Clock::now() - stopped).count(), 5.0);
    EXPECT_NE(morvel->err().find(std::string("the recording ") + c.target + " failed"),
              std::string::npos)
        << morvel->err();
    EXPECT_EQ(morvel->err().find("--format"), std::string::npos) << morvel->err();
    // The input recording went on to the end.
    EXPECT_GT(fixture::readAudio(dir / "in.wav").frames(), 3 * kRate) << morvel->err();
  }
}

// A second Ctrl-C ends at once a program whose orderly end waits (here for a
// FIFO nobody reads), with the status of the signal.
TEST(LiveJack, ASecondCtrlCEndsAtOnce) {
  fixture::ScratchDir dir;
  FifoReader reader(dir / "fifo.au", true);
  auto morvel = startRecording(dir, live::uniqueName("twice"), {"--record", "fifo.au"});
  ASSERT_TRUE(morvel) << "morvel-live did not come up";
  live::sleepSeconds(1.0);  // the FIFO fills up, the writer waits
  morvel->signal(SIGINT);
  live::sleepSeconds(0.3);
  ASSERT_TRUE(morvel->running()) << "the orderly end did not wait: " << morvel->err();
  const auto second = live::Clock::now();
  morvel->signal(SIGINT);
  EXPECT_EQ(morvel->wait(10.0), 128 + SIGINT) << morvel->err();
  EXPECT_LT(std::chrono::duration<double>(live::Clock::now() - second).count(), 1.0);
}

// Frames that the ring could not take (a reader that paused for longer than
// the ring holds) are written as silence, so that the two recordings keep
// the same length, and the loss is told on stderr even with --quiet.
TEST(LiveJack, RingOverrunsAreWrittenAsSilenceAndTold) {
  fixture::ScratchDir dir;
  // 0.2 s of ring; the reader pauses 1.2 s after 100 kB.
  FifoReader reader(dir / "in.au", false, 100000, 1.2);
  auto morvel = startRecording(
      dir, live::uniqueName("overrun"),
      {"--quiet", "--record-buffer", "0.2", "--record-input", "in.au", "--record", "out.wav"});
  ASSERT_TRUE(morvel) << "morvel-live did not come up";
  live::sleepSeconds(3.5);
  morvel->signal(SIGINT);
  EXPECT_EQ(morvel->wait(10.0), 0) << morvel->err();
  const std::string au = reader.bytes(10.0);
  EXPECT_NE(morvel->err().find("the recording in.au lost"), std::string::npos) << morvel->err();
  // An AU stream: its header names where the data start; 32-bit float, one
  // channel.
  ASSERT_GT(au.size(), 24u);
  ASSERT_EQ(au.substr(0, 4), ".snd");
  const auto byteAt = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(au[i]));
  };
  const std::uint32_t offset = byteAt(4) << 24 | byteAt(5) << 16 | byteAt(6) << 8 | byteAt(7);
  const auto inputFrames = static_cast<std::int64_t>((au.size() - offset) / sizeof(float));
  const fixture::Audio output = fixture::readAudio(dir / "out.wav");
  EXPECT_EQ(inputFrames, output.frames()) << "the recordings drifted apart";
  EXPECT_GT(output.frames(), 3 * kRate);
}

}  // namespace
