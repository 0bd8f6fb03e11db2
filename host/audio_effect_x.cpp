// SPDX-License-Identifier: ISC
#include "audio_effect_x.h"

// The array's size is fixed by kHostCanDoCount, so listing more strings than the count fails to
// compile, while listing fewer leaves the trailing entries as null pointers; keep the count and
// the list in step.
const char* const hostCanDos[kHostCanDoCount] = {
    "sendVstEvents",
    "sendVstMidiEvent",
    "sendVstTimeInfo",
    "receiveVstEvents",
    "receiveVstMidiEvent",
    "receiveVstTimeInfo",
    "reportConnectionChanges",
    "acceptIOChanges",
    "sizeWindow",
    "asyncProcessing",
    "offline",
    "supplyIdle",
    "supportShell",
};

// Nothing in this file reads this table: the default canDo answers 0 whatever text arrives, so an
// effect that wants to claim one of these capabilities has to override canDo.
const char* const plugCanDos[kPlugCanDoCount] = {
    "sendVstEvents",
    "sendVstMidiEvent",
    "sendVstTimeInfo",
    "receiveVstEvents",
    "receiveVstMidiEvent",
    "receiveVstTimeInfo",
    "offline",
    "plugAsChannelInsert",
    "plugAsSend",
    "mixDryWet",
    "noRealTime",
    "multipass",
    "metapass",
    "1in1out",
    "1in2out",
    "2in1out",
    "2in2out",
    "2in4out",
    "4in2out",
    "4in4out",
    "4in8out",
    "8in4out",
    "8in8out",
};

namespace {

// Answers to the host for the four kinds of operation result.
intptr asBool(bool result) { return result ? 1 : 0; }
// Used only for effKeysRequired, where the answer runs the other way: keysRequired returning false
// sends 1 to the host, and true sends 0.
intptr inverted(bool result) { return result ? 0 : 1; }
// The host receives the address as a number, so a null result becomes 0.
intptr asPointer(const void* result) { return reinterpret_cast<intptr>(result); }

// Opcodes of this layer whose ptr is a text buffer the effect writes or reads.
bool isTextOpcode(int32 opcode) {
  // Only these seven opcodes get the null check in dispatcher; handlers whose ptr is a structure,
  // such as getInputProperties or processEvents, receive ptr exactly as the host sent it, null
  // included.
  switch (opcode) {
  case effString2Parameter:
  case effGetProgramNameIndexed:
  case effGetEffectName:
  case effGetErrorText:
  case effGetVendorString:
  case effGetProductString:
  case effCanDo:
    return true;
  default:
    return false;
  }
}

}  // namespace

// All record setup happens in AudioEffect, whose trampolines reach this layer's dispatcher through
// the virtual call.
AudioEffectX::AudioEffectX(audioMasterCallback audioMaster, int32 numPrograms, int32 numParams)
    : AudioEffect(audioMaster, numPrograms, numParams) {}

AudioEffectX::~AudioEffectX() = default;

