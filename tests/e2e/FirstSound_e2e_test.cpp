// The first sound end to end: a client sends a sine shaped by a percussive envelope, starts it,
// and the recording of the real program holds that sound, sample for sample, in every format a
// recording can take; the synth frees itself when its envelope ends and the output falls silent.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SignalAnalysis.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::kAudio;
using synthdef_test::kControl;
using synthdef_test::output;
using synthdef_test::SynthDef;

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 64;
constexpr double kControlRate = kSampleRate / kBlock;
constexpr double kFrequency = 440.0;
// The attack is not a whole number of control periods (7.5), so the release also shows that
// the fractional part of one stage's length is carried into the next.
constexpr float kAttack = 0.01f;
constexpr float kRelease = 1.5f;
constexpr float kCurve = -4.0f;
constexpr int kCurveShape = 5;
constexpr int kBinaryMul = 2;
constexpr int kDoneFreeSelf = 2;

// SinOsc.ar(440) * EnvGen.kr(perc(attack, release), doneAction: 2) -> Out.ar(0)
SynthDef percussiveSine() {
    SynthDef def("perc-sine");
    const int sine = def.addUnit("SinOsc", kAudio, {def.constant(kFrequency), def.constant(0.0f)});
    std::vector<synthdef_test::Input> env = {
        def.constant(1.0f),  // gate
        def.constant(1.0f),  // level scale
        def.constant(0.0f),  // level bias
        def.constant(1.0f),  // time scale
        def.constant(kDoneFreeSelf),
        // The envelope: initial level, stage count, release node, loop node (none), then level,
        // duration, shape and curve of each stage.
        def.constant(0.0f), def.constant(2.0f), def.constant(-99.0f), def.constant(-99.0f),
        def.constant(1.0f), def.constant(kAttack), def.constant(kCurveShape), def.constant(kCurve),
        def.constant(0.0f), def.constant(kRelease), def.constant(kCurveShape), def.constant(kCurve),
    };
    const int envelope = def.addUnit("EnvGen", kControl, env);
    const int product = def.addUnit("BinaryOpUGen", kAudio, {output(sine), output(envelope)}, 1, kBinaryMul);
    def.addUnit("Out", kAudio, {def.constant(0.0f), output(product)}, 0);
    return def;
}

// The envelope's value at each control period, from the closed form of the curve shape: from
// level l to target T over a length of len periods, l + (T - l) (1 - e^(c k / len)) / (1 - e^c).
// A stage lasts its length truncated; the fraction left over lengthens the next stage. The last
// value is the one the envelope reaches when it ends (the block in which it frees its synth).
std::vector<double> percControlLevels() {
    std::vector<double> levels;
    double level = 0.0;
    double carried = 0.0;
    for (const auto& [target, duration] : {std::pair{1.0, kAttack}, std::pair{0.0, kRelease}}) {
        const double exact = static_cast<double>(duration) * kControlRate + carried;
        const auto periods = std::max<int64_t>(static_cast<int64_t>(exact), 1);
        carried = exact - static_cast<double>(periods);
        const double length = std::max(1.0, exact);
        const double span = (target - level) / (1.0 - std::exp(static_cast<double>(kCurve)));
        const double start = level;
        auto at = [&](int64_t k) { return start + span * (1.0 - std::exp(kCurve * static_cast<double>(k) / length)); };
        for (int64_t k = 0; k < periods; ++k) levels.push_back(at(k));
        level = at(periods);
    }
    levels.push_back(level);
    return levels;
}

// The recording expected from the synth's first block on: the control-rate envelope reaches
// the audio-rate product as a ramp across each block, from the previous block's value to the
// current one, and then multiplies the sine.
std::vector<double> expectedSound(const std::vector<double>& levels) {
    std::vector<double> out;
    for (size_t k = 0; k < levels.size(); ++k) {
        const double previous = k == 0 ? levels[0] : levels[k - 1];
        for (int j = 0; j < kBlock; ++j) {
            const double n = static_cast<double>(out.size());
            const double envelope = previous + j * (levels[k] - previous) / kBlock;
            out.push_back(envelope * std::sin(2.0 * std::numbers::pi * kFrequency * n / kSampleRate));
        }
    }
    return out;
}

