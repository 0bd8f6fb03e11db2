// SPDX-License-Identifier: ISC
// Audio files of the renderer: the input read whole and mixed down to one
// channel, and the output written through an OutputFile (a temporary name
// beside a regular file, renamed into place once complete).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "programs/media/output_file.h"

struct sf_private_tag;  // libsndfile's SNDFILE

namespace morvel {

constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

struct InputAudio {
  std::vector<float> samples;  // all channels averaged into one
  int sampleRate = 0;
  int channels = 0;
};

// Reads any file that libsndfile reads, or standard input for "-". Throws
// RenderError (kExitBadFile) naming the file: missing, unreadable, not
// audio, truncated, empty, or at a sample rate outside
// kMinSampleRate..kMaxSampleRate.
InputAudio readInputAudio(const std::string& path);

// Reads a whole file (standard input for "-") into memory; throws
// RenderError (kExitBadFile).
std::vector<std::uint8_t> readWholeFile(const std::string& path);

// An audio file being written, interleaved float frames in.
class AudioWriter {
public:
  // `format` is libsndfile's format word (see audio_format.h). Throws
  // RenderError (kExitBadFile) when the output cannot be opened or cannot
  // hold that format with these channels at this rate.
  // `typeOption` is false for a program without --format: then no message
  // advises it.
  AudioWriter(const OutputTarget& target, int format, int channels, int sampleRate,
              bool typeOption = true);
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  void write(const float* interleaved, std::int64_t frames);
  // Brings the header up to date with the frames written so far, so that the
  // file plays as it is should the program end without commit(). Throws
  // RenderError (kExitBadFile).
  void updateHeader();
  void commit();  // flushes, closes and puts the file into place
  std::int64_t framesWritten() const { return frames_; }
  int format() const { return format_; }

private:
  OutputFile file_;
  ::sf_private_tag* sndfile_ = nullptr;
  int format_ = 0;
  std::int64_t frames_ = 0;
};

}  // namespace morvel
