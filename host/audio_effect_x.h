// SPDX-License-Identifier: ISC
// AudioEffectX: the second layer of the framework. It serves dispatcher
// opcodes 25 to 58, offers every request an effect can make of its host, sets
// the flag bits 8 to 11 and carries the two capability vocabularies.
#pragma once

#include "audio_effect.h"

// What a plug-in may ask a host about, and what a host may ask a plug-in.
constexpr int kHostCanDoCount = 13;
constexpr int kPlugCanDoCount = 23;
extern const char* const hostCanDos[kHostCanDoCount];
extern const char* const plugCanDos[kPlugCanDoCount];

class AudioEffectX : public AudioEffect {
public:
  AudioEffectX(audioMasterCallback audioMaster, int32 numPrograms, int32 numParams);
  ~AudioEffectX() override;

  // Serves 25 to 58 and hands every other opcode to AudioEffect's dispatcher.
  intptr dispatcher(int32 opcode, int32 index, intptr value, void* ptr, float opt) override;

  // The operations this layer adds, in the order of the virtual table.
  virtual void wantEvents(int32 filter = 1);
  virtual VstTimeInfo* getTimeInfo(int32 filter);
  virtual int32 tempoAt(int32 pos);
  virtual int32 processEvents(VstEvents* events);
  virtual int32 getNumAutomatableParameters();
  virtual int32 getParameterQuantization();
  virtual bool canParameterBeAutomated(int32 index);
  virtual bool string2parameter(int32 index, char* text);
  virtual float getChannelParameter(int32 channel, int32 index);
  virtual int32 getNumCategories();
  virtual bool getProgramNameIndexed(int32 category, int32 index, char* text);
  virtual bool copyProgram(int32 destination);
  virtual bool ioChanged();
  virtual bool needIdle();
  virtual bool sizeWindow(int32 width, int32 height);
  virtual float updateSampleRate();
  virtual int32 updateBlockSize();
  virtual int32 getInputLatency();
  virtual int32 getOutputLatency();
  virtual AEffect* getPreviousPlug(int32 input);
  virtual AEffect* getNextPlug(int32 output);
  virtual void inputConnected(int32 index, bool state);
  virtual void outputConnected(int32 index, bool state);
  virtual bool getInputProperties(int32 index, VstPinProperties* properties);
  virtual bool getOutputProperties(int32 index, VstPinProperties* properties);
  virtual VstPlugCategory getPlugCategory();
  virtual int32 willProcessReplacing();
  virtual int32 getCurrentProcessLevel();
  virtual int32 getAutomationState();
  virtual void wantAsyncOperation(bool state = true);
  virtual void hasExternalBuffer(bool state = true);
  virtual int32 reportCurrentPosition();
  virtual float* reportDestinationBuffer();
  virtual bool offlineRead(VstOfflineTask* offline, VstOfflineOption option,
                           bool readSource = true);
  virtual bool offlineWrite(VstOfflineTask* offline, VstOfflineOption option);
  virtual bool offlineStart(VstAudioFile* ptr, int32 numAudioFiles, int32 numNewAudioFiles);
  virtual int32 offlineGetCurrentPass();
  virtual int32 offlineGetCurrentMetaPass();
  virtual bool offlineNotify(VstAudioFile* ptr, int32 numAudioFiles, bool start);
  virtual bool offlinePrepare(VstOfflineTask* offline, int32 count);
  virtual bool offlineRun(VstOfflineTask* offline, int32 count);
  virtual int32 offlineGetNumPasses();
  virtual int32 offlineGetNumMetaPasses();
  virtual void setOutputSamplerate(float sampleRate);
  virtual bool getSpeakerArrangement(VstSpeakerArrangement* pluginInput,
                                     VstSpeakerArrangement* pluginOutput);
  virtual bool getHostVendorString(char* text);
  virtual bool getHostProductString(char* text);
  virtual int32 getHostVendorVersion();
  virtual intptr hostVendorSpecific(int32 lArg1, intptr lArg2, void* ptrArg, float floatArg);
  virtual int32 canHostDo(char* text);
  virtual void isSynth(bool state = true);
  virtual void noTail(bool state = true);
  virtual int32 getHostLanguage();
  virtual void* openWindow(VstWindow* window);
  virtual bool closeWindow(VstWindow* window);
  virtual void* getDirectory();
  virtual bool updateDisplay();
  virtual bool processVariableIo(VstVariableIo* varIo);
  virtual bool setSpeakerArrangement(VstSpeakerArrangement* pluginInput,
                                     VstSpeakerArrangement* pluginOutput);
  virtual void setBlockSizeAndSampleRate(int32 blockSize, float sampleRate);
  virtual bool setBypass(bool onOff);
  virtual bool getEffectName(char* name);
  virtual bool getErrorText(char* text);
  virtual bool getVendorString(char* text);
  virtual bool getProductString(char* text);
  virtual int32 getVendorVersion();
  virtual intptr vendorSpecific(int32 lArg1, intptr lArg2, void* ptrArg, float floatArg);
  virtual int32 canDo(char* text);
  virtual void* getIcon();
  virtual bool setViewPosition(int32 x, int32 y);
  virtual int32 getGetTailSize();
  virtual int32 fxIdle();
  virtual bool getParameterProperties(int32 index, VstParameterProperties* p);
  virtual bool keysRequired();
  virtual int32 getVstVersion();

  // Hands events to the host; true only when the host answers exactly 1.
  bool sendVstEventsToHost(VstEvents* events);

private:
  // One call of the host callback with this effect's record and the host's
  // answer; 0, without a call, when there is no callback.
  intptr askHost(int32 opcode, int32 index = 0, intptr value = 0, void* ptr = nullptr,
                 float opt = 0.0f);
};
