// SPDX-License-Identifier: ISC
#include "instrument/cycle_synth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "instrument/clean_voices.h"
#include "instrument/exact_math.h"
#include "instrument/pitch_follower.h"
#include "instrument/tables.h"

namespace {

constexpr float kInitialDynamics = 0.1f;
constexpr float kInitialDecaySeconds = 1.0f;
constexpr float kInitialTableStepPerHz = 1024.0f / 44100.0f;  // bits 0x3cbe37c6

// Steady drift takes one step per this many samples at 44.1 kHz, scaled
// with the rate.
constexpr double kDriftSamplesAt44k = 1024.0;
constexpr double kDriftReferenceRate = 44100.0;
constexpr double kLongestDriftInterval = 1 << 30;

int32 driftIntervalFor(double rate) {
  const double samples = std::round(rate * kDriftSamplesAt44k / kDriftReferenceRate);
  if (!(samples >= 1.0)) {
    return 1;
  }
  return static_cast<int32>(std::min(samples, kLongestDriftInterval));
}

const char* const kParameterNames[kParameterCount] = {"Dynamics", "Decay"};
const char* const kParameterLabels[kParameterCount] = {"amount", "seconds"};
const char* const kCapabilities[] = {"receiveVstEvents", "receiveVstMidiEvent",
                                     "plugAsChannelInsert"};

// Parameter values are stored within 0..1; NaN and -0.0 become +0.0, so a
// hostile value can never make a release grow instead of fade.
float clampParameter(float value) {
  if (!(value > 0.0f)) {
    return 0.0f;
  }
  return value > 1.0f ? 1.0f : value;
}

bool isOwnParameter(int32 index) { return index >= 0 && index < kParameterCount; }

// Copies at most size-1 characters and always terminates.
void copyText(char* destination, const char* source, std::size_t size) {
  std::size_t n = 0;
  for (; n + 1 < size && source[n] != '\0'; ++n) {
    destination[n] = source[n];
  }
  destination[n] = '\0';
}

}  // namespace

CycleSynthEffect::CycleSynthEffect(audioMasterCallback audioMaster)
    : AudioEffectX(audioMaster, 1, kParameterCount),
      dynamics(kInitialDynamics),
      decayCoefficient(std::bit_cast<float>(0x3f7ff5bcU)),
      decaySeconds(kInitialDecaySeconds),
      lowFollower(0.0f),
      highFollower(0.0f),
      lowerThreshold(0.0f),
      upperThreshold(0.0f),
      triggered(false),
      samplesSinceTrigger(0),
      noteQueueCount(0),
      noteQueueReadPos(0),
      captureBuffer{},
      kernels_(&audioKernels(preferredInstructionSet())),
      driftInterval_(driftIntervalFor(kDriftReferenceRate)),
      captureSlots_{},
      cachedLength_{},
      lastUse_{},
      useClock_(0),
      releaseLevels_{},
      sounding_{},
      soundingCount_(0),
      renderJob_{} {
  for (Voice& voice : voices) {
    voice = Voice{0, 0x10000, 0, 0.0f, false};
  }
  setNumInputs(1);
  setNumOutputs(1);
  canMono(true);
  canProcessReplacing(true);
  setUniqueID(fourCharCode('M', 'r', 'v', 'l'));
  copyText(programName, "Default", sizeof programName);
  buildDefaultWavetable(defaultWavetable);
  std::memcpy(wavetable, defaultWavetable, sizeof wavetable);
  buildNoteFrequencies(noteFrequency);
  tableStepPerHz = kInitialTableStepPerHz;
}

CycleSynthEffect::~CycleSynthEffect() = default;

bool CycleSynthEffect::useInstructionSet(InstructionSet set) {
  if (!instructionSetSupported(set)) {
    return false;
  }
  kernels_ = &audioKernels(set);
  return true;
}

void CycleSynthEffect::setParameter(int32 index, float value) {
  const float v = clampParameter(value);
  if (index == kDynamics) {
    dynamics.store(v, std::memory_order_relaxed);
  } else if (index == kDecay) {
    const float seconds = kSecondsPerDecayValue * v;
    decaySeconds.store(seconds, std::memory_order_relaxed);
    decayCoefficient.store(decayCoefficientFor(seconds, tableStepPerHz), std::memory_order_relaxed);
  }
}

float CycleSynthEffect::getParameter(int32 index) {
  if (index == kDynamics) {
    return dynamics.load(std::memory_order_relaxed);
  }
  if (index == kDecay) {
    return decaySeconds.load(std::memory_order_relaxed) / kSecondsPerDecayValue;
  }
  return 0.0f;
}

void CycleSynthEffect::process(float** inputs, float** outputs, int32 sampleFrames) {
  if (cleanVoices_) {
    cleanVoices_->beginBlock(wavetable, sampleFrames);
  }
  if (captureMode_ == CaptureMode::pitch) {
    processPitchBlock(inputs, outputs, sampleFrames, false);
    return;
  }
  processBlock(inputs, outputs, sampleFrames, false);
}

