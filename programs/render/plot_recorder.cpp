// SPDX-License-Identifier: ISC
#include "programs/render/plot_recorder.h"

#include "instrument/sizes.h"
#include "instrument/tables.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace morvel {
namespace {

constexpr int kPlotColumns = 4000;          // envelope points over the whole render
constexpr int kPlotCycles = 6;              // single cycles drawn
constexpr double kCycleSettle = 0.08;       // seconds after a note starts before a cycle is taken
constexpr double kCyclePeriods = 2.5;       // periods captured around each cycle
constexpr int kCyclesPerSecond = 20;        // at most, over short renders
constexpr int kCycleSpacing = 8;            // cycles at least 1/(6 * 8) of the render apart
constexpr std::size_t kInputWindow = 2048;  // input samples searched for a period
constexpr int kShortestInputPeriod = 16;
constexpr int kLongestInputPeriod = 800;

double noteFrequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Notes from the MIDI messages: each note-off (or note-on with velocity 0)
// ends the earliest open note of its channel and number.
std::vector<PlotNote> pairNotes(const std::vector<MidiMessage>& messages, std::int64_t end) {
  std::vector<PlotNote> notes;
  std::map<int, std::vector<std::size_t>> open;  // channel * 128 + note -> indices
  for (const MidiMessage& m : messages) {
    const int kind = m.bytes[0] & 0xF0;
    if (kind != 0x80 && kind != 0x90) {
      continue;
    }
    const int key = (m.bytes[0] & 0x0F) * 128 + m.bytes[1];
    if (kind == 0x90 && m.bytes[2] > 0) {
      open[key].push_back(notes.size());
      notes.push_back({m.sample, end, m.bytes[1], m.bytes[2]});
    } else if (auto it = open.find(key); it != open.end() && !it->second.empty()) {
      notes[it->second.front()].end = m.sample;
      it->second.erase(it->second.begin());
    }
  }
  return notes;
}

// Moments spread over the render at which one note alone is held (or, if
// there are none, the lowest of several), each with a stretch of output to
// capture.
std::vector<PlotCycle> chooseCycles(const std::vector<PlotNote>& notes, std::int64_t length,
                                    int sampleRate) {
  struct Span {
    std::int64_t start, end;
    int note;
  };
  // Sweep the note boundaries for stretches with exactly one note held.
  std::vector<std::pair<std::int64_t, int>> edges;  // sample, +1/-1 with note
  for (std::size_t i = 0; i < notes.size(); ++i) {
    edges.push_back({notes[i].start, static_cast<int>(i) + 1});
    edges.push_back({notes[i].end, -static_cast<int>(i) - 1});
  }
  std::sort(edges.begin(), edges.end());
  std::vector<Span> single;
  std::vector<Span> shared;
  std::vector<int> held;
  std::int64_t from = 0;
  for (const auto& [sample, change] : edges) {
    if (sample > from && !held.empty()) {
      int lowest = 127;
      for (int i : held) {
        lowest = std::min(lowest, notes[static_cast<std::size_t>(i)].note);
      }
      (held.size() == 1 ? single : shared).push_back({from, sample, lowest});
    }
    from = sample;
    if (change > 0) {
      held.push_back(change - 1);
    } else {
      std::erase(held, -change - 1);
    }
  }
  const std::vector<Span>& spans = single.empty() ? shared : single;
  const auto settle = static_cast<std::int64_t>(kCycleSettle * sampleRate);

  std::vector<PlotCycle> cycles;
  for (int k = 0; k < kPlotCycles; ++k) {
    const auto target =
        static_cast<std::int64_t>((k + 0.5) / kPlotCycles * static_cast<double>(length));
    const Span* best = nullptr;
    std::int64_t bestMoment = 0;
    std::int64_t bestDistance = 0;
    for (const Span& s : spans) {
      const double period = sampleRate / noteFrequency(s.note);
      const auto need = static_cast<std::int64_t>(std::ceil(kCyclePeriods * period)) + 2;
      const std::int64_t first = s.start + std::min(settle, (s.end - s.start) / 3);
      const std::int64_t last = s.end - need;
      if (last < first) {
        continue;
      }
      // As late as the note allows, when earlier notes have faded most.
      const std::int64_t moment = last;
      const std::int64_t distance = std::abs(moment - target);
      if (!best || distance < bestDistance) {
        best = &s;
        bestMoment = moment;
        bestDistance = distance;
      }
    }
    if (!best) {
      break;
    }
    const double period = sampleRate / noteFrequency(best->note);
    // Moments too close to one taken already would show the same cycle and
    // crowd its marker on the waveform.
    const std::int64_t apart = std::max<std::int64_t>(sampleRate / kCyclesPerSecond,
                                                      length / (kPlotCycles * kCycleSpacing));
    const bool repeat = std::any_of(cycles.begin(), cycles.end(), [&](const PlotCycle& c) {
      return std::abs(c.moment - bestMoment) < apart;
    });
    if (repeat) {
      continue;
    }
    PlotCycle cycle;
    cycle.moment = bestMoment;
    cycle.note = best->note;
    cycle.period = period;
    cycle.samples.assign(static_cast<std::size_t>(std::ceil(kCyclePeriods * period)) + 2, 0.0f);
    cycles.push_back(std::move(cycle));
  }
  std::sort(cycles.begin(), cycles.end(),
            [](const PlotCycle& a, const PlotCycle& b) { return a.moment < b.moment; });
  return cycles;
}

void addToEnvelope(Envelope& envelope, int bucket, std::int64_t index, float low, float high) {
  const auto slot = static_cast<std::size_t>(index / bucket);
  if (slot >= envelope.low.size()) {
    envelope.low.resize(slot + 1, low);
    envelope.high.resize(slot + 1, high);
  }
  envelope.low[slot] = std::min(envelope.low[slot], low);
  envelope.high[slot] = std::max(envelope.high[slot], high);
}

}  // namespace

