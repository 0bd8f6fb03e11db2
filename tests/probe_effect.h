// SPDX-License-Identifier: ISC
// An effect that records which virtual operation the framework called, with
// which arguments, and answers what the test sets. It overrides every
// operation that a dispatcher opcode or an entry function reaches.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/audio_effect_x.h"

// Every override appends a "name(args)" entry to `log` and returns one of the public answer
// fields. The setProgram, setSampleRate, setBlockSize and setBlockSizeAndSampleRate overrides also
// forward to AudioEffectX, so the protected fields read back through the accessors show the base
// class's handling.
class ProbeEffect : public AudioEffectX {
public:
  // Defaults allow constructing without a host callback, with one program and two parameters.
  explicit ProbeEffect(audioMasterCallback master = nullptr, int32 programs = 1, int32 params = 2)
      : AudioEffectX(master, programs, params) {}

  // The destructor writes to destroyedLog, not `log`, because `log` is destroyed along with the
  // object; this lets a test check that destruction happened and in what order relative to close.
  ~ProbeEffect() override {
    if (destroyedLog) {
      destroyedLog->push_back("destructor");
    }
  }

  // What the overrides answer.
  bool boolAnswer = true;
  // One answer field serves every override of a given return type, so a test sets it before the
  // call whose result it checks.
  int32 longAnswer = 0;
  // wideAnswer is returned only by vendorSpecific.
  intptr wideAnswer = 0;
  float floatAnswer = 0.0f;
  void* pointerAnswer = nullptr;

  // Entries read like "inputConnected(2,true)" or "open()", in call order.
  std::vector<std::string> log;
  // The probe does not own destroyedLog, and when it is null the probe skips those records.
  std::vector<std::string>* destroyedLog = nullptr;  // outlives the object

  // Answers an empty string when nothing has been called yet.
  std::string last() const { return log.empty() ? std::string() : log.back(); }

  // Exposes the protected fields to the tests.
  float sampleRateField() const { return sampleRate; }
  int32 blockSizeField() const { return blockSize; }
  int32 curProgramField() const { return curProgram; }

  // Base defaults, reached by name through the probe.
  using AudioEffect::getParameterDisplay;

  // The value is logged and not stored, so getParameter still answers floatAnswer for every index.
  void setParameter(int32 index, float value) override { note("setParameter", index, value); }
  float getParameter(int32 index) override {
    note("getParameter", index);
    return floatAnswer;
  }
  // Only the frame count is logged; the buffers are left untouched.
  void process(float**, float**, int32 frames) override { note("process", frames); }
  void processReplacing(float**, float**, int32 frames) override {
    note("processReplacing", frames);
  }
  void open() override { note("open"); }
  // close is recorded in both logs, so destroyedLog can show whether close ran before the
  // destructor.
  void close() override {
    note("close");
    if (destroyedLog) {
      destroyedLog->push_back("close");
    }
  }
  int32 getProgram() override {
    note("getProgram");
    return longAnswer;
  }
  // Logged first, then passed to the base class, so curProgramField reflects the base's handling
  // of the program number.
  void setProgram(int32 program) override {
    note("setProgram", program);
    AudioEffectX::setProgram(program);
  }
  void setProgramName(char* name) override { note("setProgramName", name); }
  void getProgramName(char* name) override { note("getProgramName", name); }
  void getParameterLabel(int32 i, char* t) override { note("getParameterLabel", i, t); }
  void getParameterDisplay(int32 i, char* t) override { note("getParameterDisplay", i, t); }
  void getParameterName(int32 i, char* t) override { note("getParameterName", i, t); }
  float getVu() override {
    note("getVu");
    return floatAnswer;
  }
  int32 getChunk(void** data, bool preset) override {
    note("getChunk", data, preset);
    return longAnswer;
  }
  int32 setChunk(void* data, int32 size, bool preset) override {
    note("setChunk", data, size, preset);
    return longAnswer;
  }
  // Forwarded so that sampleRateField shows what the base stored.
  void setSampleRate(float rate) override {
    note("setSampleRate", rate);
    AudioEffectX::setSampleRate(rate);
  }
  void setBlockSize(int32 size) override {
    note("setBlockSize", size);
    AudioEffectX::setBlockSize(size);
  }
  void suspend() override { note("suspend"); }
  void resume() override { note("resume"); }

