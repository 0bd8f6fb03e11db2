// SPDX-License-Identifier: ISC
// clean_session: the host check's fixed session played on the instrument with
// the clean voices on (as Morvel's own front ends play it), linked in rather
// than loaded, since the VST 2 plug-in never plays them. It prints the hash
// of every output sample's bits in the host check's form, so the identity
// stage compares the clean voices' bits across the targets as it compares
// the plug-in's.
//
// Usage: clean_session   (exit 0 with the hash; 1 when the output is silent,
//                          out of range or not finite)
#include <cstdio>
#include <memory>

#include "tests/host_check/instrument_session.h"

int main() {
  using namespace fixed_session;
  auto synth = std::make_unique<CycleSynthEffect>(quietHost);
  synth->setSampleRate(static_cast<float>(kSampleRate));
  synth->setCleanVoices(true);
  synth->resume();
  const Result result = playOnInstrument(*synth, true);
  std::printf("output-hash %016llx samples %d peak %.6f\n",
              static_cast<unsigned long long>(result.hash), kSessionLength,
              static_cast<double>(result.peak));
  if (!result.finite || !(result.peak > 0.001f) || !(result.peak < 8.0f)) {
    std::fprintf(stderr, "clean_session: the output is silent, out of range or not finite\n");
    return 1;
  }
  return 0;
}
