// SPDX-License-Identifier: ISC
#include "audio_effect.h"

#include <cstring>

#include "truncate.h"

namespace {

// The record's entry functions. Each follows the record back to its effect and
// calls the virtual operation of the same name; none validates anything.

AudioEffect* effectOf(AEffect* e) { return static_cast<AudioEffect*>(e->object); }

// Called on any host thread. Closing runs the effect's close, then destroys
// the object (and with it the record) and answers 1.
intptr dispatcherTrampoline(AEffect* e, int32 opcode, int32 index, intptr value, void* ptr,
                            float opt) {
  AudioEffect* effect = effectOf(e);
  if (opcode == effClose) {
    effect->dispatcher(opcode, index, value, ptr, opt);
    delete effect;
    return 1;
  }
  return effect->dispatcher(opcode, index, value, ptr, opt);
}

void processTrampoline(AEffect* e, float** inputs, float** outputs, int32 sampleFrames) {
  effectOf(e)->process(inputs, outputs, sampleFrames);
}

void processReplacingTrampoline(AEffect* e, float** inputs, float** outputs, int32 sampleFrames) {
  effectOf(e)->processReplacing(inputs, outputs, sampleFrames);
}

void setParameterTrampoline(AEffect* e, int32 index, float value) {
  effectOf(e)->setParameter(index, value);
}

float getParameterTrampoline(AEffect* e, int32 index) { return effectOf(e)->getParameter(index); }

// Opcodes whose ptr is a text buffer that the effect writes or reads.
bool isTextOpcode(int32 opcode) { return opcode >= effSetProgramName && opcode <= effGetParamName; }

constexpr float kVuScale = 32767.0f;

}  // namespace

AudioEffect::AudioEffect(audioMasterCallback audioMaster, int32 numPrograms, int32 numParams)
    : sampleRate(44100.0f),
      audioMaster(audioMaster),
      numPrograms(numPrograms),
      curProgram(0),
      blockSize(1024),
      cEffect() {
  std::memset(&cEffect, 0, sizeof cEffect);
  cEffect.magic = kEffectMagic;
  cEffect.dispatcher = dispatcherTrampoline;
  cEffect.process = processTrampoline;
  cEffect.setParameter = setParameterTrampoline;
  cEffect.getParameter = getParameterTrampoline;
  cEffect.numPrograms = numPrograms;
  cEffect.numParams = numParams;
  cEffect.numInputs = 1;
  cEffect.numOutputs = 2;
  cEffect.ioRatio = 1.0f;
  cEffect.object = this;
  cEffect.uniqueID = kNoEffectId;
  cEffect.version = 1;
  cEffect.processReplacing = processReplacingTrampoline;
}

AudioEffect::~AudioEffect() = default;

void AudioEffect::setParameter(int32, float) {}
float AudioEffect::getParameter(int32) { return 0.0f; }

// Sets the parameter, then tells the host that the user changed it.
void AudioEffect::setParameterAutomated(int32 index, float value) {
  setParameter(index, value);
  if (audioMaster) {
    audioMaster(&cEffect, audioMasterAutomate, index, 0, nullptr, value);
  }
}

void AudioEffect::processReplacing(float**, float**, int32) {}

// Serves opcodes 0 to 24; every other opcode answers 0. A null text pointer
// handed to a text opcode is ignored, so nothing is ever written through it.
intptr AudioEffect::dispatcher(int32 opcode, int32 index, intptr value, void* ptr, float opt) {
  if (isTextOpcode(opcode) && ptr == nullptr) {
    return 0;
  }
  char* text = static_cast<char*>(ptr);
  switch (opcode) {
  case effOpen:
    open();
    return 0;
  case effClose:
    close();
    return 0;
  case effSetProgram: {
    // The program number is a 32-bit quantity: the check and the store see
    // the same number, whatever a 64-bit host leaves in the upper half.
    const auto program = static_cast<int32>(value);
    if (program < numPrograms) {
      setProgram(program);
    }
    return 0;
  }
  case effGetProgram:
    return getProgram();
  case effSetProgramName:
    setProgramName(text);
    return 0;
  case effGetProgramName:
    getProgramName(text);
    return 0;
  case effGetParamLabel:
    getParameterLabel(index, text);
    return 0;
  case effGetParamDisplay:
    getParameterDisplay(index, text);
    return 0;
  case effGetParamName:
    getParameterName(index, text);
    return 0;
  case effGetVu:
    return truncateToInt32(static_cast<double>(getVu()) * static_cast<double>(kVuScale));
  case effSetSampleRate:
    setSampleRate(opt);
    return 0;
  case effSetBlockSize:
    setBlockSize(static_cast<int32>(value));
    return 0;
  case effMainsChanged:
    if (value == 0) {
      suspend();
    } else {
      resume();
    }
    return 0;
  case effIdentify:
    return kEffectIdentify;
  case effGetChunk:
    return getChunk(static_cast<void**>(ptr), index != 0);
  case effSetChunk:
    return setChunk(ptr, static_cast<int32>(value), index != 0);
  default:  // the editor opcodes 13 to 21, and everything unknown
    return 0;
  }
}