// Called on any host thread. A null text pointer handed to a text opcode is
// ignored and answers 0, so nothing is ever written through it.
intptr AudioEffectX::dispatcher(int32 opcode, int32 index, intptr value, void* ptr, float opt) {
  // The range test comes before the null check, so an opcode outside 25 to 58, for example 10, is
  // judged entirely by the base layer's own rules.
  if (opcode < effProcessEvents || opcode > effGetVstVersion) {
    return AudioEffect::dispatcher(opcode, index, value, ptr, opt);
  }
  if (isTextOpcode(opcode) && ptr == nullptr) {
    return 0;
  }
  char* text = static_cast<char*>(ptr);
  // Handlers that take an int32 get the low 32 bits, while value itself keeps its full width for
  // the zero tests, for vendorSpecific and for the pointer carried by effSetSpeakerArrangement.
  auto value32 = static_cast<int32>(value);
  switch (opcode) {
  case effProcessEvents:
    return processEvents(static_cast<VstEvents*>(ptr));
  case effCanBeAutomated:
    return asBool(canParameterBeAutomated(index));
  case effString2Parameter:
    return asBool(string2parameter(index, text));
  case effGetNumProgramCategories:
    return getNumCategories();
  case effGetProgramNameIndexed:
    // The host's value is the category and its index is the program index, matching the parameter
    // order of getProgramNameIndexed.
    return asBool(getProgramNameIndexed(value32, index, text));
  case effCopyProgram:
    return asBool(copyProgram(index));
  case effConnectInput:
    // The host always gets 1 back, whatever the override does with the connection state.
    inputConnected(index, value != 0);
    return 1;
  case effConnectOutput:
    outputConnected(index, value != 0);
    return 1;
  case effGetInputProperties:
    return asBool(getInputProperties(index, static_cast<VstPinProperties*>(ptr)));
  case effGetOutputProperties:
    return asBool(getOutputProperties(index, static_cast<VstPinProperties*>(ptr)));
  case effGetPlugCategory:
    return getPlugCategory();
  case effGetCurrentPosition:
    return reportCurrentPosition();
  case effGetDestinationBuffer:
    return asPointer(reportDestinationBuffer());
  case effOfflineNotify:
    return asBool(offlineNotify(static_cast<VstAudioFile*>(ptr), value32, index != 0));
  case effOfflinePrepare:
    return asBool(offlinePrepare(static_cast<VstOfflineTask*>(ptr), value32));
  case effOfflineRun:
    return asBool(offlineRun(static_cast<VstOfflineTask*>(ptr), value32));
  case effProcessVarIo:
    return asBool(processVariableIo(static_cast<VstVariableIo*>(ptr)));
  case effSetSpeakerArrangement:
    // Here value holds the address of the input arrangement, so it is cast from the full-width
    // value, never from value32.
    return asBool(setSpeakerArrangement(reinterpret_cast<VstSpeakerArrangement*>(value),
                                        static_cast<VstSpeakerArrangement*>(ptr)));
  case effSetBlockSizeAndSampleRate:
    // Answers 1 unconditionally; the default stores both numbers directly.
    setBlockSizeAndSampleRate(value32, opt);
    return 1;
  case effSetBypass:
    return asBool(setBypass(value != 0));
  case effGetEffectName:
    return asBool(getEffectName(text));
  case effGetErrorText:
    return asBool(getErrorText(text));
  case effGetVendorString:
    return asBool(getVendorString(text));
  case effGetProductString:
    return asBool(getProductString(text));
  case effGetVendorVersion:
    return getVendorVersion();
  case effVendorSpecific:
    return vendorSpecific(index, value, ptr, opt);
  case effCanDo:
    // The override's answer goes back unchanged, so any number it chooses reaches the host.
    return canDo(text);
  case effGetTailSize:
    return getGetTailSize();
  case effIdle:
    return fxIdle();
  case effGetIcon:
    return asPointer(getIcon());
  case effSetViewPosition:
    return asBool(setViewPosition(index, value32));
  case effGetParameterProperties:
    return asBool(getParameterProperties(index, static_cast<VstParameterProperties*>(ptr)));
  case effKeysRequired:
    // keysRequired true answers 0, false answers 1.
    return inverted(keysRequired());
  case effGetVstVersion:
    return getVstVersion();
  default:
    // An opcode inside 25 to 58 that has no case here answers 0 and is not passed down to
    // AudioEffect.
    return 0;
  }
}

// ---- Host requests. Each asks at most once and never on a null callback. ----

intptr AudioEffectX::askHost(int32 opcode, int32 index, intptr value, void* ptr, float opt) {
  // Each request passes this effect's record so the host can tell which effect is asking; because
  // a missing callback yields 0, callers that test for nonzero treat having no host as a failed or
  // empty answer.
  return audioMaster ? audioMaster(&cEffect, opcode, index, value, ptr, opt) : 0;
}

// Asks the host for MIDI (filter 1); called on the thread that switches the
// effect on.
void AudioEffectX::wantEvents(int32 filter) { askHost(audioMasterWantMidi, 0, filter); }

// The host's answer is read as an address; with no host the result is null, so callers must check
// before dereferencing.
VstTimeInfo* AudioEffectX::getTimeInfo(int32 filter) {
  return reinterpret_cast<VstTimeInfo*>(askHost(audioMasterGetTime, 0, filter));
}

// The position travels in value, and the answer is cut to 32 bits.
int32 AudioEffectX::tempoAt(int32 pos) {
  return static_cast<int32>(askHost(audioMasterTempoAt, 0, pos));
}

int32 AudioEffectX::getNumAutomatableParameters() {
  return static_cast<int32>(askHost(audioMasterGetNumAutomatableParameters));
}

int32 AudioEffectX::getParameterQuantization() {
  return static_cast<int32>(askHost(audioMasterGetParameterQuantization));
}

// Both tests look at the full-width answer before any narrowing.
bool AudioEffectX::ioChanged() { return askHost(audioMasterIOChanged) != 0; }
bool AudioEffectX::needIdle() { return askHost(audioMasterNeedIdle) != 0; }

// Width travels in index and height in value.
bool AudioEffectX::sizeWindow(int32 width, int32 height) {
  return askHost(audioMasterSizeWindow, width, height) != 0;
}

// The stored rate, read after the host has answered; the answer is not used.
float AudioEffectX::updateSampleRate() {
  askHost(audioMasterGetSampleRate);
  return sampleRate;
}

