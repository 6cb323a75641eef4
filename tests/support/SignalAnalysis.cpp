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
  if (std::any_of(signal.begin(), signal.end(), [](float x) { return std::isnan(x); }))
    return std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n = 1; n < signal.size(); ++n) {
    const double a = signal[n - 1];
    const double b = signal[n];
    if (a < 0.0 && b >= 0.0) {
      const double t = static_cast<double>(n - 1) + a / (a - b);
      if (crossings++ == 0) first = t;
      last = t;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * sampleRate / (last - first);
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
    if (std::isnan(x)) return x;
    p = std::max(p, std::fabs(x));
  }
  return p;
}

}  // namespace al_test
