// SPDX-License-Identifier: ISC
// own_session: plays the host check's fixed session through the instrument
// in-process, set up as Morvel's own front ends set it up (steady drift, the
// gate at its default, and the capture given on the command line), and
// prints a hash of every output sample's bits. Built for every target from
// one source, so equal hashes mean the own front ends' sound is the same
// everywhere, as the host check's hash says it of the VST 2 plug-in.
//
// Usage: own_session --capture pitch|peaks   (exit 0: played; 1: output not
//                                           finite; 2: bad usage)
#include <cstdio>
#include <cstring>
#include <memory>

#include "tests/host_check/instrument_session.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--capture") != 0 ||
      (std::strcmp(argv[2], "pitch") != 0 && std::strcmp(argv[2], "peaks") != 0)) {
    std::fprintf(stderr, "usage: own_session --capture pitch|peaks\n");
    return 2;
  }
  using namespace fixed_session;
  auto synth = std::make_unique<CycleSynthEffect>(quietHost);
  synth->setSampleRate(static_cast<float>(kSampleRate));
  synth->setSteadyDrift(true);
  synth->setGateLevel(gateLevelForDecibels(kDefaultGateDecibels));
  synth->allowPitchCapture();
  synth->setCaptureMode(std::strcmp(argv[2], "pitch") == 0 ? CaptureMode::pitch
                                                           : CaptureMode::peaks);
  synth->resume();
  const Result session = playOnInstrument(*synth, false);
  std::printf("output-hash %016llx samples %d peak %.6f\n",
              static_cast<unsigned long long>(session.hash), kSessionLength,
              static_cast<double>(session.peak));
  return session.finite ? 0 : 1;
}
