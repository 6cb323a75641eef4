/*
 * Generates a sine and measures signals by frequency, single-tone amplitude, RMS and peak. The
 * functions share no state, and the measurements let a NaN sample through to the result.
 */
#include "tests/support/SignalAnalysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace al_test {

std::vector<float> makeSine(double frequency, double sampleRate, std::size_t frames, double amplitude, double phase) {
  std::vector<float> out(frames);
  const double step = 2.0 * std::numbers::pi * frequency / sampleRate;
  for (std::size_t n = 0; n < frames; ++n)
    out[n] = static_cast<float>(amplitude * std::sin(step * static_cast<double>(n) + phase));
  return out;
}

double estimateFrequency(std::span<const float> signal, double sampleRate) {
  double first = 0.0;
  double last = 0.0;
  std::size_t crossings = 0;
  // Comparisons with NaN are false, so the crossing search would pass over such a sample
  // unnoticed.
  if (std::any_of(signal.begin(), signal.end(), [](float x) { return std::isnan(x); }))
    return std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n = 1; n < signal.size(); ++n) {
    const double a = signal[n - 1];
    const double b = signal[n];
    // Strict on one side only, so a sample of exactly zero is counted once.
    if (a < 0.0 && b >= 0.0) {
      // From -0.25 to 0.75 the crossing lies 0.25 of a sample after the first.
      const double t = static_cast<double>(n - 1) + a / (a - b);
      if (crossings++ == 0) first = t;
      last = t;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * sampleRate / (last - first);
}

double toneAmplitude(std::span<const float> signal, double sampleRate, double frequency) {
  const std::size_t n = signal.size();
  if (n == 0) return 0.0;
  // The recurrence needs this one cosine for the whole signal; the last two states, s1 and s2,
  // then give the bin's power without a complex sum.
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sampleRate);
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    const double s0 = signal[i] * hann + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  if (power < 0.0) power = 0.0;  // rounding only; a NaN stays NaN
  // A sine of amplitude A gives a bin of magnitude A n / 4 under the Hann window (A n / 2
  // unwindowed, times the window's mean of 1/2).
  return 4.0 * std::sqrt(power) / static_cast<double>(n);
}

double rms(std::span<const float> signal) {
  if (signal.empty()) return 0.0;
  double sum = 0.0;
  for (float x : signal) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(signal.size()));
}

float peak(std::span<const float> signal) {
  float p = 0.0f;
  for (float x : signal) {
    // std::max(p, NaN) would keep p and lose the NaN.
    if (std::isnan(x)) return x;
    p = std::max(p, std::fabs(x));
  }
  return p;
}

}  // namespace al_test
