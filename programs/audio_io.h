// Audio files of the renderer: the input read whole and mixed down to one
// channel, and output files written under a temporary name beside their
// target and renamed into place only once complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;  // libsndfile's SNDFILE

namespace morvel {

constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

struct InputAudio {
  std::vector<float> samples;  // all channels averaged into one
  int sampleRate = 0;
  int channels = 0;
};

// Reads any file that libsndfile reads. Throws RenderError (kExitBadFile)
// naming the file: missing, unreadable, not audio, truncated, empty, or at a
// sample rate outside kMinSampleRate..kMaxSampleRate.
InputAudio readInputAudio(const std::string& path);

// Reads a whole file into memory; throws RenderError (kExitBadFile).
std::vector<std::uint8_t> readWholeFile(const std::string& path);

enum class OutputFormat { kFloat, kPcm16, kPcm24, kFlac };
const char* describe(OutputFormat format);

// A file created under a temporary name in the target's folder. commit()
// renames it to the target; destruction before that removes it.
class PendingFile {
public:
  explicit PendingFile(const std::string& target);  // throws RenderError
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The open descriptor; whoever takes it closes it.
  int takeDescriptor();
  const std::string& target() const { return target_; }
  void commit();

private:
  std::string target_;
  std::string temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// An audio file being written, interleaved float frames in.
class AudioWriter {
public:
  AudioWriter(const std::string& path, OutputFormat format, int channels, int sampleRate);
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  void write(const float* interleaved, std::int64_t frames);
  void commit();  // flushes, closes and renames into place
  std::int64_t framesWritten() const { return frames_; }

private:
  PendingFile file_;
  ::sf_private_tag* sndfile_ = nullptr;
  std::int64_t frames_ = 0;
};

}  // namespace morvel
