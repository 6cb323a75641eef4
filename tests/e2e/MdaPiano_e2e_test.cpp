// The piano table through the real program: the file named by --piano-wavetable reaches MdaPiano,
// which plays it; a file shorter than the piano's keygroups is refused with its own log line and
// the piano stays silent, as it does without the option.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RecordingSession.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using synthdef_test::kAudio;
using synthdef_test::output;
using synthdef_test::SynthDef;

constexpr size_t kTableSamples = 586348;

// One note of 440 Hz at velocity 100, its left channel on bus 0.
SynthDef pianoNote() {
    SynthDef def("piano-note");
    std::vector<synthdef_test::Input> inputs;
    for (float v : {440.f, 1.f, 100.f, 0.8f, 0.8f, 0.5f, 0.f, 0.8f, 0.25f, 0.5f, 0.f, 0.5f, 0.f, 0.5f, 0.f})
        inputs.push_back(def.constant(v));
    const int piano = def.addUnit("MdaPiano", kAudio, inputs, 2);
    def.addUnit("Out", kAudio, {def.constant(0.f), output(piano, 0)}, 0);
    return def;
}

// A constant table of `samples` samples, raw and in native byte order.
std::string writeTable(const al_test::TempDir& dir, size_t samples) {
    const std::string path = dir.path().string() + "/piano" + std::to_string(samples) + ".raw";
    const std::vector<int16_t> table(samples, 16384);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size() * 2));
    return path;
}

// The piano's lines belong to the lifecycle log, which AURALITH_QUIET (inherited by the program)
// silences unless it is empty or begins with '0'.
bool lifecycleLogged() {
    const char* quiet = std::getenv("AURALITH_QUIET");
    return quiet == nullptr || quiet[0] == '\0' || quiet[0] == '0';
}

TEST(MdaPianoProgram, TheTableFromTheCommandLinePlaysOnlyAtItsFullSize) {
    al_test::TempDir dir;
    const struct {
        const char* what;
        size_t samples;  // 0: no option
        bool sounds;
        const char* line;
    } cases[] = {
        {"full table", kTableSamples, true, "[piano] wavetable loaded: 586348 samples"},
        {"one sample short", kTableSamples - 1, false,
         "[piano] wavetable too small (586347 samples, at least 586348 needed); MdaPiano stays silent"},
        {"no table", 0, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        if (c.samples > 0) args = {"--piano-wavetable", writeTable(dir, c.samples)};
        al_e2e::RecordingSession session;
        ASSERT_TRUE(session.start(args)) << session.server().stderrText();
        ASSERT_EQ(session.define(pianoNote()), "");
        const std::string path = dir.path().string() + "/" + std::to_string(c.samples) + ".wav";
        ASSERT_EQ(session.startRecording(path), "");
        session.send(osc_test::message("/s_new", {"piano-note", 1000, 1, 0}));
        ASSERT_TRUE(session.sync());
        std::this_thread::sleep_for(300ms);
        const std::vector<float> recorded = session.stopRecording(path);
        ASSERT_FALSE(recorded.empty());
        float peak = 0.f;
        for (float v : recorded) peak = std::max(peak, std::fabs(v));
        // The constant table plays at about 0.45 at first (0.2 volume, trim 1.5, envelope 1.5).
        if (c.sounds)
            EXPECT_GT(peak, 0.3f);
        else
            EXPECT_EQ(peak, 0.f);
        if (c.line != nullptr && lifecycleLogged()) {
            EXPECT_TRUE(session.server().waitForStderr(c.line, 5s)) << session.server().stderrText();
        }
    }
}

}  // namespace
