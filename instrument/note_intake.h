// SPDX-License-Identifier: ISC
// The note intake of Morvel's own front ends that drive the instrument in
// this process (the LV2 plug-in, the web page): MIDI messages with their
// frames in, one block of audio out, and no host event list in between.
//
// Every message acts at its own frame, in the order given: note-on and
// note-off through the instrument's note queue, All Notes Off and All Sound
// Off by releasing every voice at their frame (not at the block's start, and
// without discarding the notes before them, as the VST 2 plug-in's
// processEvents does). The block is rendered in pieces where a piece must
// end: at such a controller, and where the note queue (100 entries) is full.
#pragma once

#include <cstdint>

#include "host/aeffect.h"
#include "instrument/cycle_synth.h"

// The host side that the instrument talks to when one of our own front ends
// drives it: it asks for MIDI when switched on, which the front end delivers
// in any case; the version query gets 2400, every other request 0. Called on
// whatever thread switches the instrument on; never during a block.
intptr quietHost(AEffect* effect, int32 opcode, int32 index, intptr value, void* ptr, float opt);

// One block through the intake: made for the block, handed its messages in
// time order, then finished. Audio thread; real-time safe: it allocates,
// locks and calls the system for nothing.
class NoteIntake {
public:
  // A block of `frames` samples read from `input` and written to `output`
  // (replacing what it holds, or adding to it with `add`). With no frames,
  // nothing is rendered and the buffers are not touched: the messages act
  // at once, which is where the next block starts.
  NoteIntake(CycleSynthEffect& synth, const float* input, float* output, std::uint32_t frames,
             bool add = false);

  // A MIDI message of `size` bytes at frame `frame` of the block. A frame
  // outside the block is taken as its first or last; one before the latest
  // frame given takes effect at that frame. Messages other than note-on,
  // note-off, All Notes Off, All Sound Off (and, with the clean voices,
  // pitch bend and the RPN controllers, queued as notes are) are ignored, and so is anything
  // shorter than three bytes.
  void take(std::int64_t frame, const std::uint8_t* bytes, std::uint32_t size);

  // Renders the rest of the block. Every message taken has acted by then.
  void finish();

private:
  // Renders the block from the current piece's start up to `end`, with the
  // queued notes. The notes queued at `end` itself have not acted yet: with
  // `carry` they start the next piece's queue (where there is room for
  // more), otherwise they act now.
  void renderUpTo(std::uint32_t end, bool carry);
  void queueNote(std::uint32_t at, const std::uint8_t* bytes);
  void endEveryNote(std::uint32_t at);

  CycleSynthEffect& synth_;
  const float* input_;
  float* output_;
  std::uint32_t frames_;
  bool add_;
  std::uint32_t pieceStart_ = 0;  // where the current piece starts
  std::uint32_t latest_ = 0;      // the latest frame given to a message
  bool queueSpent_ = true;        // every queued note has acted
};
