// Writes the small seed corpora of the fuzzers into fuzz/corpus/<target>/:
// a few valid MIDI files of each kind the reader takes, and a few byte
// strings that lead the plug-in fuzzer through notes, blocks and rate
// changes. Run by hand after changing it; the files are committed.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "programs/smf_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool write(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

Bytes type0() {
  morvel::SmfWriter w(0, 96);
  w.beginTrack();
  w.tempo(0, 600000);
  w.noteOn(0, 0, 60, 100);
  w.message(48, {0x80, 60, 0});
  w.message(0, {0xB0, 123, 0});
  w.message(0, {0xC0, 5});
  w.endTrack(10);
  return w.bytes();
}

Bytes type1RunningStatus() {
  morvel::SmfWriter w(1, 480);
  w.beginTrack();
  w.tempo(0, 500000);
  w.tempo(960, 250000);
  w.endTrack();
  w.beginTrack();
  w.noteOn(0, 9, 36, 90);
  w.message(240, {0x89, 36, 0});
  w.message(0, {0x89, 38, 0}, true);
  w.message(10, {0xE0, 0, 64});
  w.endTrack();
  return w.bytes();
}

Bytes smpte() {
  morvel::SmfWriter w(0, static_cast<std::uint16_t>((0x100 - 25) << 8 | 40));
  w.beginTrack();
  w.noteOn(0, 0, 64, 80);
  w.message(100, {0x90, 64, 0});
  w.endTrack();
  return w.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus CORPUS_DIR (holding fuzz_smf/ and fuzz_plugin/)\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = write(dir + "/fuzz_smf/type0", type0()) &&
            write(dir + "/fuzz_smf/type1_running_status", type1RunningStatus()) &&
            write(dir + "/fuzz_smf/smpte", smpte());
  // Plug-in seeds: operation bytes as fuzz_plugin reads them, from the front.
  const Bytes plugin[] = {
      {4, 3, 0, 0, 0, 0x90, 60, 100, 7, 0, 4, 0, 1},
      {0, 1, 2, 7, 1, 3, 0x40, 0x49, 0x0F, 0xDB, 2, 1, 4, 1, 7, 1, 5, 1},
      {7, 1, 6, 0, 1, 7, 0, 0, 0xff, 0x7f, 0x80, 0x00, 0x00, 6, 12, 0, 0, 0, 0, 1, 7, 1, 0},
  };
  for (std::size_t i = 0; i < std::size(plugin); ++i) {
    ok = ok && write(dir + "/fuzz_plugin/seed" + std::to_string(i), plugin[i]);
  }
  return ok ? 0 : 1;
}
