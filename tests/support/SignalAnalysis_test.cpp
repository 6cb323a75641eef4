/*
 * Checks the measurements against signals whose answers are known beforehand, mostly sines from
 * makeSine(), alone, summed or disturbed. Edge cases cover empty input, silence, NaN and infinity,
 * where the result must be an exact value or NaN rather than a near one.
 */
#include "tests/support/SignalAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace al_test {
namespace {

TEST(SignalAnalysis, EstimatesTheFrequencyOfASineWithinATenthOfAHertz) {
  const struct {
    const char* name;
    double frequency;
    double sampleRate;
    double seconds;
    double amplitude;
    double phase;
    double offset;  // DC added to every sample
    double noise;   // peak of uniform noise added to every sample
  } cases[] = {
      {"440 Hz for a second at 48 kHz", 440.0, 48000, 1.0, 1.0, 0.0, 0.0, 0.0},
      {"quiet and out of phase", 440.0, 48000, 1.0, 0.001, 2.0, 0.0, 0.0},
      {"fractional frequency", 1000.5, 48000, 1.0, 0.5, 0.3, 0.0, 0.0},
      {"low, few periods", 50.0, 44100, 0.5, 0.9, 1.0, 0.0, 0.0},
      {"near a quarter of the rate", 12345.6, 48000, 1.0, 0.7, 0.0, 0.0, 0.0},
      {"offset from zero", 440.0, 48000, 1.0, 0.5, 0.0, 0.3, 0.0},
      {"with noise", 440.0, 48000, 1.0, 0.5, 0.0, 0.0, 0.001},
  };
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x = makeSine(c.frequency, c.sampleRate, static_cast<std::size_t>(c.seconds * c.sampleRate),
                                    c.amplitude, c.phase);
    std::uniform_real_distribution<double> noise(-c.noise, c.noise);
    // Rows without noise draw from an empty range and add zero. The offset of 0.3 stays below its
    // sine's amplitude of 0.5, so the signal still crosses zero.
    for (float& v : x) v = static_cast<float>(v + c.offset + noise(rng));
    EXPECT_NEAR(estimateFrequency(x, c.sampleRate), c.frequency, 0.1);
  }
}

TEST(SignalAnalysis, GivesNoFrequencyWithoutTwoRisingCrossings) {
  // A period is about 109 samples. These 60 start at zero, rise and then fall below it, so there
  // is no step from negative to non-negative.
  const std::vector<float> half = makeSine(440.0, 48000, 60);  // less than a period
  const std::vector<std::vector<float>> cases = {{}, std::vector<float>(1000, 0.0f), std::vector<float>(1000, -0.5f), half};
  for (const auto& x : cases) EXPECT_EQ(estimateFrequency(x, 48000), 0.0);
}

TEST(SignalAnalysis, NaNIsNeverHiddenByAMeasurement) {
  std::vector<float> x = makeSine(440.0, 48000, 4800);
  // The sine has already reached its crest near sample 27, so peak() must give up a maximum it has
  // found.
  x[100] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(estimateFrequency(x, 48000)));
  EXPECT_TRUE(std::isnan(rms(x)));
  EXPECT_TRUE(std::isnan(peak(x)));
  EXPECT_TRUE(std::isnan(toneAmplitude(x, 48000, 440.0)));
}

// A chord of three tones, each measured at its own amplitude, with nothing read a semitone away
// or between them.
TEST(SignalAnalysis, ToneAmplitudeReadsEachToneOfAChordAndNothingBesideIt) {
  constexpr double kRate = 48000;
  const struct {
    double frequency, amplitude, phase;
  } tones[] = {{261.63, 0.3, 0.0}, {329.63, 0.1, 1.0}, {392.0, 0.02, 2.5}};
  // 0.7 s holds about 183 periods of the lowest tone, enough for the window to separate tones a
  // semitone apart. The periods need not be whole.
  std::vector<float> chord(static_cast<std::size_t>(0.7 * kRate), 0.0f);
  for (const auto& t : tones) {
    const std::vector<float> sine = makeSine(t.frequency, kRate, chord.size(), t.amplitude, t.phase);
    for (std::size_t i = 0; i < chord.size(); ++i) chord[i] += sine[i];
  }
  const double semitone = std::pow(2.0, 1.0 / 12.0);
  for (const auto& t : tones) {
    SCOPED_TRACE(t.frequency);
    // The tolerance is relative: the weakest tone, 0.02, must be read within 0.0002 although a
    // tone of 0.3 sounds beside it.
    EXPECT_NEAR(toneAmplitude(chord, kRate, t.frequency), t.amplitude, 0.01 * t.amplitude);
    // The limit is a thousandth of the loudest tone, 0.0003, for every tone of the chord.
    EXPECT_LT(toneAmplitude(chord, kRate, t.frequency * semitone), 1e-3 * 0.3);
    EXPECT_LT(toneAmplitude(chord, kRate, t.frequency / semitone), 1e-3 * 0.3);
  }
  EXPECT_LT(toneAmplitude(chord, kRate, 300.0), 1e-3 * 0.3) << "between two tones";
  EXPECT_EQ(toneAmplitude(std::vector<float>(4800, 0.0f), kRate, 440.0), 0.0);
  EXPECT_EQ(toneAmplitude({}, kRate, 440.0), 0.0);
}

TEST(SignalAnalysis, RmsAndPeak) {
  // A sine over whole periods has the RMS amplitude / sqrt(2); 1e-6 leaves room for the
  // float rounding of the samples only.
  const std::vector<float> sine = makeSine(480.0, 48000, 4800, 0.5);
  EXPECT_NEAR(rms(sine), 0.5 / std::sqrt(2.0), 1e-6);
  // A period is 100 samples, so sample 25 falls on the crest and the peak is the full amplitude.
  EXPECT_NEAR(peak(sine), 0.5f, 1e-6);

  std::vector<float> burst(200, 0.0f);
  // 0.25 and its square are exact in binary, which allows the tight 1e-12 below. Over both halves
  // the mean square is 0.03125, whose root is 0.25 / sqrt(2).
  for (std::size_t i = 100; i < 200; ++i) burst[i] = (i % 2) ? 0.25f : -0.25f;
  const std::span<const float> all(burst);
  const struct {
    const char* name;
    std::span<const float> window;
    double rms;
    float peak;
  } cases[] = {
      {"silent half", all.first(100), 0.0, 0.0f},
      {"loud half", all.last(100), 0.25, 0.25f},
      {"both", all, 0.25 / std::sqrt(2.0), 0.25f},
      {"nothing", all.first(0), 0.0, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(rms(c.window), c.rms, 1e-12);
    EXPECT_EQ(peak(c.window), c.peak);
  }
  // The largest magnitudes are negative here, so a peak that ignored the sign would give 0.5. The
  // first three samples leave the infinity out.
  const std::vector<float> negative = {0.1f, -0.7f, 0.5f, -std::numeric_limits<float>::infinity()};
  EXPECT_EQ(peak(std::span<const float>(negative).first(3)), 0.7f);
  EXPECT_EQ(peak(negative), std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace al_test
