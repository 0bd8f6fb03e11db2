// SPDX-License-Identifier: ISC
// timbre_fixture_synth: writes the synthetic inputs of the timbre fixture set
// (vowels with known pitch, vibrato, a glide, a chord, noise, silence and the
// saw and square controls) as FLAC into a folder, and prints their manifest
// lines. make-fixtures.sh runs it; the committed files are its output.
//
// Every tone is additive: each partial below kTopHz is a cosine of its own
// amplitude and phase, so the inputs are free of aliasing and a square has no
// even partials at all. Each file is scaled so that its peak is kPeakDbfs.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double kSeconds = 1.5;
constexpr int kRate = 44100;
constexpr double kTopHz = 18000.0;  // partials above are left out
constexpr double kTopShare = 0.45;  // and above this share of the rate
constexpr double kPeakDbfs = -6.0;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Vibrato of the vibrato fixtures: +-50 cents at 5 Hz.
constexpr double kVibratoCents = 50.0;
constexpr double kVibratoHz = 5.0;

struct Partial {
  double amplitude = 0.0;
  double phase = 0.0;  // radians, of a cosine
};

// A formant: a two-pole resonator at `hz` with bandwidth `width`, scaled to
// unity gain at 0 Hz. Its response at f:
//   H(f) = (1 - 2 r cos(theta) + r^2) / (1 - 2 r cos(theta) e^{-jw} + r^2 e^{-2jw}),
//   r = exp(-pi width / rate), theta = 2 pi hz / rate, w = 2 pi f / rate.
struct Formant {
  double hz;
  double width;
};

std::complex<double> formantResponse(const Formant& f, double hz) {
  const double r = std::exp(-std::numbers::pi * f.width / kRate);
  const double theta = kTwoPi * f.hz / kRate;
  const std::complex<double> z1 = std::polar(1.0, -kTwoPi * hz / kRate);
  const double gain = 1.0 - 2.0 * r * std::cos(theta) + r * r;
  return gain / (1.0 - 2.0 * r * std::cos(theta) * z1 + r * r * z1 * z1);
}

// A vowel: a pulse train whose partials fall as 1/k^slope, through a
// cascade of formants. Answers the partials of a tone at `f0`.
std::vector<Partial> vowel(double f0, double slope, const std::vector<Formant>& formants,
                           double topHz) {
  std::vector<Partial> partials;
  for (int k = 1; k * f0 < topHz; ++k) {
    std::complex<double> h = 1.0 / std::pow(k, slope);
    for (const Formant& f : formants) {
      h *= formantResponse(f, k * f0);
    }
    partials.push_back({std::abs(h), std::arg(h)});
  }
  return partials;
}

int strongest(const std::vector<Partial>& partials) {
  const auto it = std::max_element(
      partials.begin(), partials.end(),
      [](const Partial& a, const Partial& b) { return a.amplitude < b.amplitude; });
  return static_cast<int>(it - partials.begin()) + 1;
}

// A saw (every partial at 1/k) or a square (odd partials at 1/k), with
// the phases of the ideal waveform.
std::vector<Partial> sawOrSquare(double f0, bool square, double topHz) {
  std::vector<Partial> partials;
  for (int k = 1; k * f0 < topHz; ++k) {
    const bool silent = square && k % 2 == 0;
    partials.push_back({silent ? 0.0 : 1.0 / k, -std::numbers::pi / 2});
  }
  return partials;
}

// Instantaneous fundamental, in Hz, at time t.
using PitchCurve = double (*)(double f0, double t);
double steadyPitch(double f0, double) { return f0; }
double vibratoPitch(double f0, double t) {
  return f0 * std::exp2(kVibratoCents / 1200.0 * std::sin(kTwoPi * kVibratoHz * t));
}
// The glide: exponential from f0 * kGlideFrom to f0 * kGlideTo over the file,
// so that f0 is the pitch of its middle, the pitch it has for as long above
// as below.
constexpr double kGlideFrom = 0.775;
constexpr double kGlideTo = 1.0 / kGlideFrom;
double glidePitch(double f0, double t) {
  return f0 * kGlideFrom * std::pow(kGlideTo / kGlideFrom, t / kSeconds);
}

