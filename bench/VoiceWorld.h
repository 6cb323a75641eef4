#pragma once

// The voice the benchmarks render: SinOsc(freq) * EnvGen(sustained envelope) -> Out to two
// channels, and a World at one block length running N of them in-process.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench/BenchWorld.h"

namespace voice_bench {

namespace sd = synthdef_test;

using bench_world::kSampleRate;
constexpr int kFirstNode = 1000;

// Voice i of n, spread over four octaves so that no two voices share a phase increment.
inline float VoiceFrequency(int i, int n)
{
    return 110.f * static_cast<float>(1.0 + 15.0 * i / std::max(1, n));
}

// SinOsc.ar(freq) * EnvGen.kr(gate, amp, envelope) -> Out.ar(0, [sig, sig]): one control unit,
// the oscillator, the envelope, one multiply and one Out that writes both channels; the cheapest
// graph that fills two channels. The envelope rises to its sustain level in 10 ms and holds there
// for the rest of the run while the gate stays open.
inline sd::SynthDef VoiceDef()
{
    sd::SynthDef def("bench-voice");
    const int controls = def.addControls({{"freq", {440.f}}, {"amp", {0.1f}}, {"gate", {1.f}}});
    const int sine = def.addUnit("SinOsc", sd::kAudio, {sd::output(controls, 0), def.constant(0.f)});
    constexpr float kNoLoop = -99.f;
    constexpr float kLinear = 1.f;
    constexpr float kFreeSynth = 2.f;
    const std::vector<float> envelope = {
        0.f, 2.f, 1.f, kNoLoop,       // start at 0; two stages; sustain before stage 1; no loop
        1.f, 0.01f, kLinear, 0.f,     // attack to 1 in 10 ms
        0.f, 0.1f, kLinear, 0.f,      // release to 0 in 100 ms
    };
    std::vector<sd::Input> envInputs = {sd::output(controls, 2), sd::output(controls, 1), def.constant(0.f),
                                        def.constant(1.f), def.constant(kFreeSynth)};
    for (float value : envelope)
        envInputs.push_back(def.constant(value));
    const int env = def.addUnit("EnvGen", sd::kControl, envInputs);
    constexpr int16_t kMultiply = 2;
    const int scaled = def.addUnit("BinaryOpUGen", sd::kAudio, {sd::output(sine), sd::output(env)}, 1, kMultiply);
    def.addUnit("Out", sd::kAudio, {def.constant(0.f), sd::output(scaled), sd::output(scaled)}, 0);
    return def;
}

// A World at one block length with `synths` voices running.
class VoiceWorld : public bench_world::BenchWorld {
public:
    VoiceWorld(int synths, int blockLength)
        : BenchWorld({.blockLength = blockLength, .maxNodes = 4096, .maxWireBufs = 64, .realTimeMemoryKB = 64 * 1024})
    {
        if (!world() || Perform("/d_recv", {osc_test::Blob{sd::writeFile({VoiceDef()})}}) != 0)
            return;
        for (int i = 0; i < synths; ++i) {
            const float freq = VoiceFrequency(i, synths);
            if (Perform("/s_new", {"bench-voice", kFirstNode + i, 1, 0, "freq", freq, "amp", 0.01f}) != 0)
                return;
        }
        mReady = true;
    }

    bool ready() const { return mReady; }

    // Whether the last block left sound on both channels.
    bool Sounding() const { return BenchWorld::Sounding(0) && BenchWorld::Sounding(1); }

private:
    bool mReady = false;
};

}  // namespace voice_bench
