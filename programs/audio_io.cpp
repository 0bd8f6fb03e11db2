/*
 * Reads and writes the programs' audio files. readInputAudio opens a file with libsndfile, refuses
 * a cut-off sample chunk, no channels, no frames or a rate outside the limits, and mixes each
 * frame down to one mono sample; readWholeFile loads any file as raw bytes. Output goes through
 * PendingFile, which creates a hidden temporary beside the target, and AudioWriter, which hands
 * that file's descriptor to libsndfile. Only AudioWriter::commit finishes the encoding and renames
 * the temporary over the target, so a render that throws leaves the target as it was and the
 * temporary removed. Every failure is a RenderError with kExitBadFile and the path in front.
 */
#include "programs/audio_io.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "programs/render_error.h"

namespace morvel {
namespace {

// Frames per sf_readf_float call; the read buffer holds this many times the channel count in
// floats.
constexpr sf_count_t kReadChunkFrames = 65536;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw RenderError(kExitBadFile, path + ": " + what);
}

// Assembles four bytes into a word: AIFF chunk sizes are big-endian, RIFF ones little-endian.
// Bytes 00 00 01 00 give 256 big-endian, 65536 little-endian.
std::uint32_t readWord(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | p[3]
                   : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[1]} << 8) | p[0];
}

// libsndfile quietly shortens a WAV or AIFF whose sample data was cut off
// and plays what is left. A cut-off file is an error here: walk the chunks
// and compare the sample chunk's announced size with what the file holds.
void checkNotTruncated(const std::string& path, int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const bool riff = major == SF_FORMAT_WAV;
  const bool aiff = major == SF_FORMAT_AIFF;
  if (!riff && !aiff) return;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return;
  unsigned char head[12];
  const bool ok = std::fread(head, 1, sizeof head, file) == sizeof head;
  const char* dataId = riff ? "data" : "SSND";
  const bool form = ok && (std::memcmp(head, riff ? "RIFF" : "FORM", 4) == 0);
  // The walk starts after the 12-byte header (form id, size, form type); each chunk is an 8-byte
  // header (id, length) followed by its data.
  std::uint64_t pos = sizeof head;
  const std::uint64_t size = std::filesystem::file_size(path);
  // Runs only when the header matched, and stops once no whole chunk header is left; a failed seek
  // or read, or no sample chunk at all, ends the check without an error.
  while (form && pos + 8 <= size) {
    unsigned char chunk[8];
    if (std::fseek(file, static_cast<long>(pos), SEEK_SET) != 0 ||
        std::fread(chunk, 1, sizeof chunk, file) != sizeof chunk) {
      break;
    }
    const std::uint64_t length = readWord(chunk + 4, aiff);
    if (std::memcmp(chunk, dataId, 4) == 0) {
      // The bytes after this chunk's header up to the end of the file; the loop condition pos + 8
      // <= size keeps this from wrapping.
      const std::uint64_t available = size - pos - 8;
      // 0 and 0xFFFFFFFF mark a stream written without knowing its length.
      if (length != 0 && length != 0xFFFFFFFF && length > available) {
        std::fclose(file);
        fail(path, "truncated audio file: its " + std::string(dataId) + " chunk announces " +
                       std::to_string(length) + " bytes, only " + std::to_string(available) +
                       " follow");
      }
      break;
    }
    // Chunks are padded to an even length: a 13-byte chunk at 12 moves pos to 12 + 8 + 13 + 1 =
    // 34.
    pos += 8 + length + (length & 1);
  }
  std::fclose(file);
}

}  // namespace

// Reads in 64 KiB pieces appended to the vector; an empty file gives an empty vector. The
// error_code form of is_directory makes a failed query count as not a directory, and fopen then
// reports the reason.
std::vector<std::uint8_t> readWholeFile(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) fail(path, "is a directory, not a file");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) fail(path, std::string("cannot open: ") + std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  unsigned char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  const bool bad = std::ferror(file) != 0;
  std::fclose(file);
  if (bad) fail(path, "read error");
  return bytes;
}

InputAudio readInputAudio(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) fail(path, "is a directory, not a file");
  // Checked before sf_open so that errno can name why the file cannot be opened; sf_open's message
  // is left for files that open but cannot be decoded.
  if (::access(path.c_str(), R_OK) != 0) {
    fail(path, std::string("cannot open: ") + std::strerror(errno));
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    fail(path, std::string("not an audio file that can be read (") + sf_strerror(nullptr) + ")");
  }
  InputAudio audio;
  audio.sampleRate = info.samplerate;
  audio.channels = info.channels;
  // Every failure after sf_open passes through here so the handle is closed before the exception
  // leaves.
  try {
    checkNotTruncated(path, info.format);
    if (info.channels < 1) fail(path, "audio file has no channels");
    if (info.frames <= 0) fail(path, "audio file holds no samples (empty audio)");
    if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
      fail(path, "sample rate of " + std::to_string(info.samplerate) + " Hz is outside " +
                     std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                     " Hz");
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> chunk(static_cast<std::size_t>(kReadChunkFrames) * channels);
    // One mono sample per frame, so the announced frame count is the final size of a complete
    // file.
    audio.samples.reserve(static_cast<std::size_t>(info.frames));
    for (;;) {
      const sf_count_t got = sf_readf_float(file, chunk.data(), kReadChunkFrames);
      if (got <= 0) break;
      for (sf_count_t frame = 0; frame < got; ++frame) {
        const float* in = chunk.data() + static_cast<std::size_t>(frame) * channels;
        double sum = 0.0;
        // The mono sample is the mean of the frame's channels, summed in double: stereo 0.5 and
        // -0.25 give 0.125.
        for (std::size_t c = 0; c < channels; ++c) sum += in[c];
        audio.samples.push_back(static_cast<float>(sum / static_cast<double>(channels)));
      }
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) {
      fail(path, std::string("cannot read the audio data (") + sf_strerror(file) + ")");
    }
    // Catches a read that ends early without libsndfile reporting an error.
    if (static_cast<sf_count_t>(audio.samples.size()) < info.frames) {
      fail(path, "truncated audio file: it announces " + std::to_string(info.frames) +
                     " frames, only " + std::to_string(audio.samples.size()) + " can be read");
    }
    if (audio.samples.empty()) fail(path, "audio file holds no samples (empty audio)");
  } catch (...) {
    sf_close(file);
    throw;
  }
  sf_close(file);
  return audio;
}

