// "/b_allocRead" against the real program: the file is read on the loader thread, the sender
// hears the answer without subscribing, and the buffer holds the file's samples.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

#include <sndfile.h>

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;

ServerProcess::Options serverOptions() {
    ServerProcess::Options o;
    o.binary = AURALITH_BINARY;
    o.extraArgs = {"-m", "4096", "-n", "256", "-b", "64"};
    return o;
}

TEST(SampleLoading, FilesLoadInTheBackgroundAndAnswerTheSender) {
    al_test::TempDir dir;
    // Values exact in 16 bits, so the FLAC file reads back to the same floats.
    std::vector<float> samples;
    for (int i = 0; i < 200; ++i) samples.push_back(static_cast<float>((i % 17) - 8) / 16.0f);
    const struct {
        const char* name;
        int format;
    } files[] = {{"tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT}, {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}};

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());

    int32_t bufnum = 1;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.file(f.name);
        al_test::writeSoundFile(path, al_test::SoundFile{1, 48000, f.format, samples});
        client.send(osc_test::message("/b_allocRead", {bufnum, path, 0, -1}));
        auto done = client.waitFor("/done", 5000ms);
        ASSERT_TRUE(done) << "the sender did not subscribe, yet hears its load\n" << server.stderrText();
        EXPECT_EQ(done->args[0], osc_test::Arg("/b_allocRead"));

        client.send(osc_test::message("/b_getn", {bufnum, 0, 8}));
        auto values = client.waitFor("/b_setn", 3000ms);
        ASSERT_TRUE(values);
        ASSERT_EQ(values->args.size(), 11u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(values->args[3 + i], osc_test::Arg(samples[i])) << i;
        ++bufnum;
    }
    client.send(osc_test::message("/b_allocRead", {bufnum, dir.file("missing.wav").string(), 0, -1}));
    auto failed = client.waitFor("/fail", 5000ms);
    ASSERT_TRUE(failed) << server.stderrText();
}

}  // namespace
