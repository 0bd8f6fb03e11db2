// SPDX-License-Identifier: ISC
// Output audio formats: the file type (WAV, FLAC, Ogg...) and the sample
// encoding, as libsndfile's format word, chosen from the output's name and
// the command line.
#pragma once

#include <string>

#include "programs/media/output_file.h"

namespace morvel {

enum class Encoding { kDefault, kFloat, kPcm8, kPcm16, kPcm24, kPcm32 };

// "float", "8", "16", "24" or "32"; false for anything else.
bool parseEncoding(const std::string& text, Encoding& encoding);

// The libsndfile major type named by a type name or file extension ("wav",
// "aif", "ogg"...; any case), or 0.
int fileTypeNamed(const std::string& name);

// The known type names, for messages and help.
std::string fileTypeNames();

// The output's extension in lower case without the dot; "" for none.
std::string extensionOf(const std::string& name);

// The format to write to `target`: the type from `type` ("" when not
// given) or from the name's extension, or WAV (AU where the output cannot
// seek, as a pipe); the encoding as asked or the type's own (32-bit float
// where the type holds it). Throws RenderError (kExitUsage) for an unknown
// type or extension, a --format that contradicts the extension of a file,
// or an encoding the type cannot hold.
// `typeOption` is false for a program without --format (the live host):
// then no message advises it.
int chooseOutputFormat(const OutputTarget& target, const std::string& type, Encoding encoding,
                       bool typeOption = true);

// "32-bit float WAV", "24-bit FLAC", "Ogg Vorbis"...
std::string describeFormat(int format);

// True when the format keeps samples beyond full scale (float encodings).
bool keepsOverFullScale(int format);

}  // namespace morvel
