// A recording played round and round into the live plug-in's input, at the
// server's sample rate.
#pragma once

#include <cstddef>
#include <vector>

namespace morvel {

class InputLoop {
public:
  // `samples` (one channel) at `sampleRate`; not empty.
  InputLoop(std::vector<float> samples, int sampleRate);

  // Makes the loop ready for a server running at `rate`: resampled with a
  // very-high-quality resampler, or the samples as they are at their own
  // rate. The position moves to the same moment. Allocates: not for the
  // audio thread.
  void prepare(int rate);

  // Audio thread: the next `frames` samples into `out`, from the start
  // again after the end. Real-time safe.
  void read(float* out, int frames);

  std::size_t length() const { return played_.size(); }

private:
  std::vector<float> source_;
  int sourceRate_;
  std::vector<float> played_;
  int playedRate_ = 0;
  std::size_t position_ = 0;
};

}  // namespace morvel
