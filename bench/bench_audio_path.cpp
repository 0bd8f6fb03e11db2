// SPDX-License-Identifier: ISC
// The audio path's cost per sample, for the straightforward reference
// (tests/oracle) and for each variant this processor runs, side by side.
//
// Every benchmark counts the samples it covers, so items_per_second / 44100 is
// the multiple of real time at 44.1 kHz, also shown as x_realtime. After the
// runs a summary table gives nanoseconds per sample and each variant's
// speed-up over the reference, from the fastest repetition of each
// (--benchmark_repetitions=N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instrument/audio_path.h"
#include "instrument/cycle_synth.h"
#include "reference.h"

namespace {

constexpr double kSampleRate = 44100.0;
constexpr int32 kMaxBlock = 4096;
constexpr int32 kBlockLengths[] = {32, 64, 256, 1024, 4096};
constexpr int32 kComponentBlock = 256;

// The implementations compared: the reference and each variant.
struct Implementation {
  const char* name;
  bool reference;
  InstructionSet set;
};
constexpr Implementation kImplementations[] = {{"reference", true, InstructionSet::sse2},
                                               {"sse2", false, InstructionSet::sse2},
                                               {"avx2", false, InstructionSet::avx2},
                                               {"avx512", false, InstructionSet::avx512},
                                               {"neon", false, InstructionSet::neon}};

intptr silentHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  return opcode == audioMasterVersion ? 2400 : 0;
}

// One second of a 220 Hz sawtooth at 44.1 kHz (exactly 220 cycles, so it
// loops seamlessly), followed by the start of the next second so that any
// block can be read in one piece.
const std::vector<float>& sawtooth() {
  static const std::vector<float> wave = [] {
    constexpr auto kSecond = static_cast<int32>(kSampleRate);
    std::vector<float> w(static_cast<std::size_t>(kSecond + kMaxBlock));
    for (std::size_t i = 0; i < w.size(); ++i) {
      const double t = std::fmod(static_cast<double>(i) * 220.0 / kSampleRate, 1.0);
      w[i] = static_cast<float>(0.8 * t - 0.4);
    }
    return w;
  }();
  return wave;
}

// An instrument on the chosen implementation with `voices` held notes (a
// spread chord at velocity 100) already started.
std::unique_ptr<CycleSynthEffect> makeInstrument(const Implementation& impl, int32 voices,
                                                 bool released = false) {
  auto synth = std::make_unique<CycleSynthEffect>(silentHost);
  synth->useInstructionSet(impl.set);
  constexpr int32 kChord[kVoiceCount] = {48, 52, 55, 60, 64, 67, 72, 76};
  for (int32 v = 0; v < voices; ++v) {
    const auto note = static_cast<std::uint8_t>(kChord[v]);
    synth->noteQueue[synth->noteQueueCount++] = NoteEvent{0, note, 100};
  }
  if (released) {
    synth->setParameter(kDecay, 1.0f);  // five seconds
    for (int32 v = 0; v < voices; ++v) {
      synth->noteQueue[synth->noteQueueCount++] =
          NoteEvent{0, static_cast<std::uint8_t>(kChord[v]), 0};
    }
  }
  // One sample of silence applies the notes.
  float silence = 0.0f;
  float* ins[] = {&silence};
  float* outs[] = {&silence};
  synth->processReplacing(ins, outs, 1);
  return synth;
}