// The name used in the unsupported-format message.
const char* describe(OutputFormat format) {
  switch (format) {
  case OutputFormat::kFloat:
    return "32-bit float WAV";
  case OutputFormat::kPcm16:
    return "16-bit WAV";
  case OutputFormat::kPcm24:
    return "24-bit WAV";
  case OutputFormat::kFlac:
    return "24-bit FLAC";
  }
  return "?";
}

// Refuses a path ending in a separator (no file name) or naming a directory. The temporary goes in
// the target's own folder so the final rename stays within one file system.
PendingFile::PendingFile(const std::string& target) : target_(target) {
  const std::filesystem::path path(target);
  if (path.filename().empty()) {
    throw RenderError(kExitBadFile, target + ": cannot write: not a file name");
  }
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw RenderError(kExitBadFile, target + ": cannot write: is a directory");
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string hidden(".");
  // For out/song.wav the pattern is out/.song.wav.XXXXXX; mkstemp replaces the Xs and creates the
  // file exclusively.
  hidden.append(path.filename().string()).append(".XXXXXX");
  std::string pattern = (folder / hidden).string();
  fd_ = ::mkstemp(pattern.data());
  if (fd_ < 0) {
    throw RenderError(kExitBadFile, target + ": cannot write in " + folder.string() + ": " +
                                        std::strerror(errno));
  }
  // Set only once the file exists, so the destructor removes only a file made here.
  temporary_ = pattern;
  // mkstemp makes the file private; give it the permissions a new file gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd_, 0666 & ~mask);
}

// Closes a descriptor still held and, unless commit succeeded, removes the temporary.
PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

// Passes ownership of the descriptor to the caller; afterwards neither commit nor the destructor
// closes it.
int PendingFile::takeDescriptor() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void PendingFile::commit() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // On failure committed_ stays false, so the destructor removes the temporary and the target is
  // untouched.
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw RenderError(kExitBadFile, target_ + ": cannot write: " + std::strerror(errno));
  }
  committed_ = true;
}

// file_ creates the temporary first. The format is checked before the descriptor is taken, so a
// refused format leaves the descriptor with file_, which closes it.
AudioWriter::AudioWriter(const std::string& path, OutputFormat format, int channels, int sampleRate)
    : file_(path) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  switch (format) {
  case OutputFormat::kFloat:
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    break;
  case OutputFormat::kPcm16:
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    break;
  case OutputFormat::kPcm24:
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    break;
  case OutputFormat::kFlac:
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    break;
  }
  if (!sf_format_check(&info)) {
    throw RenderError(kExitBadFile, path + ": cannot write " + describe(format) + " with " +
                                        std::to_string(channels) + " channels at " +
                                        std::to_string(sampleRate) + " Hz");
  }
  const int fd = file_.takeDescriptor();
  // With SF_TRUE libsndfile closes the descriptor at sf_close; when opening fails it is closed
  // here instead.
  sndfile_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!sndfile_) {
    ::close(fd);
    throw RenderError(kExitBadFile, path + ": cannot write: " + sf_strerror(nullptr));
  }
  // Integer formats clip what lies beyond full scale instead of wrapping.
  sf_command(sndfile_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // The peak chunk carries the time of writing; without it equal renders
  // give equal files.
  sf_command(sndfile_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

AudioWriter::~AudioWriter() {
  if (sndfile_) sf_close(sndfile_);
}

// A count of zero or less writes nothing; a short write throws. frames_ totals the frames written.
void AudioWriter::write(const float* interleaved, std::int64_t frames) {
  if (frames <= 0) return;
  if (sf_writef_float(sndfile_, interleaved, frames) != frames) {
    throw RenderError(kExitBadFile, file_.target() + ": cannot write: " + sf_strerror(sndfile_));
  }
  frames_ += frames;
}

void AudioWriter::commit() {
  // sf_close finishes the file's headers; the handle is cleared either way so the destructor does
  // not close it again, and a failure throws before the rename, leaving the target as it was.
  const int status = sf_close(sndfile_);
  sndfile_ = nullptr;
  if (status != 0) {
    throw RenderError(kExitBadFile, file_.target() + ": cannot write: " + sf_error_number(status));
  }
  file_.commit();
}

}  // namespace morvel
