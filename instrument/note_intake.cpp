// SPDX-License-Identifier: ISC
// The note intake of our own front ends (note_intake.h): messages into the
// note queue at their frames, the block rendered in pieces where a
// controller stands or the queue is full.
#include "instrument/note_intake.h"

#include "instrument/clean_voices.h"

#include <algorithm>
#include <limits>

#include "instrument/midi_bytes.h"

namespace {

constexpr intptr kHostVersion = 2400;
constexpr std::uint32_t kMessageBytes = 3;  // status and two data bytes
// The longest piece one audio call renders.
constexpr std::uint32_t kLongestPiece = std::numeric_limits<int32>::max();

}  // namespace

intptr quietHost(AEffect*, int32 opcode, int32, intptr, void*, float) {
  switch (opcode) {
  case audioMasterVersion:
    return kHostVersion;
  case audioMasterWantMidi:
    return 1;
  default:
    return 0;
  }
}

NoteIntake::NoteIntake(CycleSynthEffect& synth, const float* input, float* output,
                       std::uint32_t frames, bool add)
    : synth_(synth), input_(input), output_(output), frames_(frames), add_(add) {}

void NoteIntake::take(std::int64_t frame, const std::uint8_t* bytes, std::uint32_t size) {
  if (size < kMessageBytes) {
    return;
  }
  const std::int64_t last = frames_ > 0 ? std::int64_t{frames_} - 1 : 0;
  auto at = static_cast<std::uint32_t>(std::clamp<std::int64_t>(frame, 0, last));
  at = std::max(at, latest_);
  latest_ = at;
  // A piece is at most one audio call long; the queue's offsets count from
  // its start.
  while (at - pieceStart_ >= kLongestPiece) {
    renderUpTo(pieceStart_ + kLongestPiece, true);
  }
  const unsigned status = bytes[0] & midi::kStatusMask;
  if (status == midi::kNoteOff || status == midi::kNoteOn) {
    queueNote(at, bytes);
  } else if (status == midi::kControlChange &&
             (bytes[1] == midi::kAllNotesOff || bytes[1] == midi::kAllSoundOff)) {
    endEveryNote(at);
  } else if (synth_.cleanVoices() != nullptr &&
             (status == midi::kPitchBend || (status == midi::kControlChange &&
                                             midi::isRpnController(bytes[1] & midi::kDataMask)))) {
    // Only the clean voices bend; the plain ones ignore both.
    queueNote(at, bytes);
  }
}

void NoteIntake::finish() { renderUpTo(std::max(frames_, pieceStart_), false); }

void NoteIntake::queueNote(std::uint32_t at, const std::uint8_t* bytes) {
  if (queueSpent_) {
    synth_.noteQueueCount = 0;
    synth_.noteQueueReadPos = 0;
    queueSpent_ = false;
  }
  if (synth_.noteQueueCount >= kNoteQueueSize) {
    renderUpTo(at, true);
  }
  const unsigned status = bytes[0] & midi::kStatusMask;
  NoteEvent& queued = synth_.noteQueue[synth_.noteQueueCount++];
  queued.deltaFrames = static_cast<int32>(at - pieceStart_);
  queued.note = static_cast<std::uint8_t>(bytes[1] & midi::kDataMask);
  queued.velocity =
      status == midi::kNoteOff ? 0 : static_cast<std::uint8_t>(bytes[2] & midi::kDataMask);
  queued.kind = status == midi::kPitchBend       ? kBendKind
                : status == midi::kControlChange ? kControllerKind
                                                 : kNoteKind;
  queued.channel = static_cast<std::uint8_t>(bytes[0] & midi::kChannelMask);
}

void NoteIntake::endEveryNote(std::uint32_t at) {
  renderUpTo(at, false);
  for (Voice& voice : synth_.voices) {
    voice.released = true;
  }
  if (synth_.cleanVoices() != nullptr) {
    synth_.cleanVoices()->releaseAll();
  }
  synth_.noteQueueCount = 0;
  synth_.noteQueueReadPos = 0;
  queueSpent_ = false;
}

void NoteIntake::renderUpTo(std::uint32_t end, bool carry) {
  for (std::uint32_t done = pieceStart_; done < end;) {
    const std::uint32_t length = std::min(end - done, kLongestPiece);
    float* inputs[] = {const_cast<float*>(input_ + done)};
    float* outputs[] = {output_ + done};
    if (add_) {
      synth_.process(inputs, outputs, static_cast<int32>(length));
    } else {
      synth_.processReplacing(inputs, outputs, static_cast<int32>(length));
    }
    done += length;
  }
  pieceStart_ = end;
  // What is left in the queue stands at `end`: it carries over to the next
  // piece, or acts now, before anything else at this frame.
  const int32 first = synth_.noteQueueReadPos;
  const int32 left = synth_.noteQueueCount - first;
  if (carry && left < kNoteQueueSize) {
    for (int32 i = 0; i < left; ++i) {
      synth_.noteQueue[i] = synth_.noteQueue[first + i];
      synth_.noteQueue[i].deltaFrames = 0;
    }
    synth_.noteQueueCount = left;
    synth_.noteQueueReadPos = 0;
    queueSpent_ = false;
    return;
  }
  while (synth_.noteQueueReadPos < synth_.noteQueueCount) {
    synth_.applyNoteEvent(synth_.noteQueue[synth_.noteQueueReadPos++]);
  }
  queueSpent_ = true;
}
