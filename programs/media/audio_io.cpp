// SPDX-License-Identifier: ISC
#include "programs/media/audio_io.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "programs/common/render_error.h"
#include "programs/media/audio_format.h"

namespace morvel {
namespace {

constexpr sf_count_t kReadChunkFrames = 65536;

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw RenderError(kExitBadFile, path + ": " + what);
}

std::uint32_t readWord(const unsigned char* p, bool bigEndian) {
  return bigEndian ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                         (std::uint32_t{p[2]} << 8) | p[3]
                   : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) |
                         (std::uint32_t{p[1]} << 8) | p[0];
}

// Reads `count` bytes at `offset` of a file or a memory image; false when
// they are not there.
using ByteReader =
    std::function<bool(std::uint64_t offset, unsigned char* into, std::size_t count)>;

// libsndfile quietly shortens a WAV or AIFF whose sample data was cut off
// and plays what is left. A cut-off file is an error here: walk the chunks
// and compare the sample chunk's announced size with what the file holds.
void checkNotTruncated(const std::string& name, int format, std::uint64_t size,
                       const ByteReader& read) {
  // Only WAV and AIFF major types are checked; any other type returns at once and relies on
  // libsndfile alone.
  const int major = format & SF_FORMAT_TYPEMASK;
  const bool riff = major == SF_FORMAT_WAV;
  const bool aiff = major == SF_FORMAT_AIFF;
  if (!riff && !aiff) {
    return;
  }
  unsigned char head[12];
  const char* dataId = riff ? "data" : "SSND";
  // The walk runs only when the 12-byte container header (id, size, form type) can be read and
  // begins with "RIFF" or "FORM"; otherwise nothing is checked.
  const bool form = read(0, head, sizeof head) && std::memcmp(head, riff ? "RIFF" : "FORM", 4) == 0;
  std::uint64_t pos = sizeof head;
  // Each chunk header is 8 bytes: a four-byte id, then a 32-bit length whose byte order follows
  // the container (little-endian for RIFF, big-endian for AIFF).
  while (form && pos + 8 <= size) {
    unsigned char chunk[8];
    if (!read(pos, chunk, sizeof chunk)) {
      break;
    }
    // Held in 64 bits so that the step below cannot wrap even for a length near the 32-bit
    // maximum.
    const std::uint64_t length = readWord(chunk + 4, aiff);
    if (std::memcmp(chunk, dataId, 4) == 0) {
      // Cannot underflow: the loop only runs while pos + 8 <= size.
      const std::uint64_t available = size - pos - 8;
      // 0 and 0xFFFFFFFF mark a stream written without knowing its length.
      if (length != 0 && length != 0xFFFFFFFF && length > available) {
        fail(name, "truncated audio file: its " + std::string(dataId) + " chunk announces " +
                       std::to_string(length) + " bytes, only " + std::to_string(available) +
                       " follow");
      }
      // Only the first sample chunk is checked, and a sample chunk that fits also ends the walk.
      break;
    }
    // Chunks are padded to an even length: a 13-byte chunk at offset 12 moves pos to 12 + 8 + 13 +
    // 1 = 34. A length running past the end makes the loop condition fail and the walk stop.
    pos += 8 + length + (length & 1);
  }
}

// libsndfile's access to a file image in memory (standard input read whole,
// as libsndfile cannot read most types from a pipe).
struct MemoryFile {
  // Borrowed: the vector must outlive the SNDFILE opened on it and must not change while it is
  // open.
  const std::vector<std::uint8_t>* bytes;
  sf_count_t pos = 0;

  static sf_count_t length(void* self) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(self)->bytes->size());
  }
  // The new position is clamped to 0..length, so on a 100-byte image a seek of 10 from SEEK_END
  // lands at 100, not 110.
  static sf_count_t seek(sf_count_t offset, int whence, void* self) {
    auto* m = static_cast<MemoryFile*>(self);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : length(self);
    m->pos = std::clamp<sf_count_t>(base + offset, 0, length(self));
    return m->pos;
  }
  // Copies at most the bytes left after pos and returns 0 at the end, which libsndfile reads as
  // end of file.
  static sf_count_t read(void* into, sf_count_t count, void* self) {
    auto* m = static_cast<MemoryFile*>(self);
    const sf_count_t n = std::clamp<sf_count_t>(length(self) - m->pos, 0, count);
    std::memcpy(into, m->bytes->data() + m->pos, static_cast<std::size_t>(n));
    m->pos += n;
    return n;
  }
  // Nothing can be written, as the image is only ever opened with SFM_READ.
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* self) { return static_cast<MemoryFile*>(self)->pos; }
};

}  // namespace

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
  const bool standardInput = path == kStandardStream;
  const std::string name = displayName(path, false);
  std::error_code error;
  // The error_code form keeps a missing path from throwing here; fopen then reports it with the
  // system's message.
  if (std::filesystem::is_directory(path, error)) {
    fail(path, "is a directory, not a file");
  }
  // Standard input is used as is and, below, never closed.
  std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (!file) {
    fail(path, std::string("cannot open: ") + std::strerror(errno));
  }
  std::vector<std::uint8_t> bytes;
  unsigned char buffer[65536];
  std::size_t got = 0;
  // fread returns 0 both at end of file and on error; ferror afterwards tells them apart.
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  // Taken before fclose, which would discard the stream's error state.
  const bool bad = std::ferror(file) != 0;
  if (!standardInput) {
    std::fclose(file);
  }
  if (bad) {
    fail(name, "read error");
  }
  return bytes;
}