void AudioEffect::open() {}
void AudioEffect::close() {}
int32 AudioEffect::getProgram() { return curProgram; }
void AudioEffect::setProgram(int32 program) { curProgram = program; }
void AudioEffect::setProgramName(char* name) { name[0] = 0; }
void AudioEffect::getProgramName(char* name) { name[0] = 0; }
void AudioEffect::getParameterLabel(int32, char* label) { label[0] = 0; }
void AudioEffect::getParameterDisplay(int32, char* text) { text[0] = 0; }
void AudioEffect::getParameterName(int32, char* text) { text[0] = 0; }
float AudioEffect::getVu() { return 0.0f; }
int32 AudioEffect::getChunk(void**, bool) { return 0; }
int32 AudioEffect::setChunk(void*, int32, bool) { return 0; }
void AudioEffect::setSampleRate(float rate) { sampleRate = rate; }
void AudioEffect::setBlockSize(int32 size) { blockSize = size; }
void AudioEffect::suspend() {}
void AudioEffect::resume() {}

void AudioEffect::setUniqueID(int32 id) { cEffect.uniqueID = id; }
void AudioEffect::setNumInputs(int32 inputs) { cEffect.numInputs = inputs; }
void AudioEffect::setNumOutputs(int32 outputs) { cEffect.numOutputs = outputs; }

void AudioEffect::setFlag(int32 bit, bool state) {
  if (state) {
    cEffect.flags |= bit;
  } else {
    cEffect.flags &= ~bit;
  }
}

void AudioEffect::hasVu(bool state) { setFlag(effFlagsHasVu, state); }
void AudioEffect::hasClip(bool state) { setFlag(effFlagsHasClip, state); }
void AudioEffect::canMono(bool state) { setFlag(effFlagsCanMono, state); }
void AudioEffect::canProcessReplacing(bool state) { setFlag(effFlagsCanReplacing, state); }
void AudioEffect::programsAreChunks(bool state) { setFlag(effFlagsProgramChunks, state); }

void AudioEffect::setRealtimeQualities(int32 qualities) { cEffect.realQualities = qualities; }
void AudioEffect::setOfflineQualities(int32 qualities) { cEffect.offQualities = qualities; }
void AudioEffect::setInitialDelay(int32 delay) { cEffect.initialDelay = delay; }

float AudioEffect::getSampleRate() { return sampleRate; }
int32 AudioEffect::getBlockSize() { return blockSize; }

// The host's version; a silent host (answer 0, or none at all) counts as 1.
// Like every test of a host answer for zero, this one looks at the full
// width of the answer; only the number handed back is cut to 32 bits.
int32 AudioEffect::getMasterVersion() {
  if (!audioMaster) {
    return 1;
  }
  const intptr version = audioMaster(&cEffect, audioMasterVersion, 0, 0, nullptr, 0);
  return version == 0 ? 1 : static_cast<int32>(version);
}

int32 AudioEffect::getCurrentUniqueId() {
  if (!audioMaster) {
    return 0;
  }
  return static_cast<int32>(audioMaster(&cEffect, audioMasterCurrentId, 0, 0, nullptr, 0));
}

void AudioEffect::masterIdle() {
  if (audioMaster) {
    audioMaster(&cEffect, audioMasterIdle, 0, 0, nullptr, 0);
  }
}

// A pin counts as connected when the host answers 0 or when there is no host.
bool AudioEffect::isInputConnected(int32 input) {
  if (!audioMaster) {
    return true;
  }
  return audioMaster(&cEffect, audioMasterPinConnected, input, 0, nullptr, 0) == 0;
}

bool AudioEffect::isOutputConnected(int32 output) {
  if (!audioMaster) {
    return true;
  }
  return audioMaster(&cEffect, audioMasterPinConnected, output, 1, nullptr, 0) == 0;
}
