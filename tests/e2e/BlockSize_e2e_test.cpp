// The control block length (-z) is a detail of scheduling, not of sound: the same synth rendered
// with blocks of 32, 48, 64, 100 and 128 samples records the same samples, bit for bit, as long
// as no control-rate input changes (a changed control ramps across a block, and blocks of other
// lengths ramp differently).

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::kAudio;
using synthdef_test::kControl;
using synthdef_test::output;
using synthdef_test::SynthDef;

constexpr int kBinaryMul = 2;
constexpr size_t kCompared = 9600;  // 0.2 s at 48 kHz

// Out.ar(0, SinOsc.ar(freq) * (amp * 0.75)), the product of the controls made at control rate.
SynthDef scaledSine() {
    SynthDef def("scaled-sine");
    const int controls = def.addControls({{"freq", {440.0f}}, {"amp", {0.5f}}});
    const int gain = def.addUnit("BinaryOpUGen", kControl, {output(controls, 1), def.constant(0.75f)}, 1, kBinaryMul);
    const int sine = def.addUnit("SinOsc", kAudio, {output(controls, 0), def.constant(0.0f)});
    const int product = def.addUnit("BinaryOpUGen", kAudio, {output(sine), output(gain)}, 1, kBinaryMul);
    def.addUnit("Out", kAudio, {def.constant(0.0f), output(product)}, 0);
    return def;
}

// The synth's first kCompared samples as the program records them with blocks of `block`.
std::vector<float> renderWithBlock(int block) {
    const al_test::TempDir dir;
    const std::string path = dir.file("take.wav").string();
    al_e2e::RecordingSession session;
    EXPECT_TRUE(session.start({"-z", std::to_string(block)})) << session.server().stderrText();
    EXPECT_EQ(session.define(scaledSine()), "");
    EXPECT_EQ(session.startRecording(path, "wav", 32), "");
    std::this_thread::sleep_for(20ms);
    session.send(osc_test::message("/s_new", {"scaled-sine", 1000, 0, 0, "freq", 440.0f, "amp", 0.8f}));
    EXPECT_TRUE(session.wait("/n_go", 5000ms, 1000));
    std::this_thread::sleep_for(500ms);
    const std::vector<float> sound = session.stopRecording(path);

    // The synth starts on a block boundary; its sine starts at phase 0, so its first sample may
    // be 0 and the first one that is not is then the second.
    const size_t firstSound = al_e2e::firstAbove(sound);
    if (firstSound >= sound.size()) {
        ADD_FAILURE() << "silent recording";
        return {};
    }
    const size_t start = firstSound % block == 0 ? firstSound : firstSound - 1;
    EXPECT_EQ(start % block, 0u) << "the synth starts at a block boundary";
    if (sound.size() < start + kCompared) {
        ADD_FAILURE() << "recording too short: " << sound.size() << " samples";
        return {};
    }
    return {sound.begin() + static_cast<std::ptrdiff_t>(start),
            sound.begin() + static_cast<std::ptrdiff_t>(start + kCompared)};
}

TEST(BlockSize, EveryBlockLengthRecordsTheSameSamples) {
    const std::vector<float> reference = renderWithBlock(64);
    ASSERT_EQ(reference.size(), kCompared);
    // The reference itself is the sound asked for: 440 Hz at 0.8 × 0.75.
    EXPECT_NEAR(al_test::estimateFrequency(reference, 48000.0), 440.0, 0.1);
    EXPECT_NEAR(al_test::peak(reference), 0.6, 1e-3);

    for (int block : {32, 48, 100, 128}) {
        SCOPED_TRACE(testing::Message() << "-z " << block);
        const std::vector<float> sound = renderWithBlock(block);
        ASSERT_EQ(sound.size(), kCompared);
        size_t differing = 0;
        size_t first = kCompared;
        for (size_t n = 0; n < kCompared; ++n) {
            if (std::memcmp(&sound[n], &reference[n], sizeof(float)) != 0) {
                if (differing++ == 0) first = n;
            }
        }
        EXPECT_EQ(differing, 0u) << "first at sample " << first << ": " << sound[first] << " instead of "
                                 << reference[first];
    }
}

}  // namespace