InputAudio readInputAudio(const std::string& path) {
  const bool standardInput = path == kStandardStream;
  const std::string name = displayName(path, false);
  std::vector<std::uint8_t> image;
  // Points at `image`, which is filled later by assignment; libsndfile only reads through it once
  // sf_open_virtual is called below.
  MemoryFile memory{&image};
  SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read, &MemoryFile::write,
                   &MemoryFile::tell};
  SF_INFO info{};
  SNDFILE* file = nullptr;
  std::uint64_t size = 0;
  ByteReader read;
  if (standardInput) {
    image = readWholeFile(path);
    // An empty input is refused before libsndfile sees it, so that the message names the cause.
    if (image.empty()) {
      fail(name, "nothing to read (empty input)");
    }
    file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    size = image.size();
    // Checks offset first, so `size - offset` never underflows; a range that does not fit entirely
    // returns false.
    read = [&](std::uint64_t offset, unsigned char* into, std::size_t count) {
      if (offset > size || count > size - offset) {
        return false;
      }
      std::memcpy(into, image.data() + offset, count);
      return true;
    };
  } else {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
      fail(path, "is a directory, not a file");
    }
    // Checked beforehand so that a missing or unreadable file is reported with the system's
    // message rather than libsndfile's.
    if (::access(path.c_str(), R_OK) != 0) {
      fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    file = sf_open(path.c_str(), SFM_READ, &info);
    size = std::filesystem::file_size(path, error);
    // Opens the file afresh for each call, so its position never interferes with libsndfile's own
    // handle.
    read = [&path](std::uint64_t offset, unsigned char* into, std::size_t count) {
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) {
        return false;
      }
      const bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
                      std::fread(into, 1, count, f) == count;
      std::fclose(f);
      return ok;
    };
  }
  if (!file) {
    // With a null handle, sf_strerror reports why the last open failed.
    fail(name, std::string("not an audio file that can be read (") + sf_strerror(nullptr) + ")");
  }
  InputAudio audio;
  audio.sampleRate = info.samplerate;
  audio.channels = info.channels;
  // Every failure from here on closes the SNDFILE before the RenderError leaves this function.
  try {
    checkNotTruncated(name, info.format, size, read);
    if (info.channels < 1) {
      fail(name, "audio file has no channels");
    }
    if (info.frames <= 0) {
      fail(name, "audio file holds no samples (empty audio)");
    }
    if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate) {
      fail(name, "sample rate of " + std::to_string(info.samplerate) + " Hz is outside " +
                     std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                     " Hz");
    }
    // Each frame's channels are averaged in double: a stereo frame of 0.5 and -0.25 becomes 0.125.
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> chunk(static_cast<std::size_t>(kReadChunkFrames) * channels);
    // One mixed sample per frame, so the announced frame count is the final size when the file is
    // whole.
    audio.samples.reserve(static_cast<std::size_t>(info.frames));
    for (;;) {
      const sf_count_t got = sf_readf_float(file, chunk.data(), kReadChunkFrames);
      if (got <= 0) {
        break;
      }
      for (sf_count_t frame = 0; frame < got; ++frame) {
        const float* in = chunk.data() + static_cast<std::size_t>(frame) * channels;
        double sum = 0.0;
        for (std::size_t c = 0; c < channels; ++c) {
          sum += in[c];
        }
        audio.samples.push_back(static_cast<float>(sum / static_cast<double>(channels)));
      }
    }
    // A read that stopped early is an error only when libsndfile flags one; otherwise the count
    // test below catches the shortfall.
    if (sf_error(file) != SF_ERR_NO_ERROR) {
      fail(name, std::string("cannot read the audio data (") + sf_strerror(file) + ")");
    }
    // Catches a cut-off file of any type, including those checkNotTruncated does not walk.
    if (static_cast<sf_count_t>(audio.samples.size()) < info.frames) {
      fail(name, "truncated audio file: it announces " + std::to_string(info.frames) +
                     " frames, only " + std::to_string(audio.samples.size()) + " can be read");
    }
    if (audio.samples.empty()) {
      fail(name, "audio file holds no samples (empty audio)");
    }
  } catch (...) {
    sf_close(file);
    throw;
  }
  sf_close(file);
  return audio;
}

