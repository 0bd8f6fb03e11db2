// SPDX-License-Identifier: ISC
// Sizes of the instrument's fixed state. This header includes nothing of
// ours, so that the audio path's kernels and the built-in tables depend on no
// plug-in interface header.
#pragma once

#include <cstdint>

// The instrument's 32-bit integer: the same alias as the plug-in interface's
// (host/aeffect.h), which may be declared twice because both name one type.
using int32 = std::int32_t;

constexpr int32 kVoiceCount = 8;
constexpr int32 kNoteQueueSize = 100;           // note events kept from one event list
constexpr int32 kNoteCount = 128;               // MIDI notes 0 to 127
constexpr int32 kCaptureSlots = 600;            // longest cycle that can be captured is one less
constexpr int32 kShortestCycle = 21;            // shorter cycles are ignored as noise
constexpr int32 kTablePeriod = 1024;            // entries in one period of the wavetable
constexpr int32 kTableSize = kTablePeriod + 1;  // one guard entry repeats entry 0