void CycleSynthEffect::processReplacing(float** inputs, float** outputs, int32 sampleFrames) {
  if (cleanVoices_) {
    cleanVoices_->beginBlock(wavetable, sampleFrames);
  }
  if (captureMode_ == CaptureMode::pitch) {
    processPitchBlock(inputs, outputs, sampleFrames, true);
    return;
  }
  processBlock(inputs, outputs, sampleFrames, true);
}

void CycleSynthEffect::setCleanVoices(bool on) {
  if (!on) {
    cleanVoices_.reset();
  } else if (!cleanVoices_) {
    cleanVoices_ = std::make_unique<CleanVoices>(1024.0 / tableStepPerHz);
  }
}

void CycleSynthEffect::setProgramName(char* name) {
  copyText(programName, name, sizeof programName);
}

void CycleSynthEffect::getProgramName(char* name) {
  copyText(name, programName, kProgramNameShown + 1);
}

void CycleSynthEffect::getParameterLabel(int32 index, char* label) {
  if (isOwnParameter(index)) {
    std::strcpy(label, kParameterLabels[index]);
  }
}

void CycleSynthEffect::getParameterDisplay(int32 index, char* text) {
  if (index == kDynamics) {
    float2string(dynamics.load(std::memory_order_relaxed), text);
  } else if (index == kDecay) {
    float2string(decaySeconds.load(std::memory_order_relaxed), text);
  }
}

void CycleSynthEffect::getParameterName(int32 index, char* text) {
  if (isOwnParameter(index)) {
    std::strcpy(text, kParameterNames[index]);
  }
}

void CycleSynthEffect::setSampleRate(float rate) {
  AudioEffectX::setSampleRate(rate);
  // A rate that is not a positive number, or one so small that its table step
  // overflows a float, keeps the tuning of the last good one.
  if (!std::isfinite(rate) || !(rate > 0.0f)) {
    return;
  }
  const auto step = static_cast<float>(1024.0 / rate);
  if (!std::isfinite(step)) {
    return;
  }
  tableStepPerHz = step;
  driftInterval_ = driftIntervalFor(rate);
  if (pitch_) {
    pitch_->setSampleRate(rate);
  }
  if (cleanVoices_) {
    cleanVoices_->setSampleRate(rate);
  }
  // The release keeps its length in seconds: the coefficient is worked out
  // again for the new rate exactly as a Decay change would, so a host that
  // restores the parameters before it sets (or changes) the rate still gets
  // the release time the Decay display shows.
  // decaySeconds itself does not change, and Decay changes keep storing it
  // before the coefficient.
  const float seconds = decaySeconds.load(std::memory_order_relaxed);
  decayCoefficient.store(decayCoefficientFor(seconds, step), std::memory_order_relaxed);
}

void CycleSynthEffect::setSteadyDrift(bool steady) {
  steadyDrift_ = steady;
  samplesWithoutCycle_ = 0;
}

void CycleSynthEffect::setHold(bool hold) {
  hold_ = hold;
  samplesWithoutCycle_ = 0;
}

// 10^(dB / 20) = 0.001^(-dB / 60).
float gateLevelForDecibels(float decibels) {
  if (!(decibels > kGateOffDecibels)) {
    return 0.0f;
  }
  constexpr double kDecibelsPerThousandth = -60.0;
  return static_cast<float>(exactPow001(static_cast<double>(decibels) / kDecibelsPerThousandth));
}

void CycleSynthEffect::setGateLevel(float level) { gateLevel_ = level > 0.0f ? level : 0.0f; }

void CycleSynthEffect::allowPitchCapture() {
  if (!pitch_) {
    pitch_ = std::make_unique<PitchFollower>();
    pitch_->setSampleRate(getSampleRate());
  }
}

// Without the follower (allowPitchCapture not called) the capture stays at
// the peaks.
void CycleSynthEffect::setCaptureMode(CaptureMode mode) {
  captureMode_ = mode == CaptureMode::pitch && pitch_ ? CaptureMode::pitch : CaptureMode::peaks;
}

// Clamped to the range the front ends offer; NaN keeps the default.
void CycleSynthEffect::setFollowMilliseconds(float milliseconds) {
  if (!(milliseconds == milliseconds)) {
    milliseconds = kDefaultFollowMilliseconds;
  }
  followMilliseconds_ =
      std::clamp(milliseconds, kShortestFollowMilliseconds, kLongestFollowMilliseconds);
}

void CycleSynthEffect::suspend() {
  for (Voice& voice : voices) {
    voice.amplitude = 0.0f;
  }
  if (cleanVoices_) {
    cleanVoices_->silence();
  }
}

void CycleSynthEffect::resume() { wantEvents(1); }

bool CycleSynthEffect::getVendorString(char* text) {
  std::strcpy(text, "Vantrelmuskar");
  return true;
}

bool CycleSynthEffect::getProductString(char* text) {
  std::strcpy(text, "Morvel");
  return true;
}

int32 CycleSynthEffect::canDo(char* text) {
  for (const char* capability : kCapabilities) {
    if (std::strcmp(text, capability) == 0) {
      return 1;
    }
  }
  return -1;
}
