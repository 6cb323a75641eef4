#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "native/AudioBridgeOps.h"

// A bridge without a World for the audio-thread tests: every block writes the next `blockSize`
// numbers of one running count to each output bus (channel c adds c × 1e6), so a test can see
// whether the device got every rendered sample once, in order, and nothing else.
namespace fakebridge {

struct State {
    int blockSize = 128;
    int outputBuses = 2;
    int inputBuses = 2;
    bool hasWorld = true;
    int ticks = 0;
    double lastNtp = 0.0;
    std::vector<float> out;
    std::vector<float> in;
    std::vector<std::vector<float>> inputSeenPerTick;  // input bus 0 at each tick
    std::vector<uint32_t> initOptions;
    double initRate = 0.0;
    int flushes = 0;
    int schedulerClears = 0;
    // Runs inside every block, before it writes its outputs (a test's slow block).
    std::function<void()> duringTick;
};



inline State& state() {
    static State s;
    return s;
}

namespace detail {

inline void tick(int, int, double ntp) {
    State& s = state();
    if (s.duringTick) s.duringTick();
    s.lastNtp = ntp;
    s.inputSeenPerTick.emplace_back(s.in.begin(), s.in.begin() + s.blockSize);
    for (int c = 0; c < s.outputBuses; ++c) {
        for (int i = 0; i < s.blockSize; ++i) {
            s.out[static_cast<size_t>(c) * s.blockSize + i] =
                static_cast<float>(c * 1'000'000 + s.ticks * s.blockSize + i + 1);
        }
    }
    ++s.ticks;
}

inline float* audioOut() { return state().hasWorld ? state().out.data() : nullptr; }
inline float* audioIn() { return state().hasWorld ? state().in.data() : nullptr; }
inline float* busPool() { return state().hasWorld ? state().out.data() : nullptr; }
inline int busCount() { return state().outputBuses + state().inputBuses; }
inline int numOutputBuses() { return state().hasWorld ? state().outputBuses : 0; }
inline int numInputBuses() { return state().hasWorld ? state().inputBuses : 0; }
inline void init(const uint32_t* options, double rate) {
    state().initOptions.assign(options, options + 14);
    state().initRate = rate;
}
inline void flush(const char*) { ++state().flushes; }
inline void clearScheduler(const char*) { ++state().schedulerClears; }

}  // namespace detail

// Resets the state for a World of that shape and returns ops bound to it.
inline AudioBridgeOps reset(int blockSize, int outputBuses = 2, int inputBuses = 2) {
    using namespace detail;
    State& s = state();
    s = State{};
    s.blockSize = blockSize;
    s.outputBuses = outputBuses;
    s.inputBuses = inputBuses;
    s.out.assign(static_cast<size_t>(blockSize) * outputBuses, 0.0f);
    s.in.assign(static_cast<size_t>(blockSize) * (inputBuses > 0 ? inputBuses : 1), 0.0f);
    AudioBridgeOps ops;
    ops.init = init;
    ops.tick = tick;
    ops.audioOut = audioOut;
    ops.audioIn = audioIn;
    ops.busPool = busPool;
    ops.busCount = busCount;
    ops.numOutputBuses = numOutputBuses;
    ops.numInputBuses = numInputBuses;
    ops.flushIngress = flush;
    ops.clearScheduler = clearScheduler;
    return ops;
}

}  // namespace fakebridge
