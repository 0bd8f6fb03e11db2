// SPDX-License-Identifier: ISC
// The value-to-text operations of AudioEffect: the 8-character texts a host
// shows beside a parameter. All of them write at most 8 characters and the
// terminator, never allocate, and may run on any thread.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio_effect.h"

namespace {

constexpr int kField = 8;
constexpr char kHuge[] = " Huge!  ";
constexpr char kMinusInfinity[] = "  -oo   ";

// Non-negative values from here on need more than the field's 7 integer digits.
constexpr double kPositiveLimit = 10000000.0;
// Negative values from here on (after negation) need more than 6 digits.
constexpr double kNegativeLimit = 1000000.0;
constexpr int32 kLongLimit = 100000000;
constexpr int32 kLongNegativeLimit = -9999999;

constexpr double kPowersOfTen[] = {1.0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

void writeHuge(char* text) { std::memcpy(text, kHuge, sizeof kHuge); }

// Writes the decimal digits of n (n >= 0), padded with zeros to at least
// `width` digits; returns the number of characters written.
int writeDigits(char* out, long long n, int width) {
  char reversed[24];
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (count < width) {
    reversed[count++] = '0';
  }
  for (int i = 0; i < count; ++i) {
    out[i] = reversed[count - 1 - i];
  }
  return count;
}

}  // namespace

// "-oo" for levels that are not positive, otherwise 20·log10 of the value.
void AudioEffect::dB2string(float value, char* text) {
  if (value > 0.0f) {
    float2string(static_cast<float>(20.0 * std::log10(static_cast<double>(value))), text);
  } else {
    std::memcpy(text, kMinusInfinity, sizeof kMinusInfinity);
  }
}

// The frequency whose period is `samples` at the current sample rate.
void AudioEffect::Hz2string(float samples, char* text) {
  double rate = getSampleRate();
  if (samples == 0.0f || std::isnan(samples)) {
    float2string(0.0f, text);
  } else {
    float2string(static_cast<float>(rate / static_cast<double>(samples)), text);
  }
}

// The duration of `samples` in milliseconds at the current sample rate.
void AudioEffect::ms2string(float samples, char* text) {
  double rate = getSampleRate();
  float2string(static_cast<float>(static_cast<double>(samples) * 1000.0 / rate), text);
}

// An 8-character decimal: sign, integer digits, point, then fraction digits
// truncated (never rounded) to fill the field. Values whose integer part does
// not fit the field show " Huge!  ".
void AudioEffect::float2string(float value, char* text) {
  double v = value;
  int pos = 0;
  if (v < 0.0 || std::isnan(v)) {
    text[pos++] = '-';
    v = -v;
    if (v >= kNegativeLimit) {
      writeHuge(text);
      return;
    }
  } else if (v >= kPositiveLimit) {
    writeHuge(text);
    return;
  }
  long long integer = std::isnan(v) ? 0 : static_cast<long long>(std::floor(v));
  pos += writeDigits(text + pos, integer, 1);
  text[pos++] = '.';
  int k = kField - pos;
  if (k > 0) {
    double m = std::fmod(v, 1.0) * kPowersOfTen[k];
    long long fraction = 0;
    if (m > 0.0) {  // also false for NaN
      fraction = static_cast<long long>(std::floor(m));
      long long top = static_cast<long long>(kPowersOfTen[k]) - 1;
      fraction = fraction > top ? top : fraction;
    }
    pos += writeDigits(text + pos, fraction, k);
  }
  text[pos] = 0;
}

// "%7d", or " Huge!  " where that would not fit in 8 characters.
void AudioEffect::long2string(int32 value, char* text) {
  if (value >= kLongLimit || value < kLongNegativeLimit) {
    writeHuge(text);
    return;
  }
  std::snprintf(text, kField + 1, "%7d", static_cast<int>(value));
}