TEST(FirstSound, APercussiveSineIsRecordedAsItsClosedFormInEveryFormatAndEndsInSilence) {
    const struct {
        const char* format;
        int bits;
        int fileFormat;
    } cases[] = {
        {"wav", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16}, {"wav", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"wav", 32, SF_FORMAT_WAV | SF_FORMAT_FLOAT},  {"flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"flac", 24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    const al_test::TempDir dir;
    al_e2e::RecordingSession session;
    ASSERT_TRUE(session.start({"-z", std::to_string(kBlock)})) << session.server().stderrText();
    ASSERT_EQ(session.define(percussiveSine()), "");

    const std::vector<double> levels = percControlLevels();
    const std::vector<double> expected = expectedSound(levels);
    int node = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.bits << " bits");
        const std::string path = dir.file(std::string("perc-") + std::to_string(c.bits) + "." + c.format).string();
        ASSERT_EQ(session.startRecording(path, c.format, c.bits), "");
        std::this_thread::sleep_for(20ms);
        session.send(osc_test::message("/s_new", {"perc-sine", ++node, 0, 0}));
        ASSERT_TRUE(session.wait("/n_go", 5000ms, node)) << session.server().stderrText();
        // The envelope frees its synth after 1.51 s.
        ASSERT_TRUE(session.wait("/n_end", 5000ms, node)) << "the done action freed the synth";
        std::this_thread::sleep_for(100ms);
        const std::vector<float> sound = session.stopRecording(path);
        EXPECT_EQ(al_test::readSoundFile(path).format, c.fileFormat);

        // The first block of the synth is silent (its envelope starts at 0, and the product
        // ramps from 0 to 0); the next block starts from 0 too, so the first sample that is
        // not 0 is the second of the synth's second block.
        const size_t firstSound = al_e2e::firstAbove(sound);
        ASSERT_LT(firstSound, sound.size()) << "the recording holds sound";
        ASSERT_EQ((firstSound - 1) % kBlock, 0u) << "sound starts one sample into a block";
        const size_t start = firstSound - 1 - kBlock;
        ASSERT_GE(sound.size(), start + expected.size() + 2 * kBlock) << "the recording outlasts the synth";

        // Sample for sample within 3e-4: the sine's phase increment is a whole number of phase
        // units, so 440 Hz comes out 6e-5 Hz low and its phase lags by up to 6e-4 rad at the
        // end, which the decaying envelope keeps below 1e-4 in the product; the table
        // interpolates linearly (below 1e-6), the ramp runs in single precision, and 16 bits
        // keep 3e-5. A linear decay instead of the curve would be off by up to 0.4, an envelope
        // one block late by 0.05.
        size_t worst = 0;
        double worstError = 0.0;
        for (size_t n = 0; n < expected.size(); ++n) {
            const double error = std::fabs(sound[start + n] - expected[n]);
            if (error > worstError) worstError = error, worst = n;
        }
        EXPECT_LE(worstError, 3e-4) << "at synth sample " << worst << " (block " << worst / kBlock
                                    << "): recorded " << sound[start + worst] << ", expected " << expected[worst];

        // 440 Hz over the first second, while the sine is well above the quantisation.
        const std::span<const float> loud(sound.data() + start + kBlock, static_cast<size_t>(kSampleRate));
        EXPECT_NEAR(al_test::estimateFrequency(loud, kSampleRate), kFrequency, 0.1);

        // Freed with its envelope: nothing after the block in which the envelope ended.
        const size_t freed = start + expected.size();
        const size_t stray = al_e2e::firstAbove({sound.begin() + static_cast<std::ptrdiff_t>(freed), sound.end()});
        EXPECT_EQ(stray, sound.size() - freed) << "sound " << stray << " samples after the synth ended";
        // And nothing before the synth.
        EXPECT_EQ(al_e2e::firstAbove({sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(start)}), start);
    }
}

}  // namespace
