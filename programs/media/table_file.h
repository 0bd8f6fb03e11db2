// SPDX-License-Identifier: ISC
// A wavetable as a file: a single-cycle WAV, mono 32-bit float, of the
// table's kCycleFileLength (1024) entries at 44.1 kHz, with no markers (the
// file's length is the cycle, as single-cycle loaders take it). Any audio
// file of one cycle, 256 to 4096 samples long, loads: it is resampled onto
// the table exactly (instrument/table_transfer.h).
#pragma once

#include <string>
#include <vector>

namespace morvel {

// The rate written into a table file's header.
constexpr int kTableFileRate = 44100;

// Writes the table's first kCycleFileLength entries as a single-cycle WAV
// to `path` (a regular file is written under a temporary name and renamed
// into place). Throws RenderError (kExitBadFile) naming the file.
void writeTableFile(const std::string& path, const float* table);

// The kTableSize entries of a table from the single cycle in `path`.
// Throws RenderError (kExitBadFile) naming the file and its problem: not
// audio, empty, not a single cycle (fewer than 256 or more than 4096
// samples), or holding a value that is not a finite number.
std::vector<float> readTableFile(const std::string& path);

}  // namespace morvel
