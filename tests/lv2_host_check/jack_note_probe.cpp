// SPDX-License-Identifier: ISC
// jack_note_probe: a JACK client that plays one note into an instrument's
// MIDI input and listens to its audio output. It listens to silence first,
// sends a note-on, listens again, and passes when the output was silent
// before the note and audible after it.
//
// Usage: jack_note_probe MIDI_INPUT_PORT AUDIO_OUTPUT_PORT
//   e.g. jack_note_probe morvel:midi_in morvel:out
// The server is the one JACK_DEFAULT_SERVER names (or the default one); it is
// never started from here.
// Exit: 0 passed; 1 silent after the note, or sound before it; 2 bad usage;
// 3 no server, a port that cannot be connected, or no audio within the time.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

constexpr jack_nframes_t kNoteOnAt = 8192;     // frames of silence first
constexpr jack_nframes_t kListenAfter = 2048;  // skip the graph's delay
constexpr jack_nframes_t kEnd = kNoteOnAt + 16384;
constexpr unsigned char kNoteOn[] = {0x90, 69, 110};
constexpr unsigned char kNoteOff[] = {0x80, 69, 0};
constexpr float kAudible = 0.001f;
constexpr int kPollMicroseconds = 10000;
constexpr int kTimeoutPolls = 1000;  // 10 seconds

struct Probe {
  jack_port_t* midiOut = nullptr;
  jack_port_t* audioIn = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<bool> done{false};
  jack_nframes_t position = 0;  // frames since the connections were made
  float peakBefore = 0.0f;
  float peakAfter = 0.0f;
};

// JACK's process thread: real-time safe, buffer work only. Writes the note
// at its frame and follows the peak level before and after it.
int process(jack_nframes_t frames, void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  void* midi = jack_port_get_buffer(probe->midiOut, frames);
  jack_midi_clear_buffer(midi);
  if (!probe->connected.load(std::memory_order_acquire) ||
      probe->done.load(std::memory_order_relaxed)) {
    return 0;
  }
  const auto* audio = static_cast<const float*>(jack_port_get_buffer(probe->audioIn, frames));
  for (jack_nframes_t i = 0; i < frames; ++i) {
    const jack_nframes_t at = probe->position + i;
    if (at == kNoteOnAt) {
      jack_midi_event_write(midi, i, kNoteOn, sizeof kNoteOn);
    } else if (at == kEnd - 1) {
      jack_midi_event_write(midi, i, kNoteOff, sizeof kNoteOff);
    }
    const float level = std::fabs(audio[i]);
    if (at < kNoteOnAt) {
      probe->peakBefore = std::fmax(probe->peakBefore, level);
    } else if (at >= kNoteOnAt + kListenAfter && at < kEnd) {
      probe->peakAfter = std::fmax(probe->peakAfter, level);
    }
  }
  probe->position += frames;
  if (probe->position >= kEnd) {
    probe->done.store(true, std::memory_order_release);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: jack_note_probe MIDI_INPUT_PORT AUDIO_OUTPUT_PORT\n");
    return 2;
  }
  const char* midiTarget = argv[1];
  const char* audioSource = argv[2];

  jack_status_t status;
  jack_client_t* client = jack_client_open("note_probe", JackNoStartServer, &status);
  if (client == nullptr) {
    std::fprintf(stderr, "jack_note_probe: no JACK server (status 0x%x)\n",
                 static_cast<unsigned>(status));
    return 3;
  }
  Probe probe;
  probe.midiOut =
      jack_port_register(client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  probe.audioIn =
      jack_port_register(client, "audio_in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  if (probe.midiOut == nullptr || probe.audioIn == nullptr ||
      jack_set_process_callback(client, process, &probe) != 0 || jack_activate(client) != 0) {
    std::fprintf(stderr, "jack_note_probe: cannot set up the client's ports\n");
    jack_client_close(client);
    return 3;
  }
  if (jack_connect(client, jack_port_name(probe.midiOut), midiTarget) != 0) {
    std::fprintf(stderr, "jack_note_probe: %s: cannot connect MIDI to it\n", midiTarget);
    jack_client_close(client);
    return 3;
  }
  if (jack_connect(client, audioSource, jack_port_name(probe.audioIn)) != 0) {
    std::fprintf(stderr, "jack_note_probe: %s: cannot connect its audio\n", audioSource);
    jack_client_close(client);
    return 3;
  }
  probe.connected.store(true, std::memory_order_release);

  int polls = 0;
  while (!probe.done.load(std::memory_order_acquire) && polls++ < kTimeoutPolls) {
    usleep(kPollMicroseconds);
  }
  const bool finished = probe.done.load(std::memory_order_acquire);
  jack_deactivate(client);
  jack_client_close(client);
  if (!finished) {
    std::fprintf(stderr, "jack_note_probe: the server ran fewer than %u frames in %d s\n", kEnd,
                 kTimeoutPolls * kPollMicroseconds / 1000000);
    return 3;
  }
  std::printf("jack_note_probe: peak before the note %.6f, after it %.6f\n",
              static_cast<double>(probe.peakBefore), static_cast<double>(probe.peakAfter));
  if (probe.peakBefore != 0.0f) {
    std::fprintf(stderr, "jack_note_probe: %s: sound before any note\n", audioSource);
    return 1;
  }
  if (!(probe.peakAfter > kAudible)) {
    std::fprintf(stderr, "jack_note_probe: %s: silent after the note\n", audioSource);
    return 1;
  }
  return 0;
}
