#pragma once

// The voice the benchmarks render: SinOsc(freq) * EnvGen(sustained envelope) -> Out to two
// channels, and a World at one block length running N of them in-process, block by block as the
// audio thread would, with no device.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "EngineHeap.h"
#include "synth/common/AlLog.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"

namespace voice_bench {

namespace sd = synthdef_test;

constexpr double kSampleRate = 48000.0;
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

inline void DiscardReply(ReplyAddress*, char*, int) {}

inline bool DiscardLog(const char*, size_t) { return true; }

// A World at one block length with `synths` voices running, as the audio thread would drive it.
class VoiceWorld {
public:
    VoiceWorld(int synths, int blockLength) : mBlockLength(blockLength)
    {
        static const bool installed = (synth_plugins_install(), true);
        (void)installed;
        al_log_set_sink(DiscardLog);
        auralith_heap_init(64 * 1024 * 1024);
        WorldSettings s{};
        s.mNumBuffers = 64;
        s.mMaxClients = 4;
        s.mMaxNodes = 4096;
        s.mMaxSynthDefs = 16;
        s.mMaxWireBufs = 64;
        s.mNumAudioBuses = 128;
        s.mNumInputBuses = 2;
        s.mNumOutputBuses = 2;
        s.mNumControlBuses = 4096;
        s.mBlockLength = static_cast<uint32_t>(blockLength);
        s.mRealTimeMemoryKB = 64 * 1024;
        s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
        s.mNumRandGens = 64;
        s.mRendezvous = true;
        mWorld = World_New(&s);
        if (!mWorld)
            return;
        World_SetSampleRate(mWorld, kSampleRate);
        World_Start(mWorld);
        mReply.mReplyFunc = DiscardReply;
        Perform("/d_recv", {osc_test::Blob{sd::writeFile({VoiceDef()})}});
        for (int i = 0; i < synths; ++i) {
            const float freq = VoiceFrequency(i, synths);
            if (Perform("/s_new", {"bench-voice", kFirstNode + i, 1, 0, "freq", freq, "amp", 0.01f}) != 0)
                return;
        }
        mReady = true;
    }

    ~VoiceWorld()
    {
        if (mWorld) {
            Group_DeleteAll(mWorld->mTopGroup);
            World_FreeAllGraphDefs(mWorld);
            World_Cleanup(mWorld, false);
        }
        auralith_heap_destroy();
        al_log_set_sink(nullptr);
    }

    bool ready() const { return mReady; }

    // One block as the host runs it: hardware outputs cleared, the tree calculated, the
    // notification queues emptied.
    void RunBlock()
    {
        std::fill_n(mWorld->mAudioBuses, static_cast<size_t>(mWorld->mNumOutputBuses) * mBlockLength, 0.f);
        mWorld->mBlockCounter++;
        World_Run(mWorld);
        Notifications_Flush(mWorld);
    }

    float LeftSample() const { return mWorld->mAudioBuses[0]; }

    // Whether the last block left sound on both channels, so that a voice that failed to run
    // cannot pass for a fast one.
    bool Sounding() const
    {
        const auto loud = [](const float* channel, int n) {
            return std::any_of(channel, channel + n, [](float x) { return x != 0.f; });
        };
        return loud(mWorld->mAudioBuses, mBlockLength) && loud(mWorld->mAudioBuses + mBlockLength, mBlockLength);
    }

private:
    int32_t Perform(const char* address, const std::vector<osc_test::Arg>& args)
    {
        osc_test::Bytes packet = osc_test::message(address, args);
        return PerformOSCMessage(mWorld, static_cast<int32_t>(packet.size()), packet.data(), &mReply);
    }

    World* mWorld = nullptr;
    int mBlockLength;
    ReplyAddress mReply{};
    bool mReady = false;
};

}  // namespace voice_bench