void countSamples(benchmark::State& state, int32 samplesPerIteration) {
  const auto samples = static_cast<double>(samplesPerIteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * samplesPerIteration);
  state.counters["x_realtime"] =
      benchmark::Counter(samples / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["s_per_sample"] = benchmark::Counter(
      samples, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

bool available(benchmark::State& state, const Implementation& impl) {
  if (!impl.reference && !instructionSetSupported(impl.set)) {
    state.SkipWithError("this processor cannot run this variant");
    return false;
  }
  return true;
}

void runBlock(CycleSynthEffect& synth, const Implementation& impl, const float* in, float* out,
              int32 frames) {
  float* ins[] = {const_cast<float*>(in)};
  float* outs[] = {out};
  if (impl.reference) {
    reference::processBlock(synth, ins, outs, frames, true);
  } else {
    synth.processReplacing(ins, outs, frames);
  }
}

// The whole block routine: tracker on every input sample, a capture every
// ~200 samples, eight voices sounding, replacing the output.
void blockPath(benchmark::State& state, Implementation impl) {
  if (!available(state, impl)) {
    return;
  }
  const auto frames = static_cast<int32>(state.range(0));
  auto synth = makeInstrument(impl, static_cast<int32>(state.range(1)));
  const std::vector<float>& in = sawtooth();
  std::vector<float> out(static_cast<std::size_t>(frames));
  std::size_t position = 0;
  for (auto _ : state) {
    runBlock(*synth, impl, in.data() + position, out.data(), frames);
    benchmark::DoNotOptimize(out.data());
    position =
        (position + static_cast<std::size_t>(frames)) % static_cast<std::size_t>(kSampleRate);
  }
  countSamples(state, frames);
}

// No voice and a silent input: the cost of an instance that is doing nothing.
void idle(benchmark::State& state, Implementation impl) {
  if (!available(state, impl)) {
    return;
  }
  auto synth = makeInstrument(impl, 0);
  const std::vector<float> in(kComponentBlock, 0.0f);
  std::vector<float> out(kComponentBlock);
  for (auto _ : state) {
    runBlock(*synth, impl, in.data(), out.data(), kComponentBlock);
    benchmark::DoNotOptimize(out.data());
  }
  countSamples(state, kComponentBlock);
}

// The cycle tracker alone over the sawtooth, without captures or rendering.
void tracker(benchmark::State& state, Implementation impl) {
  if (!available(state, impl)) {
    return;
  }
  auto synth = makeInstrument(impl, 0);
  const std::vector<float>& in = sawtooth();
  const AudioKernels& kernels = audioKernels(impl.set);
  TrackerState tracked{};
  std::size_t position = 0;
  for (auto _ : state) {
    const float* block = in.data() + position;
    if (impl.reference) {
      reference::trackOnly(*synth, block, kComponentBlock);
    } else {
      for (int32 i = 0; i < kComponentBlock;) {
        i = kernels.track(tracked, synth->captureBuffer, block, i, kComponentBlock);
        if (i < kComponentBlock) {
          tracked.samplesSinceTrigger = 1;
          ++i;
        }
      }
    }
    benchmark::DoNotOptimize(tracked);
    benchmark::DoNotOptimize(synth->lowFollower);
    position = (position + kComponentBlock) % static_cast<std::size_t>(kSampleRate);
  }
  countSamples(state, kComponentBlock);
}

// The voices alone: `voices` held (or releasing) notes mixed into a block.
void voicesOnly(benchmark::State& state, Implementation impl, int32 voices, bool released) {
  if (!available(state, impl)) {
    return;
  }
  auto synth = makeInstrument(impl, voices, released);
  std::vector<float> out(kComponentBlock);
  for (auto _ : state) {
    if (released) {  // keep them audible
      for (int32 v = 0; v < voices; ++v) {
        synth->voices[v].amplitude = 0.75f;
      }
    }
    if (impl.reference) {
      reference::renderVoices(*synth, out.data(), kComponentBlock, true);
    } else {
      synth->renderVoices(out.data(), kComponentBlock, true);
    }
    benchmark::DoNotOptimize(out.data());
  }
  countSamples(state, kComponentBlock);
}

// One capture of a cycle of the 220 Hz input (200 or 201 samples, as the
// sawtooth's cycles alternate), counted as the samples of that cycle; with
// `newLength` every capture has a length not seen recently.
void capture(benchmark::State& state, Implementation impl, bool newLength) {
  if (!available(state, impl)) {
    return;
  }
  auto synth = makeInstrument(impl, 0);
  const std::vector<float>& in = sawtooth();
  std::copy(in.begin(), in.begin() + kCaptureSlots, synth->captureBuffer);
  int32 k = 0;
  constexpr int32 kCycle = 200;
  for (auto _ : state) {
    const int32 length =
        newLength ? kShortestCycle + (k * 37) % (kCaptureSlots - kShortestCycle) : kCycle + (k & 1);
    ++k;
    if (impl.reference) {
      reference::captureCycle(*synth, synth->captureBuffer, length, 0.5f);
    } else {
      synth->captureCycle(synth->captureBuffer, length, 0.5f);
    }
    benchmark::DoNotOptimize(synth->wavetable);
  }
  countSamples(state, kCycle);
}

// One drift step, counted as the 256-sample block it belongs to.
void drift(benchmark::State& state, Implementation impl) {
  if (!available(state, impl)) {
    return;
  }
  auto synth = makeInstrument(impl, 0);
  const AudioKernels& kernels = audioKernels(impl.set);
  for (auto _ : state) {
    if (impl.reference) {
      reference::driftTowardsDefault(*synth);
    } else {
      kernels.drift(synth->wavetable, synth->defaultWavetable);
    }
    benchmark::DoNotOptimize(synth->wavetable);
  }
  countSamples(state, kComponentBlock);
}

// The block routine with the clean voices at 48 kHz: eight voices sounding
// and a new table in every block (one entry nudged before it, on top of the
// input's captures), so each voice's band-limited copy is made again as
// often as its fades allow. `percent_core_48k` is the share of one core
// that an instance takes at that rate.
void cleanBlockPath(benchmark::State& state, Implementation impl) {
  if (!available(state, impl)) {
    return;
  }
  constexpr double kRate = 48000.0;
  const auto frames = static_cast<int32>(state.range(0));
  auto synth = std::make_unique<CycleSynthEffect>(silentHost);
  synth->useInstructionSet(impl.set);
  synth->setSampleRate(static_cast<float>(kRate));
  synth->setCleanVoices(true);
  constexpr int32 kChord[kVoiceCount] = {36, 48, 55, 60, 67, 72, 79, 84};
  for (const int32 note : kChord) {
    synth->noteQueue[synth->noteQueueCount++] = NoteEvent{0, static_cast<std::uint8_t>(note), 100};
  }
  const std::vector<float>& in = sawtooth();
  std::vector<float> out(static_cast<std::size_t>(frames));
  std::size_t position = 0;
  int32 entry = 0;
  float nudge = 1e-3f;
  for (auto _ : state) {
    synth->wavetable[entry] += nudge;
    entry = (entry + 1) % kTablePeriod;
    nudge = -nudge;
    runBlock(*synth, impl, in.data() + position, out.data(), frames);
    benchmark::DoNotOptimize(out.data());
    position =
        (position + static_cast<std::size_t>(frames)) % static_cast<std::size_t>(kSampleRate);
  }
  countSamples(state, frames);
  state.counters["percent_core_48k"] =
      benchmark::Counter(frames / kRate / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// The capture that follows the pitch, at 48 kHz on a 150 Hz vowel-like
// input (the 4th partial strongest, a slow vibrato), with `voices` notes
// sounding: the whole block routine of the own front ends. Its figure at
// 48 kHz: s_per_sample x 48000 is the share of one core an instance takes.
void pitchCapture(benchmark::State& state, Implementation impl) {
  if (!available(state, impl)) {
    return;
  }
  constexpr double kRate = 48000.0;
  static const std::vector<float> input = [] {
    constexpr double kAmplitudes[] = {0.35, 0.5, 0.7, 1.0, 0.6, 0.3, 0.2, 0.45, 0.3, 0.15};
    std::vector<float> x(static_cast<std::size_t>(kRate));
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      double v = 0.0;
      for (int k = 0; k < 10; ++k) {
        v += kAmplitudes[k] * std::sin((k + 1) * phase);
      }
      x[i] = static_cast<float>(0.12 * v);
      const double vibrato =
          1.0 + 0.01 * std::sin(2.0 * 3.141592653589793 * 5.0 * static_cast<double>(i) / kRate);
      phase = std::fmod(phase + 2.0 * 3.141592653589793 * 150.0 * vibrato / kRate,
                        2.0 * 3.141592653589793);
    }
    return x;
  }();
  const auto frames = static_cast<int32>(state.range(0));
  auto synth = makeInstrument(impl, static_cast<int32>(state.range(1)));
  synth->setSampleRate(static_cast<float>(kRate));
  synth->setSteadyDrift(true);
  synth->allowPitchCapture();
  synth->setCaptureMode(CaptureMode::pitch);
  std::vector<float> out(static_cast<std::size_t>(frames));
  std::size_t position = 0;
  for (auto _ : state) {
    if (position + static_cast<std::size_t>(frames) > input.size()) {
      position = 0;
    }
    float* ins[] = {const_cast<float*>(input.data() + position)};
    float* outs[] = {out.data()};
    synth->processReplacing(ins, outs, frames);
    benchmark::DoNotOptimize(out.data());
    position += static_cast<std::size_t>(frames);
  }
  countSamples(state, frames);
}

void registerAll() {
  for (const Implementation& impl : kImplementations) {
    const std::string name = impl.name;
    auto* block = benchmark::RegisterBenchmark(("Block/" + name).c_str(), blockPath, impl);
    for (const int32 frames : kBlockLengths) {
      block->Args({frames, kVoiceCount});
    }
    block->Args({256, 0});
  }
  for (const Implementation& impl : kImplementations) {
    if (!impl.reference) {
      auto* clean = benchmark::RegisterBenchmark(
          ("CleanBlock48k/" + std::string(impl.name)).c_str(), cleanBlockPath, impl);
      clean->Args({64})->Args({256});
    }
  }
  for (const Implementation& impl : kImplementations) {
    const std::string name = impl.name;
    benchmark::RegisterBenchmark(("Idle/" + name).c_str(), idle, impl);
    benchmark::RegisterBenchmark(("Tracker/" + name).c_str(), tracker, impl);
    benchmark::RegisterBenchmark(("Voices1/" + name).c_str(), voicesOnly, impl, 1, false);
    benchmark::RegisterBenchmark(("Voices8/" + name).c_str(), voicesOnly, impl, 8, false);
    benchmark::RegisterBenchmark(("Voices8Released/" + name).c_str(), voicesOnly, impl, 8, true);
    benchmark::RegisterBenchmark(("Capture/" + name).c_str(), capture, impl, false);
    benchmark::RegisterBenchmark(("CaptureNewLength/" + name).c_str(), capture, impl, true);
    benchmark::RegisterBenchmark(("Drift/" + name).c_str(), drift, impl);
  }
  for (const Implementation& impl : kImplementations) {
    if (impl.reference) {
      continue;
    }
    auto* pitch = benchmark::RegisterBenchmark(("PitchCapture/" + std::string(impl.name)).c_str(),
                                               pitchCapture, impl);
    pitch->Args({64, 0})->Args({256, 0})->Args({64, kVoiceCount})->Args({256, kVoiceCount});
  }
}

// Prints the usual console report, then a table of the fastest repetition
// of each benchmark: ns per sample, multiple of real time and speed-up over
// the reference.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      const auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end() || rate->second.value <= 0.0) {
        continue;
      }
      // Names are Family/implementation[/argument].
      const std::string name = run.run_name.function_name;
      const std::size_t slash = name.find('/');
      std::string row = name.substr(0, slash);
      if (!run.run_name.args.empty()) {
        row += "/" + run.run_name.args;
      }
      const std::string column = name.substr(slash + 1);
      double& best = table_[row][column];
      best = std::max(best, rate->second.value);
      if (std::find(rows_.begin(), rows_.end(), row) == rows_.end()) {
        rows_.push_back(row);
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nns per sample (x real time at 44.1 kHz) [speed-up over the reference]\n");
    std::printf("%-22s", "");
    for (const Implementation& impl : kImplementations) {
      std::printf("%-30s", impl.name);
    }
    std::printf("\n");
    for (const std::string& row : rows_) {
      std::printf("%-22s", row.c_str());
      const auto& columns = table_[row];
      const auto reference = columns.find("reference");
      for (const Implementation& impl : kImplementations) {
        const auto cell = columns.find(impl.name);
        if (cell == columns.end()) {
          std::printf("%-30s", "-");
          continue;
        }
        char text[64];
        const double ns = 1e9 / cell->second;
        const double realtime = cell->second / kSampleRate;
        if (impl.reference || reference == columns.end()) {
          std::snprintf(text, sizeof text, "%.2f (%.0fx)", ns, realtime);
        } else {
          std::snprintf(text, sizeof text, "%.2f (%.0fx) [%.2fx]", ns, realtime,
                        cell->second / reference->second);
        }
        std::printf("%-30s", text);
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

private:
  std::map<std::string, std::map<std::string, double>> table_;
  std::vector<std::string> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  std::printf("preferred variant on this processor: %s\n",
              preferredInstructionSet() == InstructionSet::avx512 ? "avx512"
              : preferredInstructionSet() == InstructionSet::avx2 ? "avx2"
              : preferredInstructionSet() == InstructionSet::neon ? "neon"
                                                                  : "sse2");
  registerAll();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