PlotRecorder::PlotRecorder(const std::vector<MidiMessage>& messages, std::int64_t mainLength,
                           std::int64_t total, int sampleRate) {
  data_.sampleRate = sampleRate;
  data_.bucket =
      static_cast<int>(std::max<std::int64_t>(1, (total + kPlotColumns - 1) / kPlotColumns));
  data_.notes = pairNotes(messages, mainLength);
  data_.cycles = chooseCycles(data_.notes, mainLength, sampleRate);
  for (PlotCycle& cycle : data_.cycles) {
    cycle.input.assign(kInputWindow, 0.0f);
  }
}

void PlotRecorder::labelInput(std::int64_t sample, const std::string& text) {
  data_.inputLabels.push_back({sample, text});
}

void PlotRecorder::addBlock(std::int64_t start, int frames, const float* input, int inputFrames,
                            const float* const* outputs, int channels) {
  for (int i = 0; i < inputFrames; ++i) {
    addToEnvelope(data_.input, data_.bucket, start + i, input[i], input[i]);
  }
  inputLength_ = std::max(inputLength_, start + inputFrames);
  for (int i = 0; i < frames; ++i) {
    float low = 0.0f;
    float high = 0.0f;
    for (int c = 0; c < channels; ++c) {
      const float v = outputs[c][i];
      low = c == 0 ? v : std::min(low, v);
      high = c == 0 ? v : std::max(high, v);
    }
    addToEnvelope(data_.output, data_.bucket, start + i, low, high);
  }
  for (PlotCycle& cycle : data_.cycles) {
    for (int i = 0; i < frames; ++i) {
      const std::int64_t at = start + i - cycle.moment;
      if (at >= 0 && at < static_cast<std::int64_t>(cycle.samples.size())) {
        cycle.samples[static_cast<std::size_t>(at)] = outputs[0][i];
      }
      if (i < inputFrames && at >= 0 && at < static_cast<std::int64_t>(kInputWindow)) {
        cycle.input[static_cast<std::size_t>(at)] = input[i];
      }
    }
  }
}

void PlotRecorder::markUncaptured(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& stretches) {
  data_.captureKnown = true;
  data_.uncaptured = stretches;
  float table[kTableSize];
  buildDefaultWavetable(table);
  data_.builtInCycle.assign(table, table + kTablePeriod);
}

PlotData PlotRecorder::finish(std::int64_t length, const std::string& title, float outputGain) {
  if (outputGain != 1.0f) {
    // A positive factor keeps each bucket's minimum and maximum in place.
    for (std::vector<float>* values : {&data_.output.low, &data_.output.high}) {
      for (float& v : *values) {
        v *= outputGain;
      }
    }
    for (PlotCycle& cycle : data_.cycles) {
      for (float& v : cycle.samples) {
        v *= outputGain;
      }
    }
  }
  data_.length = length;
  data_.inputLength = inputLength_;
  data_.title = title;
  for (PlotCycle& cycle : data_.cycles) {
    // The window holds input only as far as the input went.
    const std::int64_t held = std::clamp<std::int64_t>(inputLength_ - cycle.moment, 0,
                                                       static_cast<std::int64_t>(kInputWindow));
    cycle.input.resize(static_cast<std::size_t>(held));
    cycle.inputPeriod = estimatePeriod(cycle.input.data(), static_cast<int>(cycle.input.size()),
                                       kShortestInputPeriod, kLongestInputPeriod);
  }
  return std::move(data_);
}

}  // namespace morvel
