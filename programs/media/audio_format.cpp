// SPDX-License-Identifier: ISC
#include "programs/media/audio_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "programs/common/render_error.h"

namespace morvel {
namespace {

// Checked when choosing an encoding; every type takes this rate and one
// channel, the writer checks the render's own once it knows them.
constexpr int kCheckRate = 48000;

// One choosable output type: several names may share a major (wav and wave), and lossy types are
// told apart by codec, as Ogg Vorbis and Ogg Opus both use SF_FORMAT_OGG.
struct FileType {
  std::string name;     // extension and --format name
  std::string display;  // in messages: "WAV", "Ogg Vorbis"
  int major;
  int codec;  // the one encoding of a lossy type; 0 for PCM types
};

// The types users know by name first; then every other type libsndfile
// reports under its own extension.
const std::vector<FileType>& fileTypes() {
  // Built once on first use as a function-local static, so libsndfile is queried once per process.
  static const std::vector<FileType> types = [] {
    std::vector<FileType> list = {
        {"wav", "WAV", SF_FORMAT_WAV, 0},
        {"wave", "WAV", SF_FORMAT_WAV, 0},
        {"flac", "FLAC", SF_FORMAT_FLAC, 0},
        {"ogg", "Ogg Vorbis", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
        {"oga", "Ogg Vorbis", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
        {"opus", "Ogg Opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
        {"aiff", "AIFF", SF_FORMAT_AIFF, 0},
        {"aif", "AIFF", SF_FORMAT_AIFF, 0},
        {"aifc", "AIFF", SF_FORMAT_AIFF, 0},
        {"au", "AU", SF_FORMAT_AU, 0},
        {"snd", "AU", SF_FORMAT_AU, 0},
        {"caf", "CAF", SF_FORMAT_CAF, 0},
        {"w64", "W64", SF_FORMAT_W64, 0},
        {"rf64", "RF64", SF_FORMAT_RF64, 0},
        {"raw", "raw", SF_FORMAT_RAW, 0},
        {"mp3", "MP3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    };
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
      SF_FORMAT_INFO info{};
      info.format = i;
      if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) {
        continue;
      }
      const std::string extension = info.extension ? info.extension : "";
      const bool known = std::any_of(list.begin(), list.end(), [&](const FileType& t) {
        // A type libsndfile reports is skipped when its extension or its major is already listed,
        // so a major listed above is not added again under another extension.
        return t.name == extension || t.major == info.format;
      });
      // Types with no extension are left out, since they could not be named.
      if (!extension.empty() && !known) {
        list.push_back({extension, extension, info.format, 0});
      }
    }
    return list;
  }();
  return types;
}

const FileType* findType(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    // Casting to unsigned char before tolower keeps negative char values out of its domain.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const FileType& t : fileTypes()) {
    if (t.name == lower) {
      return &t;
    }
  }
  return nullptr;
}

bool writable(int format) {
  SF_INFO info{};
  info.samplerate = kCheckRate;
  info.channels = 1;
  info.format = format;
  // sf_format_check tells whether this build of libsndfile can write the format, without opening a
  // file.
  return sf_format_check(&info) != 0;
}

// The encodings an asked-for one may stand for (8-bit is unsigned in WAV).
std::vector<int> subtypesOf(Encoding encoding) {
  switch (encoding) {
  case Encoding::kFloat:
    return {SF_FORMAT_FLOAT};
  case Encoding::kPcm8:
    // Tried in order: signed 8-bit first, unsigned where the type only takes that, as WAV does.
    return {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
  case Encoding::kPcm16:
    return {SF_FORMAT_PCM_16};
  case Encoding::kPcm24:
    return {SF_FORMAT_PCM_24};
  case Encoding::kPcm32:
    return {SF_FORMAT_PCM_32};
  // kDefault falls through to the list below; chooseOutputFormat takes the first the type accepts,
  // so FLAC, which holds no float, gets 24-bit.
  case Encoding::kDefault:
    break;
  }
  // A type's own encoding: float where it holds float, else the deepest PCM.
  return {SF_FORMAT_FLOAT, SF_FORMAT_PCM_24, SF_FORMAT_PCM_16, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
}

const char* encodingName(Encoding encoding) {
  switch (encoding) {
  case Encoding::kFloat:
    return "32-bit float";
  case Encoding::kPcm8:
    return "8-bit";
  case Encoding::kPcm16:
    return "16-bit";
  case Encoding::kPcm24:
    return "24-bit";
  case Encoding::kPcm32:
    return "32-bit";
  case Encoding::kDefault:
    break;
  }
  return "default";
}

// [[noreturn]] lets chooseOutputFormat end its paths with usage() and no return.
[[noreturn]] void usage(const std::string& what) { throw RenderError(kExitUsage, what); }

}  // namespace

bool parseEncoding(const std::string& text, Encoding& encoding) {
  static const std::pair<const char*, Encoding> names[] = {{"float", Encoding::kFloat},
                                                           {"8", Encoding::kPcm8},
                                                           {"16", Encoding::kPcm16},
                                                           {"24", Encoding::kPcm24},
                                                           {"32", Encoding::kPcm32}};
  for (const auto& [name, value] : names) {
    if (text == name) {
      encoding = value;
      return true;
    }
  }
  return false;
}

int fileTypeNamed(const std::string& name) {
  const FileType* type = findType(name);
  return type ? type->major : 0;
}

std::string fileTypeNames() {
  std::string names;
  for (const FileType& t : fileTypes()) {
    // A type counts as writable if its codec or 16-bit PCM, float or unsigned 8-bit works;
    // otherwise it is only readable and is not offered.
    if (!writable(t.major | (t.codec ? t.codec : SF_FORMAT_PCM_16)) &&
        !writable(t.major | SF_FORMAT_FLOAT) && !writable(t.major | SF_FORMAT_PCM_U8)) {
      continue;  // read only
    }
    names += (names.empty() ? "" : ", ") + t.name;
  }
  return names;
}

std::string extensionOf(const std::string& name) {
  // path::extension() keeps the dot and takes only the last suffix, so 'take.final.WAV' gives
  // 'wav' once the dot is dropped and the case lowered.
  std::string extension = std::filesystem::path(name).extension().string();
  if (extension.empty()) {
    return "";
  }
  extension.erase(0, 1);
  for (char& c : extension) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return extension;
}

int chooseOutputFormat(const OutputTarget& target, const std::string& type, Encoding encoding,
                       bool typeOption) {
  const bool file = target.kind == OutputKind::kFile;
  // Standard output has no name to take an extension from.
  const std::string extension = target.standardOutput ? "" : extensionOf(target.name);
  const FileType* byName = extension.empty() ? nullptr : findType(extension);
  const FileType* chosen = nullptr;
  if (!type.empty()) {
    chosen = findType(type);
    if (!chosen) {
      usage("--format: '" + type + "' is not a known type (" + fileTypeNames() + ")");
    }
    // An explicit type still refuses a file whose extension is not an audio type, so 'out.txt'
    // with --format wav is an error.
    if (file && !extension.empty() && !byName) {
      usage(target.name + ": '." + extension + "' is not an audio file extension; name the file ." +
            chosen->name);
    }
    // Codecs are compared too, so --format opus for 'a.ogg' (Vorbis) contradicts even though both
    // are Ogg.
    if (file && byName && (byName->major != chosen->major || byName->codec != chosen->codec)) {
      usage("--format " + type + " contradicts the name " + target.name + ", which says " +
            byName->display + "; name the file ." + chosen->name + " or leave --format out");
    }
  } else if (byName) {
    chosen = byName;
  } else if (file && !extension.empty()) {
    usage(target.name + ": '." + extension + "' is not an audio file extension (" +
          fileTypeNames() + ")" + (typeOption ? ", or give the type with --format" : ""));
  } else {
    // With no type and no extension, or a non-file output with an unknown one, a seekable output
    // gets WAV and one that cannot seek, as a pipe, gets AU.
    chosen = findType(target.seekable ? "wav" : "au");
  }

  // A lossy type has exactly one encoding, so any asked-for encoding is refused rather than
  // ignored.
  if (chosen->codec != 0) {
    if (encoding != Encoding::kDefault) {
      usage(std::string("--encoding: ") + chosen->display + " has no " + encodingName(encoding) +
            " samples; it is always coded");
    }
    if (!writable(chosen->major | chosen->codec)) {
      usage(chosen->display + " cannot be written by this build of libsndfile");
    }
    return chosen->major | chosen->codec;
  }
  for (int subtype : subtypesOf(encoding)) {
    if (writable(chosen->major | subtype)) {
      return chosen->major | subtype;
    }
  }
  // Not one default candidate was writable, so the type is read-only in this build.
  if (encoding == Encoding::kDefault) {
    usage(chosen->display + " files can be read but not written");
  }
  usage(std::string("--encoding: ") + chosen->display + " cannot hold " + encodingName(encoding) +
        " samples");
}

std::string describeFormat(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  const int subtype = format & SF_FORMAT_SUBMASK;
  std::string type;
  for (const FileType& t : fileTypes()) {
    // The first match wins, which is why the familiar names lead the list; a PCM type matches any
    // subtype, a lossy one only its own codec.
    if (t.major == major && (t.codec == 0 || t.codec == subtype)) {
      type = t.display;
      break;
    }
  }
  switch (subtype) {
  case SF_FORMAT_FLOAT:
    return "32-bit float " + type;
  case SF_FORMAT_DOUBLE:
    return "64-bit float " + type;
  case SF_FORMAT_PCM_S8:
  case SF_FORMAT_PCM_U8:
    return "8-bit " + type;
  case SF_FORMAT_PCM_16:
    return "16-bit " + type;
  case SF_FORMAT_PCM_24:
    return "24-bit " + type;
  case SF_FORMAT_PCM_32:
    return "32-bit " + type;
  default:
    // Coded and other subtypes get the type's name alone, as 'Ogg Vorbis'; a major not in the list
    // gives an empty string.
    return type;
  }
}

bool keepsOverFullScale(int format) {
  const int subtype = format & SF_FORMAT_SUBMASK;
  // Only float encodings qualify; integer PCM cannot hold values past full scale.
  return subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
}

}  // namespace morvel