int32 AudioEffectX::updateBlockSize() {
  // Like updateSampleRate, this returns the stored block size read after the host has answered,
  // and the host's answer itself is discarded.
  askHost(audioMasterGetBlockSize);
  return blockSize;
}

int32 AudioEffectX::getInputLatency() {
  return static_cast<int32>(askHost(audioMasterGetInputLatency));
}

int32 AudioEffectX::getOutputLatency() {
  return static_cast<int32>(askHost(audioMasterGetOutputLatency));
}

// The pin number is not sent.
AEffect* AudioEffectX::getPreviousPlug(int32) {
  return reinterpret_cast<AEffect*>(askHost(audioMasterGetPreviousPlug));
}

// As with getPreviousPlug, the output pin number is not sent.
AEffect* AudioEffectX::getNextPlug(int32) {
  return reinterpret_cast<AEffect*>(askHost(audioMasterGetNextPlug));
}

int32 AudioEffectX::willProcessReplacing() {
  return static_cast<int32>(askHost(audioMasterWillReplaceOrAccumulate));
}

int32 AudioEffectX::getCurrentProcessLevel() {
  return static_cast<int32>(askHost(audioMasterGetCurrentProcessLevel));
}

int32 AudioEffectX::getAutomationState() {
  return static_cast<int32>(askHost(audioMasterGetAutomationState));
}

// readSource travels as 1 or 0 in index, the option in value and the task in ptr.
bool AudioEffectX::offlineRead(VstOfflineTask* offline, VstOfflineOption option, bool readSource) {
  return askHost(audioMasterOfflineRead, readSource ? 1 : 0, option, offline) != 0;
}

bool AudioEffectX::offlineWrite(VstOfflineTask* offline, VstOfflineOption option) {
  return askHost(audioMasterOfflineWrite, 0, option, offline) != 0;
}

// The count of new files goes in index and the total count in value.
bool AudioEffectX::offlineStart(VstAudioFile* files, int32 numAudioFiles, int32 numNewAudioFiles) {
  return askHost(audioMasterOfflineStart, numNewAudioFiles, numAudioFiles, files) != 0;
}

int32 AudioEffectX::offlineGetCurrentPass() {
  // Any nonzero answer collapses to 1; a host answer of 3, for example, gives 1.
  return askHost(audioMasterOfflineGetCurrentPass) != 0 ? 1 : 0;
}

int32 AudioEffectX::offlineGetCurrentMetaPass() {
  return askHost(audioMasterOfflineGetCurrentMetaPass) != 0 ? 1 : 0;
}

void AudioEffectX::setOutputSamplerate(float rate) {
  // The rate is the only argument and rides in opt.
  askHost(audioMasterSetOutputSampleRate, 0, 0, nullptr, rate);
}

bool AudioEffectX::getSpeakerArrangement(VstSpeakerArrangement* pluginInput,
                                         VstSpeakerArrangement* pluginOutput) {
  // The input arrangement's address goes in value and the output's in ptr, the same layout the
  // dispatcher unpacks for effSetSpeakerArrangement.
  return askHost(audioMasterGetSpeakerArrangement, 0, reinterpret_cast<intptr>(pluginInput),
                 pluginOutput) != 0;
}

bool AudioEffectX::getHostVendorString(char* text) {
  return askHost(audioMasterGetVendorString, 0, 0, text) != 0;
}

bool AudioEffectX::getHostProductString(char* text) {
  return askHost(audioMasterGetProductString, 0, 0, text) != 0;
}

int32 AudioEffectX::getHostVendorVersion() {
  return static_cast<int32>(askHost(audioMasterGetVendorVersion));
}

intptr AudioEffectX::hostVendorSpecific(int32 lArg1, intptr lArg2, void* ptrArg, float floatArg) {
  return askHost(audioMasterVendorSpecific, lArg1, lArg2, ptrArg, floatArg);
}

int32 AudioEffectX::canHostDo(char* text) {
  // Collapses the host's answer to 0 or 1.
  return askHost(audioMasterCanDo, 0, 0, text) != 0 ? 1 : 0;
}

int32 AudioEffectX::getHostLanguage() {
  return static_cast<int32>(askHost(audioMasterGetLanguage));
}

void* AudioEffectX::openWindow(VstWindow* window) {
  // The host's answer comes back as an opaque pointer, null when there is no host.
  return reinterpret_cast<void*>(askHost(audioMasterOpenWindow, 0, 0, window));
}

bool AudioEffectX::closeWindow(VstWindow* window) {
  return askHost(audioMasterCloseWindow, 0, 0, window) != 0;
}

