// SPDX-License-Identifier: ISC
#include "programs/media/table_file.h"

#include <sndfile.h>

#include "instrument/table_transfer.h"
#include "programs/common/render_error.h"
#include "programs/media/audio_io.h"
#include "programs/media/output_file.h"

namespace morvel {

// Saves and loads wavetables as single-cycle audio files. writeTableFile writes kCycleFileLength
// floats through AudioWriter as mono 32-bit float WAV and commits it. readTableFile decodes any
// input audio and rejects it with cycleProblem's reason, naming the file. It then resamples the
// cycle onto kTableSize entries with cycleToTable.
void writeTableFile(const std::string& path, const float* table) {
  const OutputTarget target = examineOutput(path);
  AudioWriter writer(target, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, kTableFileRate, false);
  writer.write(table, kCycleFileLength);
  writer.commit();
}

std::vector<float> readTableFile(const std::string& path) {
  const InputAudio audio = readInputAudio(path);
  const auto count = static_cast<std::int64_t>(audio.samples.size());
  const std::string problem = cycleProblem(audio.samples.data(), count);
  if (!problem.empty()) {
    throw RenderError(kExitBadFile, displayName(path, false) + ": not a wavetable: " + problem);
  }
  std::vector<float> table(kTableSize);
  cycleToTable(audio.samples.data(), count, table.data());
  return table;
}

}  // namespace morvel
