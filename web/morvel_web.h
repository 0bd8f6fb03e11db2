// SPDX-License-Identifier: ISC
// The instrument for the web page: a small C interface over one
// CycleSynthEffect, exported by morvel.wasm and called by the page's audio
// worklet (web/page/morvel-processor.js) and by the web tests.
//
// The caller owns the buffers through the pointers answered here: it writes
// the timbre input into morvel_input, queues the block's MIDI with frame
// offsets, calls morvel_process and reads morvel_output. Everything but
// morvel_create runs on the audio thread (the worklet's) and allocates
// nothing.
#pragma once

#include <cstdint>

#if defined(__wasm__)
#define MORVEL_WEB_EXPORT(name) __attribute__((visibility("default"), export_name(name)))
#else
#define MORVEL_WEB_EXPORT(name) __attribute__((visibility("default")))
#endif

struct MorvelWeb;

// The longest block that morvel_process takes.
constexpr std::int32_t kMorvelWebMaxFrames = 4096;
// MIDI messages queued for one block at most; later ones are dropped.
constexpr std::int32_t kMorvelWebMaxMessages = 256;

extern "C" {

// A new instrument playing at `rate` Hz, switched on, with steady drift and
// the gate at its default as the LV2 plug-in starts; null when out of memory.
// Allocates.
MORVEL_WEB_EXPORT("morvel_create") MorvelWeb* morvel_create(float rate);
MORVEL_WEB_EXPORT("morvel_destroy") void morvel_destroy(MorvelWeb* web);

// The input and output buffers, kMorvelWebMaxFrames samples each.
MORVEL_WEB_EXPORT("morvel_input") float* morvel_input(MorvelWeb* web);
MORVEL_WEB_EXPORT("morvel_output") float* morvel_output(MorvelWeb* web);

// Parameters as a plug-in host passes them, 0..1 (0 Dynamics, 1 Decay),
// and as the plug-in displays them: the value's text and its unit, valid
// until the next call.
MORVEL_WEB_EXPORT("morvel_set_parameter")
void morvel_set_parameter(MorvelWeb* web, int32_t index, float value);
MORVEL_WEB_EXPORT("morvel_get_parameter") float morvel_get_parameter(MorvelWeb* web, int32_t index);
MORVEL_WEB_EXPORT("morvel_parameter_display")
const char* morvel_parameter_display(MorvelWeb* web, int32_t index);
MORVEL_WEB_EXPORT("morvel_parameter_label")
const char* morvel_parameter_label(MorvelWeb* web, int32_t index);

// Steady drift (on as the LV2 plug-in has it by default) and the gate in dBFS.
MORVEL_WEB_EXPORT("morvel_set_steady_drift")
void morvel_set_steady_drift(MorvelWeb* web, int32_t on);
MORVEL_WEB_EXPORT("morvel_set_gate") void morvel_set_gate(MorvelWeb* web, float decibels);
// The capture: following the pitch (non-zero, the default) or at the peaks,
// and how fast the pitch capture follows the input, in ms.
MORVEL_WEB_EXPORT("morvel_set_capture") void morvel_set_capture(MorvelWeb* web, int32_t pitch);
MORVEL_WEB_EXPORT("morvel_set_follow")
void morvel_set_follow(MorvelWeb* web, float milliseconds);
// Hold: while on, nothing is captured and nothing drifts; the table stays.
MORVEL_WEB_EXPORT("morvel_set_hold") void morvel_set_hold(MorvelWeb* web, int32_t on);

// A single cycle for the table: the caller writes up to morvel_longest_cycle
// samples into morvel_cycle, then morvel_load_cycle(count) resamples them
// onto the table exactly as the programs load a table file (256 to 4096
// finite samples); answers 0, and leaves the table, for anything else.
// morvel_table_file_length is the length of a saved table (its period).
MORVEL_WEB_EXPORT("morvel_cycle") float* morvel_cycle(MorvelWeb* web);
MORVEL_WEB_EXPORT("morvel_longest_cycle") int32_t morvel_longest_cycle();
MORVEL_WEB_EXPORT("morvel_load_cycle") int32_t morvel_load_cycle(MorvelWeb* web, int32_t count);
MORVEL_WEB_EXPORT("morvel_table_file_length") int32_t morvel_table_file_length();
// The clean voices (on by default; off plays the VST 2 plug-in's voices),
// their attack in ms and pitch bend's range in semitones.
MORVEL_WEB_EXPORT("morvel_set_clean_voices")
void morvel_set_clean_voices(MorvelWeb* web, int32_t on);
MORVEL_WEB_EXPORT("morvel_set_attack") void morvel_set_attack(MorvelWeb* web, float ms);
MORVEL_WEB_EXPORT("morvel_set_bend_range")
void morvel_set_bend_range(MorvelWeb* web, float semitones);

// Queues a MIDI message of up to three bytes for the next block, at frame
// `frame` of it; answers 0 when the queue is full (the message is dropped).
// Each message acts at its frame (a frame outside the block at its first or
// last sample), All Notes Off and All Sound Off too; every message queued
// acts in the block.
MORVEL_WEB_EXPORT("morvel_queue_midi")
int32_t morvel_queue_midi(MorvelWeb* web, int32_t frame, int32_t status, int32_t data1,
                          int32_t data2);

// Plays one block of `frames` (at most kMorvelWebMaxFrames) from the input
// buffer into the output buffer, with the queued messages, which it then
// clears. `add` adds to what the output buffer holds instead of overwriting
// it (the plug-in's two audio calls).
MORVEL_WEB_EXPORT("morvel_process")
void morvel_process(MorvelWeb* web, int32_t frames, int32_t add);

// What the page shows: the current wavetable and the default one
// (morvel_table_size entries each, the last repeating the first), the pitch
// of the last captured cycle in Hz (0 when none in the last half second) and
// the number of voices sounding.
MORVEL_WEB_EXPORT("morvel_table") const float* morvel_table(MorvelWeb* web);
MORVEL_WEB_EXPORT("morvel_default_table") const float* morvel_default_table(MorvelWeb* web);
MORVEL_WEB_EXPORT("morvel_table_size") int32_t morvel_table_size();
MORVEL_WEB_EXPORT("morvel_input_pitch") float morvel_input_pitch(MorvelWeb* web);
MORVEL_WEB_EXPORT("morvel_voices_sounding") int32_t morvel_voices_sounding(MorvelWeb* web);

// The built-in voices of the renderer's demo (0 soft sine, 1 bright saw,
// 2 hollow square, all at 220 Hz): one second of voice `voice` from the
// middle of its section, whole cycles, so it loops without a seam;
// morvel_demo_voice_length samples (the rate, rounded). Null for another
// voice or when out of memory. The first call makes them: it allocates.
MORVEL_WEB_EXPORT("morvel_demo_voice")
const float* morvel_demo_voice(MorvelWeb* web, int32_t voice);
MORVEL_WEB_EXPORT("morvel_demo_voice_length") int32_t morvel_demo_voice_length(MorvelWeb* web);
}
