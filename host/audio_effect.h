// SPDX-License-Identifier: ISC
// AudioEffect: the base of every effect. It embeds the record the host sees,
// routes the first 25 dispatcher opcodes to virtual operations with neutral
// defaults, asks the host the five basic questions and turns numbers into the
// short texts a host shows for a parameter.
#pragma once

#include "aeffect.h"

class AudioEffect {
public:
  // Fills the record with its defaults; sends nothing to the host.
  AudioEffect(audioMasterCallback audioMaster, int32 numPrograms, int32 numParams);
  virtual ~AudioEffect();

  AudioEffect(const AudioEffect&) = delete;
  AudioEffect& operator=(const AudioEffect&) = delete;

  // The record the host receives from the entry point.
  AEffect* getAeffect() { return &cEffect; }

  // The virtual operations, in the order of the virtual table.
  virtual void setParameter(int32 index, float value);
  virtual float getParameter(int32 index);
  virtual void setParameterAutomated(int32 index, float value);
  virtual void process(float** inputs, float** outputs, int32 sampleFrames) = 0;
  virtual void processReplacing(float** inputs, float** outputs, int32 sampleFrames);
  virtual intptr dispatcher(int32 opcode, int32 index, intptr value, void* ptr, float opt);
  virtual void open();
  virtual void close();
  virtual int32 getProgram();
  virtual void setProgram(int32 program);
  virtual void setProgramName(char* name);
  virtual void getProgramName(char* name);
  virtual void getParameterLabel(int32 index, char* label);
  virtual void getParameterDisplay(int32 index, char* text);
  virtual void getParameterName(int32 index, char* text);
  virtual float getVu();
  virtual int32 getChunk(void** data, bool isPreset);
  virtual int32 setChunk(void* data, int32 byteSize, bool isPreset);
  virtual void setSampleRate(float sampleRate);
  virtual void setBlockSize(int32 blockSize);
  virtual void suspend();
  virtual void resume();
  virtual void setUniqueID(int32 id);
  virtual void setNumInputs(int32 inputs);
  virtual void setNumOutputs(int32 outputs);
  virtual void hasVu(bool state);
  virtual void hasClip(bool state);
  virtual void canMono(bool state);
  virtual void canProcessReplacing(bool state);
  virtual void programsAreChunks(bool state);
  virtual void setRealtimeQualities(int32 qualities);
  virtual void setOfflineQualities(int32 qualities);
  virtual void setInitialDelay(int32 delay);
  virtual float getSampleRate();
  virtual int32 getBlockSize();
  virtual int32 getMasterVersion();
  virtual int32 getCurrentUniqueId();
  virtual void masterIdle();
  virtual bool isInputConnected(int32 input);
  virtual bool isOutputConnected(int32 output);
  virtual void dB2string(float value, char* text);
  virtual void Hz2string(float samples, char* text);
  virtual void ms2string(float samples, char* text);
  virtual void float2string(float value, char* text);
  virtual void long2string(int32 value, char* text);

protected:
  // Sets or clears one bit of the record's flags.
  void setFlag(int32 bit, bool state);

  float sampleRate;
  audioMasterCallback audioMaster;
  int32 numPrograms;
  int32 curProgram;
  int32 blockSize;
  AEffect cEffect;
};
