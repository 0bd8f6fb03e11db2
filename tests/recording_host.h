// SPDX-License-Identifier: ISC
// A host callback that records every call and answers what the test sets.
#pragma once

#include <functional>
#include <vector>

#include "host/aeffect.h"

struct HostCall {
  AEffect* effect;
  int32 opcode;
  int32 index;
  intptr value;
  void* ptr;
  float opt;
};

// Only one recording host is live at a time; the plain-function callback
// reaches it through `current`.
class RecordingHost {
public:
  RecordingHost() { current = this; }
  ~RecordingHost() { current = nullptr; }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  static intptr callback(AEffect* effect, int32 opcode, int32 index, intptr value, void* ptr,
                         float opt) {
    HostCall call{effect, opcode, index, value, ptr, opt};
    current->calls.push_back(call);
    return current->respond ? current->respond(call) : current->answer;
  }

  std::vector<HostCall> calls;
  intptr answer = 0;
  std::function<intptr(const HostCall&)> respond;

private:
  static inline RecordingHost* current = nullptr;
};
