// SPDX-License-Identifier: ISC
// web_replay: plays a scenario through the web interface natively, in
// blocks as the browser's audio worklet plays them, and prints the FNV-1a
// hash of the output's bits, for the web stage to compare with the same
// scenario rendered by the page in a browser.
//
// The scenario file: a first line "RATE FRAMES BLOCK SAW_STEP", then one MIDI
// message a line, "FRAME STATUS DATA1 DATA2", in frame order. The input is a
// sawtooth whose phase advances by SAW_STEP (of 2^32) a sample: sample n is
// int32(n × SAW_STEP mod 2^32) × 2^-32, the same in JavaScript.
//   web_replay SCENARIO
#include <cstdint>
#include <cstdio>
#include <vector>

#include "web/morvel_web.h"

namespace {

struct Message {
  long long frame;
  int status;
  int data1;
  int data2;
};

// FNV-1a, 64 bits, over the little-endian bytes of each sample's bits.
struct Fnv1a {
  std::uint64_t h = 0xcbf29ce484222325u;
  void add(float v) {
    const auto bits = __builtin_bit_cast(std::uint32_t, v);
    for (int byte = 0; byte < 4; ++byte) {
      h ^= (bits >> (8 * byte)) & 0xffu;
      h *= 0x100000001b3u;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: web_replay SCENARIO\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "r");
  if (file == nullptr) {
    std::fprintf(stderr, "web_replay: %s: cannot open\n", argv[1]);
    return 2;
  }
  float rate = 0.0f;
  long long frames = 0;
  int block = 0;
  unsigned long sawStep = 0;
  if (std::fscanf(file, "%f %lld %d %lu", &rate, &frames, &block, &sawStep) != 4 ||
      !(rate > 0.0f) || frames < 0 || block <= 0 || block > kMorvelWebMaxFrames) {
    std::fprintf(stderr, "web_replay: %s: the first line must be RATE FRAMES BLOCK SAW_STEP\n",
                 argv[1]);
    std::fclose(file);
    return 2;
  }
  std::vector<Message> messages;
  Message m{};
  while (std::fscanf(file, "%lld %d %d %d", &m.frame, &m.status, &m.data1, &m.data2) == 4) {
    if (!messages.empty() && m.frame < messages.back().frame) {
      std::fprintf(stderr, "web_replay: %s: messages out of frame order\n", argv[1]);
      std::fclose(file);
      return 2;
    }
    messages.push_back(m);
  }
  std::fclose(file);

  MorvelWeb* web = morvel_create(rate);
  float* input = morvel_input(web);
  const float* output = morvel_output(web);
  Fnv1a hash;
  std::size_t next = 0;
  const auto step = static_cast<std::uint32_t>(sawStep);
  for (long long position = 0; position < frames; position += block) {
    const int n = static_cast<int>(frames - position < block ? frames - position : block);
    for (; next < messages.size() && messages[next].frame < position + n; ++next) {
      const Message& e = messages[next];
      const long long at = e.frame > position ? e.frame - position : 0;
      morvel_queue_midi(web, static_cast<int32_t>(at), e.status, e.data1, e.data2);
    }
    for (int i = 0; i < n; ++i) {
      const auto phase = static_cast<std::uint32_t>(position + i) * step;
      input[i] = static_cast<float>(static_cast<std::int32_t>(phase)) * 0x1p-32f;
    }
    morvel_process(web, n, 0);
    for (int i = 0; i < n; ++i) {
      hash.add(output[i]);
    }
  }
  morvel_destroy(web);
  std::printf("output-hash %016llx frames %lld\n", static_cast<unsigned long long>(hash.h), frames);
  return 0;
}