// Sums the partials with the phase of the fundamental following `curve`;
// a partial is silent while it is above kTopHz or kTopShare of the rate.
std::vector<double> additive(const std::vector<Partial>& partials, double f0, PitchCurve curve,
                             int rate) {
  const double top = std::min(kTopHz, kTopShare * rate);
  const auto frames = static_cast<std::size_t>(kSeconds * rate);
  std::vector<double> out(frames, 0.0);
  double phase = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double hz = curve(f0, static_cast<double>(i) / rate);
    double sum = 0.0;
    for (std::size_t k = 0; k < partials.size(); ++k) {
      const double n = static_cast<double>(k + 1);
      if (n * hz < top) {
        sum += partials[k].amplitude * std::cos(n * phase + partials[k].phase);
      }
    }
    out[i] = sum;
    phase = std::fmod(phase + kTwoPi * hz / rate, kTwoPi);
  }
  return out;
}

// Pink noise: white noise through a sum of one-pole low-passes whose
// weights give a -3 dB/octave slope within 0.05 dB above 9 Hz (a
// well-known refined filter for 44.1 kHz).
std::vector<double> pinkNoise(int rate) {
  std::mt19937 random(29);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  double b[7] = {};
  std::vector<double> out(static_cast<std::size_t>(kSeconds * rate));
  for (double& y : out) {
    const double w = white(random);
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    y = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
    b[6] = w * 0.115926;
  }
  return out;
}