AudioWriter::AudioWriter(const OutputTarget& target, int format, int channels, int sampleRate,
                         bool typeOption)
    : file_(target), format_(format) {
  const std::string name = displayName(target.name, true);
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format = format;
  // Rejects an impossible format, channel and rate combination before the descriptor is taken from
  // the OutputFile.
  if (!sf_format_check(&info)) {
    throw RenderError(kExitBadFile, name + ": cannot write " + describeFormat(format) + " with " +
                                        std::to_string(channels) + " channel" +
                                        (channels == 1 ? "" : "s") + " at " +
                                        std::to_string(sampleRate) + " Hz");
  }
  // From here libsndfile owns the descriptor: SF_TRUE makes sf_close close it, and OutputFile no
  // longer holds it.
  const int fd = file_.takeDescriptor();
  // Cleared so that a nonzero errno after sf_open_fd comes from this open.
  errno = 0;
  sndfile_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!sndfile_) {
    const int systemError = errno;
    std::string why = sf_strerror(nullptr);
    // The system's message is added only when libsndfile's text does not already contain it.
    if (systemError != 0 && why.find(std::strerror(systemError)) == std::string::npos) {
      why += std::string(": ") + std::strerror(systemError);
    }
    // Only the types that must seek back to their header fail for want of
    // seeking; the others (AU, raw, FLAC, Ogg) failed for another reason,
    // such as a full disk.
    const int type = format & SF_FORMAT_TYPEMASK;
    const bool streams = type == SF_FORMAT_AU || type == SF_FORMAT_RAW || type == SF_FORMAT_FLAC ||
                         type == SF_FORMAT_OGG;
    // For a header-rewriting type on a target that cannot seek, the advice names the streaming
    // types, as a --format value or as a file extension depending on `typeOption`.
    if (!target.seekable && !streams) {
      throw RenderError(kExitBadFile,
                        name + ": " + describeFormat(format) +
                            " cannot be written to a pipe or device that cannot seek; " +
                            (typeOption ? "choose --format au, raw, flac or ogg"
                                        : "name it .au, .raw, .flac or .ogg") +
                            " (" + why + ")");
    }
    throw RenderError(kExitBadFile, name + ": cannot write: " + why);
  }
  // Integer formats clip what lies beyond full scale instead of wrapping.
  sf_command(sndfile_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // The peak chunk carries the time of writing; without it equal renders
  // give equal files.
  sf_command(sndfile_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

// Runs when commit() was not reached; the OutputFile member is destroyed after this body, so the
// file is closed before its temporary name is removed.
AudioWriter::~AudioWriter() {
  if (sndfile_) {
    sf_close(sndfile_);
  }
}

// Zero or negative counts never reach libsndfile; frames_ grows only by frames written in full.
void AudioWriter::write(const float* interleaved, std::int64_t frames) {
  if (frames <= 0) {
    return;
  }
  // A short write counts as a failure, and frames_ is left unchanged.
  if (sf_writef_float(sndfile_, interleaved, frames) != frames) {
    throw RenderError(kExitBadFile, displayName(file_.target().name, true) +
                                        ": cannot write: " + sf_strerror(sndfile_));
  }
  frames_ += frames;
}

void AudioWriter::updateHeader() {
  // A no-op after commit(), which sets sndfile_ to null.
  if (!sndfile_) {
    return;
  }
  sf_command(sndfile_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (sf_error(sndfile_) != SF_ERR_NO_ERROR) {
    throw RenderError(kExitBadFile, displayName(file_.target().name, true) +
                                        ": cannot write: " + sf_strerror(sndfile_));
  }
}

void AudioWriter::commit() {
  // sf_close flushes the header and closes the descriptor; sndfile_ is cleared before any throw so
  // that the destructor never closes it a second time.
  const int status = sf_close(sndfile_);
  sndfile_ = nullptr;
  if (status != 0) {
    throw RenderError(kExitBadFile, displayName(file_.target().name, true) +
                                        ": cannot write: " + sf_error_number(status));
  }
  // Runs only after libsndfile has closed the file cleanly; it renames a temporary file into
  // place, while its own descriptor is already -1.
  file_.commit();
}

}  // namespace morvel
