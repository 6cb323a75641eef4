// Buffer units against the real program: PlayBuf plays a file that "/b_allocRead" loaded, forward,
// twice as fast and backward with looping, and its done action ends its synth; RecordBuf and BufWr
// write what a later "/b_getn" reads back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TempDir.h"

#include <sndfile.h>

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;
using synthdef_test::kAudio;
using synthdef_test::output;
using synthdef_test::SynthDef;

constexpr int kFileFrames = 2000;
constexpr int kRecorded = 512;  // frames each synth records: 8 blocks of 64
constexpr int16_t kSubtract = 1;
constexpr int16_t kMultiply = 2;

// Frame f of the file holds f / 2048: exact in a float file and in every sum below.
float FileValue(int f) { return static_cast<float>(f) / 2048.f; }

class BufferUnitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start(e2e_test::smallServerOptions({"-z", "64"}))) << server_.stderrText();
        client_ = std::make_unique<UdpOscClient>(server_.port());
        client_->send(osc_test::message("/notify", {1}));
        ASSERT_TRUE(client_->waitFor("/done", 5000ms));

        std::vector<float> samples;
        for (int f = 0; f < kFileFrames; ++f) samples.push_back(FileValue(f));
        path_ = dir_.file("ramp.wav").string();
        al_test::writeSoundFile(path_, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples});
        client_->send(osc_test::message("/b_allocRead", {0, path_, 0, -1}));
        auto done = client_->waitFor("/done", 5000ms);
        ASSERT_TRUE(done) << server_.stderrText();
    }

    void define(const SynthDef& def) {
        const synthdef_test::Bytes file = synthdef_test::writeFile({def});
        client_->send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}));
        auto answer = client_->waitFor("/done", 5000ms);
        ASSERT_TRUE(answer) << server_.stderrText();
    }

    void allocate(int bufnum, int frames) {
        client_->send(osc_test::message("/b_alloc", {bufnum, frames, 1}));
        ASSERT_TRUE(client_->waitFor("/done", 5000ms));
    }

    // Starts `def` and waits for its synth to end.
    void play(const std::string& name, int node) {
        client_->send(osc_test::message("/s_new", {name, node, 0, 0}));
        auto ended = client_->waitFor("/n_end", 5000ms);
        ASSERT_TRUE(ended) << server_.stderrText();
        EXPECT_EQ(al_test::intArg(*ended, 0), node);
    }

    // `count` samples of buffer `bufnum` from frame `start`, by "/b_getn".
    std::vector<float> read(int bufnum, int start, int count) {
        client_->send(osc_test::message("/b_getn", {bufnum, start, count}));
        auto values = client_->waitFor("/b_setn", 3000ms);
        std::vector<float> out;
        if (!values) return out;
        for (size_t i = 3; i < values->args.size(); ++i) out.push_back(std::get<float>(values->args[i].value));
        return out;
    }

    std::vector<float> readAll(int bufnum, int count) {
        std::vector<float> out;
        for (int start = 0; start < count; start += 128) {
            const std::vector<float> piece = read(bufnum, start, std::min(128, count - start));
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
    }

    al_test::TempDir dir_;
    std::string path_;
    ServerProcess server_;
    std::unique_ptr<UdpOscClient> client_;
};

// PlayBuf(0, rate, loop) -> RecordBuf(1), which ends the synth when buffer 1 is full.
SynthDef playAndRecord(const std::string& name, float rate) {
    SynthDef def(name);
    const int player = def.addUnit("PlayBuf", kAudio,
                                   {def.constant(0), def.constant(rate), def.constant(0), def.constant(0),
                                    def.constant(1), def.constant(0)});
    def.addUnit("RecordBuf", kAudio,
                {def.constant(1), def.constant(0), def.constant(1), def.constant(0), def.constant(1), def.constant(0),
                 def.constant(0), def.constant(2), output(player)},
                0);
    return def;
}

TEST_F(BufferUnitsTest, PlayBufPlaysTheLoadedFileAndRecordBufKeepsIt) {
    const struct {
        const char* name;
        float rate;
        int (*frame)(int k);
    } cases[] = {
        {"rate1", 1.f, [](int k) { return k; }},
        {"rate2", 2.f, [](int k) { return 2 * k; }},
        {"rateMinus1", -1.f, [](int k) { return (kFileFrames - k) % kFileFrames; }},
    };
    int node = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        allocate(1, kRecorded);
        define(playAndRecord(c.name, c.rate));
        play(c.name, ++node);
        std::vector<float> expected;
        for (int k = 0; k < kRecorded; ++k) expected.push_back(FileValue(c.frame(k)));
        // Whole frames read cubically are the frames themselves.
        EXPECT_EQ(readAll(1, kRecorded), expected);
    }
}

TEST_F(BufferUnitsTest, PlayBufsDoneActionEndsItsSynth) {
    // Not looping, 2000 frames at rate 4: done after 500 samples, freed at the end of that block.
    SynthDef def("once");
    def.addUnit("PlayBuf", kAudio,
                {def.constant(0), def.constant(4), def.constant(0), def.constant(0), def.constant(0), def.constant(2)});
    define(def);
    const auto started = std::chrono::steady_clock::now();
    play("once", 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
}

TEST_F(BufferUnitsTest, BufWrWritesAtItsPhase) {
    // phase = 511 - 2048 x file(f) = 511 - f: the file's first 512 frames land in buffer 2 reversed.
    allocate(1, kRecorded);
    allocate(2, kRecorded);
    SynthDef def("reverse");
    const auto player = [&] {
        return def.addUnit("PlayBuf", kAudio,
                           {def.constant(0), def.constant(1), def.constant(0), def.constant(0), def.constant(0),
                            def.constant(0)});
    };
    const int frames = def.addUnit("BinaryOpUGen", kAudio, {output(player()), def.constant(2048)}, 1, kMultiply);
    const int phase = def.addUnit("BinaryOpUGen", kAudio, {def.constant(511), output(frames)}, 1, kSubtract);
    def.addUnit("BufWr", kAudio, {def.constant(2), output(phase), def.constant(0), output(player())}, 0);
    // RecordBuf only to end the synth after exactly 512 samples.
    def.addUnit("RecordBuf", kAudio,
                {def.constant(1), def.constant(0), def.constant(1), def.constant(0), def.constant(1), def.constant(0),
                 def.constant(0), def.constant(2), output(player())},
                0);
    define(def);
    play("reverse", 3000);
    std::vector<float> expected;
    for (int f = 0; f < kRecorded; ++f) expected.push_back(FileValue(kRecorded - 1 - f));
    EXPECT_EQ(readAll(2, kRecorded), expected);
}

}  // namespace
