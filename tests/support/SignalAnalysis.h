#pragma once
// Measurements of rendered audio that end-to-end and unit tests assert on, and the test sine
// they are checked against.

#include <cstddef>
#include <span>
#include <vector>

namespace al_test {

// amplitude * sin(2 pi f n / rate + phase) for n = 0 .. frames-1, computed in double.
std::vector<float> makeSine(double frequency, double sampleRate, std::size_t frames, double amplitude = 1.0,
                            double phase = 0.0);

// The frequency of a periodic signal from its rising zero crossings, each placed between two
// samples by linear interpolation: (crossings - 1) periods over the time from the first to
// the last. Near a crossing a sine is almost straight, so one second of a 440 Hz sine at
// 48 kHz gives the frequency far within 0.1 Hz. Returns 0 when there are fewer than two
// rising crossings (silence, DC, less than one period), NaN when a sample is NaN.
double estimateFrequency(std::span<const float> signal, double sampleRate);

// The amplitude of the sinusoid at `frequency` in the signal: one bin of a Hann-windowed
// discrete Fourier transform at exactly that frequency (Goertzel), scaled so that a sine of
// amplitude A that completes many periods in the window gives A. The window keeps a tone's
// leakage far from it low: a tone a semitone away, in a window of a hundred of its periods or more,
// reads below a thousandth of its amplitude. 0 for no samples, NaN when a sample is NaN.
double toneAmplitude(std::span<const float> signal, double sampleRate, double frequency);

// Root mean square; 0 for no samples. Pass a subspan for a window. A NaN sample gives NaN,
// here and in peak(), so that a broken signal cannot pass for a quiet one.
double rms(std::span<const float> signal);

// Largest magnitude; 0 for no samples.
float peak(std::span<const float> signal);

}  // namespace al_test
