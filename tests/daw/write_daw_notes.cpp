// SPDX-License-Identifier: ISC
// write_daw_notes: writes the MIDI file that the DAW session test plays, a
// few single notes that each sound alone. The timbre audio starts a second
// before the first note, so the instrument has taken in its cycles by then,
// and every note is followed by a gap long enough for its release to fall
// well below the next note.
//
// Usage: write_daw_notes OUT.mid
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "programs/media/smf_writer.h"

namespace {

constexpr std::uint16_t kTicksPerQuarter = 480;
constexpr std::uint32_t kMicrosPerQuarter = 500000;  // 120 quarters a minute, Ardour's default
constexpr std::uint32_t kTicksPerSecond = kTicksPerQuarter * 1000000 / kMicrosPerQuarter;
constexpr int kChannel = 0;
constexpr int kVelocity = 100;

// Note numbers played in turn, none an octave of another, so that no note's
// harmonics fall on the ones measured for the next.
constexpr int kNotes[] = {57, 64, 60, 69};
constexpr std::uint32_t kLeadIn = kTicksPerSecond;  // 1 s before the first note
constexpr std::uint32_t kNoteLength = kTicksPerSecond / 2;
constexpr std::uint32_t kGap = kTicksPerSecond * 7 / 10;

enum Exit { kOk = 0, kUsage = 1, kWriteFailed = 2 };

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: write_daw_notes OUT.mid\n");
    return kUsage;
  }
  const std::string path = argv[1];

  morvel::SmfWriter writer(0, kTicksPerQuarter);
  writer.beginTrack();
  writer.tempo(0, kMicrosPerQuarter);
  std::uint32_t delta = kLeadIn;
  for (int note : kNotes) {
    writer.noteOn(delta, kChannel, note, kVelocity);
    writer.noteOff(kNoteLength, kChannel, note);
    delta = kGap;
  }
  writer.endTrack();
  const std::vector<std::uint8_t> bytes = writer.bytes();

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "write_daw_notes: %s: cannot create: %s\n", path.c_str(),
                 std::strerror(errno));
    return kWriteFailed;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "write_daw_notes: %s: write failed\n", path.c_str());
    return kWriteFailed;
  }
  return kOk;
}