bool write(const std::string& path, std::vector<double> samples, int rate) {
  double peak = 0.0;
  for (double s : samples) {
    peak = std::max(peak, std::fabs(s));
  }
  const double scale = peak > 0.0 ? std::pow(10.0, kPeakDbfs / 20.0) / peak : 0.0;
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[i] = static_cast<float>(samples[i] * scale);
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    std::fprintf(stderr, "timbre_fixture_synth: %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  const auto frames = static_cast<sf_count_t>(out.size());
  const bool ok = sf_writef_float(file, out.data(), frames) == frames;
  sf_close(file);
  return ok;
}

struct Fixture {
  std::string name;
  std::string family;
  double f0;  // 0: no pitch
  std::string kind;
  int rate;
  std::vector<double> samples;
};

// An "ah" whose first formant sits on the 4th partial, so that the 4th
// partial is the strongest and the waveform has several similar peaks in
// each period.
std::vector<Partial> formantVowel(double f0) {
  return vowel(f0, 1.0, {{4.0 * f0, 60.0}, {1150.0, 90.0}, {2600.0, 140.0}}, kTopHz);
}

// An "oo" with a steep source and a low first formant: its fundamental is
// the strongest partial.
std::vector<Partial> plainVowel(double f0) {
  return vowel(f0, 2.0, {{250.0, 120.0}, {700.0, 120.0}, {2400.0, 160.0}}, kTopHz);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: timbre_fixture_synth FOLDER\n");
    return 1;
  }
  const std::string folder = argv[1];
  constexpr int kHighRate = 96000;
  std::vector<Fixture> fixtures;
  for (double f0 : {150.0, 110.0}) {
    const std::vector<Partial> partials = formantVowel(f0);
    if (strongest(partials) != 4) {
      std::fprintf(stderr,
                   "timbre_fixture_synth: the vowel at %.0f Hz has its partial %d strongest\n", f0,
                   strongest(partials));
      return 1;
    }
    const std::string hz = std::to_string(static_cast<int>(f0));
    fixtures.push_back({"vowel-ah-" + hz, "formant vowel", f0, "steady", kRate,
                        additive(partials, f0, steadyPitch, kRate)});
    fixtures.push_back({"vowel-ah-" + hz + "-vibrato", "formant vowel", f0, "vibrato", kRate,
                        additive(partials, f0, vibratoPitch, kRate)});
  }
  constexpr double kGlideMiddle = 150.0;
  fixtures.push_back({"vowel-ah-glide", "formant vowel", kGlideMiddle, "glide", kRate,
                      additive(formantVowel(kGlideMiddle), kGlideMiddle, glidePitch, kRate)});
  const std::vector<Partial> oo = plainVowel(150.0);
  if (strongest(oo) != 1) {
    std::fprintf(stderr, "timbre_fixture_synth: the plain vowel has its partial %d strongest\n",
                 strongest(oo));
    return 1;
  }
  fixtures.push_back({"vowel-oo-150", "control", 150.0, "control", kRate,
                      additive(oo, 150.0, steadyPitch, kRate)});
  fixtures.push_back({"saw-110", "control", 110.0, "control", kRate,
                      additive(sawOrSquare(110.0, false, kTopHz), 110.0, steadyPitch, kRate)});
  fixtures.push_back({"square-220", "control", 220.0, "control", kRate,
                      additive(sawOrSquare(220.0, true, kTopHz), 220.0, steadyPitch, kRate)});
  fixtures.push_back({"saw-50-96k", "control", 50.0, "control", kHighRate,
                      additive(sawOrSquare(50.0, false, kTopHz), 50.0, steadyPitch, kHighRate)});
  // The ends of the range a capture should take: 40 Hz at the lowest and
  // the highest rate, 2 kHz at the lowest.
  constexpr int kLowestRate = 22050;
  constexpr int kHighestRate = 192000;
  fixtures.push_back({"saw-40-22k", "control", 40.0, "control", kLowestRate,
                      additive(sawOrSquare(40.0, false, kTopHz), 40.0, steadyPitch, kLowestRate)});
  fixtures.push_back({"saw-40-192k", "control", 40.0, "control", kHighestRate,
                      additive(sawOrSquare(40.0, false, kTopHz), 40.0, steadyPitch, kHighestRate)});
  fixtures.push_back(
      {"saw-2000-22k", "control", 2000.0, "control", kLowestRate,
       additive(sawOrSquare(2000.0, false, kTopHz), 2000.0, steadyPitch, kLowestRate)});
  // A major triad of saws, A3 C#4 E4, each from its own phase.
  std::vector<double> chord(static_cast<std::size_t>(kSeconds * kRate), 0.0);
  for (int semitones : {0, 4, 7}) {
    const double hz = 220.0 * std::exp2(semitones / 12.0);
    std::vector<Partial> saw = sawOrSquare(hz, false, kTopHz);
    for (std::size_t k = 0; k < saw.size(); ++k) {
      saw[k].phase = 0.7 * semitones + 1.3 * static_cast<double>(k);
    }
    const std::vector<double> tone = additive(saw, hz, steadyPitch, kRate);
    for (std::size_t i = 0; i < chord.size(); ++i) {
      chord[i] += tone[i];
    }
  }
  fixtures.push_back({"chord-a-major", "chord", 0.0, "chord", kRate, chord});
  fixtures.push_back({"noise-pink", "noise", 0.0, "noise", kRate, pinkNoise(kRate)});
  fixtures.push_back({"silence", "silence", 0.0, "silence", kRate,
                      std::vector<double>(static_cast<std::size_t>(kSeconds * kRate), 0.0)});

  for (const Fixture& f : fixtures) {
    const std::string file = f.name + ".flac";
    if (!write(folder + "/" + file, f.samples, f.rate)) {
      return 1;
    }
    std::printf("fixtures/%s\t%s\t%.2f\t%s\tsynthetic\n", file.c_str(), f.family.c_str(), f.f0,
                f.kind.c_str());
  }
  return 0;
}