void* AudioEffectX::getDirectory() {
  return reinterpret_cast<void*>(askHost(audioMasterGetDirectory));
}

bool AudioEffectX::updateDisplay() { return askHost(audioMasterUpdateDisplay) != 0; }

bool AudioEffectX::sendVstEventsToHost(VstEvents* events) {
  // Unlike the other requests, this one compares with 1 rather than with zero, so an answer of 2
  // gives false.
  return askHost(audioMasterProcessEvents, 0, 0, events) == 1;
}

// ---- Flag setters for bits 8 to 11. ----

void AudioEffectX::wantAsyncOperation(bool state) { setFlag(effFlagsExtIsAsync, state); }
// Each setter hands exactly one bit to setFlag, so the remaining flag bits keep their values.
void AudioEffectX::hasExternalBuffer(bool state) { setFlag(effFlagsExtHasBuffer, state); }
void AudioEffectX::isSynth(bool state) { setFlag(effFlagsIsSynth, state); }
void AudioEffectX::noTail(bool state) { setFlag(effFlagsNoSoundInStop, state); }

// ---- Plug-in answers with their neutral defaults. ----

int32 AudioEffectX::processEvents(VstEvents*) { return 0; }
// By default every index, including one beyond numParams, counts as automatable, so the host gets
// 1.
bool AudioEffectX::canParameterBeAutomated(int32) { return true; }
bool AudioEffectX::string2parameter(int32, char*) { return false; }
float AudioEffectX::getChannelParameter(int32, int32) { return 0.0f; }
// One category by default, returned to the host as is.
int32 AudioEffectX::getNumCategories() { return 1; }
bool AudioEffectX::getProgramNameIndexed(int32, int32, char*) { return false; }
bool AudioEffectX::copyProgram(int32) { return false; }
void AudioEffectX::inputConnected(int32, bool) {}
void AudioEffectX::outputConnected(int32, bool) {}
bool AudioEffectX::getInputProperties(int32, VstPinProperties*) { return false; }
bool AudioEffectX::getOutputProperties(int32, VstPinProperties*) { return false; }

VstPlugCategory AudioEffectX::getPlugCategory() {
  // The category follows the synth flag at the moment of the call: after isSynth(true) this
  // answers kPlugCategSynth, and after isSynth(false) it answers kPlugCategUnknown.
  return (cEffect.flags & effFlagsIsSynth) != 0 ? kPlugCategSynth : kPlugCategUnknown;
}

int32 AudioEffectX::reportCurrentPosition() { return 0; }
// A null buffer reaches the host as 0 through asPointer.
float* AudioEffectX::reportDestinationBuffer() { return nullptr; }
bool AudioEffectX::offlineNotify(VstAudioFile*, int32, bool) { return false; }
bool AudioEffectX::offlinePrepare(VstOfflineTask*, int32) { return false; }
bool AudioEffectX::offlineRun(VstOfflineTask*, int32) { return false; }
int32 AudioEffectX::offlineGetNumPasses() { return 0; }
int32 AudioEffectX::offlineGetNumMetaPasses() { return 0; }
bool AudioEffectX::processVariableIo(VstVariableIo*) { return false; }
bool AudioEffectX::setSpeakerArrangement(VstSpeakerArrangement*, VstSpeakerArrangement*) {
  return false;
}

// Stores both without running setBlockSize or setSampleRate.
void AudioEffectX::setBlockSizeAndSampleRate(int32 size, float rate) {
  // An effect that derives state inside setBlockSize or setSampleRate must override this as well,
  // because this path bypasses both of those.
  blockSize = size;
  sampleRate = rate;
}

bool AudioEffectX::setBypass(bool) { return false; }
bool AudioEffectX::getEffectName(char*) { return false; }
bool AudioEffectX::getErrorText(char*) { return false; }
bool AudioEffectX::getVendorString(char*) { return false; }
bool AudioEffectX::getProductString(char*) { return false; }
int32 AudioEffectX::getVendorVersion() { return 0; }
intptr AudioEffectX::vendorSpecific(int32, intptr, void*, float) { return 0; }
int32 AudioEffectX::canDo(char*) { return 0; }
void* AudioEffectX::getIcon() { return nullptr; }
bool AudioEffectX::setViewPosition(int32, int32) { return false; }
// A tail size of 0 by default.
int32 AudioEffectX::getGetTailSize() { return 0; }
int32 AudioEffectX::fxIdle() { return 0; }
bool AudioEffectX::getParameterProperties(int32, VstParameterProperties*) { return false; }
bool AudioEffectX::keysRequired() { return false; }
// Returned directly as the answer to effGetVstVersion.
int32 AudioEffectX::getVstVersion() { return 2; }
