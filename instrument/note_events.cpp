// SPDX-License-Identifier: ISC
// Note events: before each block, its note-on and note-off messages go into
// the fixed note queue with their sample offsets; All Notes Off and All Sound
// Off release every voice at once. The block routine (block.cpp) applies the
// queued events at their offsets.
#include "instrument/clean_voices.h"
#include "instrument/cycle_synth.h"
#include "instrument/midi_bytes.h"

namespace {

constexpr int32 kMidiType = 1;

}  // namespace

int32 CycleSynthEffect::processEvents(VstEvents* events) {
  noteQueueReadPos = 0;
  noteQueueCount = 0;
  if (events == nullptr) {
    return 1;
  }
  // The record declares two entries and hosts allocate numEvents of them:
  // index through a pointer, not the declared array, whose bound a bounds
  // checker would enforce.
  VstEvent* const* const list = events->events;
  for (int32 i = 0; i < events->numEvents; ++i) {
    if (noteQueueCount >= kNoteQueueSize) {
      break;
    }
    const VstEvent* event = list[i];
    if (event == nullptr || event->type != kMidiType) {
      continue;
    }
    const auto* message = reinterpret_cast<const VstMidiEvent*>(event);
    const unsigned status = message->midiData[0] & midi::kStatusMask;
    if (status == midi::kNoteOff || status == midi::kNoteOn) {
      NoteEvent& queued = noteQueue[noteQueueCount++];
      queued.deltaFrames = message->deltaFrames;
      queued.note = static_cast<std::uint8_t>(message->midiData[1] & midi::kDataMask);
      queued.velocity = status == midi::kNoteOff
                            ? 0
                            : static_cast<std::uint8_t>(message->midiData[2] & midi::kDataMask);
      queued.kind = kNoteKind;
      queued.channel = static_cast<std::uint8_t>(message->midiData[0] & midi::kChannelMask);
    } else if (cleanVoices_ && (status == midi::kPitchBend ||
                                (status == midi::kControlChange &&
                                 midi::isRpnController(message->midiData[1] & midi::kDataMask)))) {
      // Only the clean voices bend; the plain ones ignore both.
      NoteEvent& queued = noteQueue[noteQueueCount++];
      queued.deltaFrames = message->deltaFrames;
      queued.note = static_cast<std::uint8_t>(message->midiData[1] & midi::kDataMask);
      queued.velocity = static_cast<std::uint8_t>(message->midiData[2] & midi::kDataMask);
      queued.kind = status == midi::kPitchBend ? kBendKind : kControllerKind;
      queued.channel = static_cast<std::uint8_t>(message->midiData[0] & midi::kChannelMask);
    } else if (status == midi::kControlChange && (message->midiData[1] == midi::kAllNotesOff ||
                                                  message->midiData[1] == midi::kAllSoundOff)) {
      noteQueueCount = 0;
      for (Voice& voice : voices) {
        voice.released = true;
      }
      if (cleanVoices_) {
        cleanVoices_->releaseAll();
      }
    }
  }
  return 1;
}