  int32 processEvents(VstEvents* events) override {
    note("processEvents", events);
    return longAnswer;
  }
  bool canParameterBeAutomated(int32 index) override {
    note("canParameterBeAutomated", index);
    return boolAnswer;
  }
  bool string2parameter(int32 index, char* text) override {
    note("string2parameter", index, text);
    return boolAnswer;
  }
  int32 getNumCategories() override {
    note("getNumCategories");
    return longAnswer;
  }
  bool getProgramNameIndexed(int32 category, int32 index, char* text) override {
    note("getProgramNameIndexed", category, index, text);
    return boolAnswer;
  }
  bool copyProgram(int32 destination) override {
    note("copyProgram", destination);
    return boolAnswer;
  }
  void inputConnected(int32 index, bool state) override { note("inputConnected", index, state); }
  void outputConnected(int32 index, bool state) override { note("outputConnected", index, state); }
  bool getInputProperties(int32 index, VstPinProperties* p) override {
    note("getInputProperties", index, p);
    return boolAnswer;
  }
  bool getOutputProperties(int32 index, VstPinProperties* p) override {
    note("getOutputProperties", index, p);
    return boolAnswer;
  }
  VstPlugCategory getPlugCategory() override {
    note("getPlugCategory");
    // longAnswer is cast to the enum, so a test picks a category by its number.
    return static_cast<VstPlugCategory>(longAnswer);
  }
  int32 reportCurrentPosition() override {
    note("reportCurrentPosition");
    return longAnswer;
  }
  float* reportDestinationBuffer() override {
    note("reportDestinationBuffer");
    // pointerAnswer is reinterpreted as a float buffer here and returned as-is by getIcon.
    return static_cast<float*>(pointerAnswer);
  }
  bool offlineNotify(VstAudioFile* p, int32 n, bool start) override {
    note("offlineNotify", p, n, start);
    return boolAnswer;
  }
  bool offlinePrepare(VstOfflineTask* p, int32 n) override {
    note("offlinePrepare", p, n);
    return boolAnswer;
  }
  bool offlineRun(VstOfflineTask* p, int32 n) override {
    note("offlineRun", p, n);
    return boolAnswer;
  }
  bool processVariableIo(VstVariableIo* p) override {
    note("processVariableIo", p);
    return boolAnswer;
  }
  bool setSpeakerArrangement(VstSpeakerArrangement* in, VstSpeakerArrangement* out) override {
    note("setSpeakerArrangement", in, out);
    return boolAnswer;
  }
  void setBlockSizeAndSampleRate(int32 size, float rate) override {
    note("setBlockSizeAndSampleRate", size, rate);
    AudioEffectX::setBlockSizeAndSampleRate(size, rate);
  }
  bool setBypass(bool on) override {
    note("setBypass", on);
    return boolAnswer;
  }
  bool getEffectName(char* t) override {
    note("getEffectName", t);
    return boolAnswer;
  }
  bool getErrorText(char* t) override {
    note("getErrorText", t);
    return boolAnswer;
  }
  bool getVendorString(char* t) override {
    note("getVendorString", t);
    return boolAnswer;
  }
  bool getProductString(char* t) override {
    note("getProductString", t);
    return boolAnswer;
  }
  int32 getVendorVersion() override {
    note("getVendorVersion");
    return longAnswer;
  }
  intptr vendorSpecific(int32 a, intptr b, void* p, float f) override {
    note("vendorSpecific", a, b, p, f);
    return wideAnswer;
  }
  int32 canDo(char* t) override {
    note("canDo", t);
    return longAnswer;
  }
  void* getIcon() override {
    note("getIcon");
    return pointerAnswer;
  }
  bool setViewPosition(int32 x, int32 y) override {
    note("setViewPosition", x, y);
    return boolAnswer;
  }
  int32 getGetTailSize() override {
    note("getGetTailSize");
    return longAnswer;
  }
  int32 fxIdle() override {
    note("fxIdle");
    return longAnswer;
  }
  bool getParameterProperties(int32 index, VstParameterProperties* p) override {
    note("getParameterProperties", index, p);
    return boolAnswer;
  }
  bool keysRequired() override {
    note("keysRequired");
    return boolAnswer;
  }
  int32 getVstVersion() override {
    note("getVstVersion");
    return longAnswer;
  }

private:
  static std::string text(int32 v) { return std::to_string(v); }
  static std::string text(long long v) { return std::to_string(v); }
  static std::string text(bool v) { return v ? "true" : "false"; }
  // Floats print with %g, so 0.5 logs as "0.5".
  static std::string text(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
  }
  // A null pointer logs as "null" rather than the platform's %p form. Non-null pointers, char
  // strings included, log as addresses and not as their contents.
  static std::string text(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return p ? std::string(buf) : std::string("null");
  }

  template <typename... Args>
  void note(const char* name, Args... args) {
    std::string entry = std::string(name) + "(";
    bool first = true;
    ((entry += (first ? "" : ","), entry += text(widen(args)), first = false), ...);
    log.push_back(entry + ")");
  }

  template <typename T>
  static auto widen(T v) {
    // intptr becomes long long only where it is a distinct type from int32; otherwise it already
    // matches the int32 overload.
    if constexpr (std::is_same_v<T, intptr> && !std::is_same_v<intptr, int32>) {
      return static_cast<long long>(v);
    } else if constexpr (std::is_pointer_v<T>) {
      return static_cast<const void*>(v);
    } else {
      return v;
    }
  }
};
