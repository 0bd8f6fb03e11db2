// Note events: before each block, its note-on and note-off messages go into
// the fixed note queue with their sample offsets; All Notes Off and All Sound
// Off release every voice at once. The block routine (block.cpp) applies the
// queued events at their offsets.
#include "instrument/cycle_synth.h"

namespace {

constexpr int32 kMidiType = 1;
constexpr unsigned kStatusMask = 0xF0;
constexpr unsigned kDataMask = 0x7F;
constexpr unsigned kNoteOff = 0x80;
constexpr unsigned kNoteOn = 0x90;
constexpr unsigned kControlChange = 0xB0;
constexpr unsigned kAllSoundOff = 120;
constexpr unsigned kAllNotesOff = 123;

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
    const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
    const unsigned status = midi->midiData[0] & kStatusMask;
    if (status == kNoteOff || status == kNoteOn) {
      NoteEvent& queued = noteQueue[noteQueueCount++];
      queued.deltaFrames = midi->deltaFrames;
      queued.note = static_cast<std::uint8_t>(midi->midiData[1] & kDataMask);
      queued.velocity =
          status == kNoteOff ? 0 : static_cast<std::uint8_t>(midi->midiData[2] & kDataMask);
    } else if (status == kControlChange &&
               (midi->midiData[1] == kAllNotesOff || midi->midiData[1] == kAllSoundOff)) {
      noteQueueCount = 0;
      for (Voice& voice : voices) {
        voice.released = true;
      }
    }
  }
  return 1;
}
