// Recording the real program while it renders headless: the file has the server's rate and
// channels, about as many frames as the recording lasted, and exactly what was rendered.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using al_test::intArg;
using al_test::ServerProcess;
using al_test::stringArg;
using al_test::UdpOscClient;

ServerProcess::Options serverOptions(std::vector<std::string> extra) {
    return e2e_test::smallServerOptions(std::move(extra));
}

TEST(Recording, AHeadlessServerRecordsWhatItRendersForAsLongAsTheRecordingRuns) {
    const struct {
        const char* format;
        int bits;
        std::vector<std::string> args;
        int channels;
        int sampleRate;
        int fileFormat;
    } cases[] = {
        {"wav", 24, {}, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {"flac", 16, {"-o", "1", "-S", "44100"}, 1, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.bits);
        const al_test::TempDir dir;
        // A directory that does not exist yet: starting creates it.
        const std::string path = (dir.path() / "takes" / (std::string("take.") + c.format)).string();
        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions(c.args))) << server.stderrText();
        UdpOscClient client(server.port());

        const auto sent = std::chrono::steady_clock::now();
        client.send(osc_test::message("/auralith/record/start", {path, c.format, c.bits}));
        auto started = client.waitFor("/auralith/record/start.reply", 5000ms);
        const auto startedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(started);
        ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);
        EXPECT_EQ(stringArg(*started, 1), path);

        std::this_thread::sleep_for(500ms);
        const auto stopping = std::chrono::steady_clock::now();
        client.send(osc_test::message("/auralith/record/stop"));
        auto stopped = client.waitFor("/auralith/record/stop.reply", 5000ms);
        const auto stoppedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(stopped);
        ASSERT_EQ(intArg(*stopped, 0), 1) << stringArg(*stopped, 1);
        EXPECT_EQ(stringArg(*stopped, 1), path);

        // The file is complete once the stop is answered.
        const al_test::SoundFile file = al_test::readSoundFile(path);
        EXPECT_EQ(file.channels, c.channels);
        EXPECT_EQ(file.sampleRate, c.sampleRate);
        EXPECT_EQ(file.format, c.fileFormat);
        // The recording ran at least from the start reply to the stop request and at most from
        // the start request to the stop reply; frames are rendered in real time. A headless
        // renderer that loses the processor for a while skips the time it missed, so on a busy
        // machine the file can be shorter than the time it spans: the lower bound only rules out
        // a recording that stopped or fell far behind.
        const double shortest = std::chrono::duration<double>(stopping - startedAt).count();
        const double longest = std::chrono::duration<double>(stoppedAt - sent).count();
        EXPECT_GE(static_cast<double>(file.frames()), 0.5 * shortest * c.sampleRate);
        EXPECT_LE(static_cast<double>(file.frames()), 1.2 * longest * c.sampleRate);
        // No synths: the server renders silence, and so does the file.
        size_t loud = 0;
        for (float s : file.samples) loud += s != 0.0f;
        EXPECT_EQ(loud, 0u);

        EXPECT_EQ(server.stop(SIGTERM), 0);
    }
}

TEST(Recording, ARecordingThatCannotBeWrittenIsRefusedWithTheReasonAndTheServerKeepsRecordable) {
    const al_test::TempDir dir;
    std::filesystem::create_directory(dir.file("folder"));
    std::ofstream(dir.file("plain.txt")) << "a file, not a directory\n";
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions({}))) << server.stderrText();
    UdpOscClient client(server.port());

    const std::string folder = dir.file("folder").string();
    const std::string underFile = (dir.file("plain.txt") / "sub" / "take.wav").string();
    const struct {
        const char* what;
        std::vector<osc_test::Arg> args;
        std::string error;  // the reply's text begins with it
    } refused[] = {
        {"no path", {}, "no path given"},
        {"empty path", {"", "wav", 24}, "no path given"},
        {"flac depth", {dir.file("refused.flac").string(), "flac", 32}, "unsupported bitDepth (flac takes 16 or 24): flac/32"},
        {"wav depth", {dir.file("refused.wav").string(), "wav", 8}, "unsupported bitDepth (wav takes 16, 24 or 32): wav/8"},
        {"a directory", {folder, "wav", 24}, "File '" + folder + "' could not be opened for writing: not a regular file"},
        {"under a file", {underFile}, "Directory '" + (dir.file("plain.txt") / "sub").string() + "' could not be created: "},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        client.send(osc_test::message("/auralith/record/start", r.args));
        auto reply = client.waitFor("/auralith/record/start.reply", 5000ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(intArg(*reply, 0), 0);
        EXPECT_EQ(stringArg(*reply, 1).rfind(r.error, 0), 0u) << stringArg(*reply, 1);
    }
    client.send(osc_test::message("/auralith/record/stop"));
    auto notRecording = client.waitFor("/auralith/record/stop.reply", 5000ms);
    ASSERT_TRUE(notRecording);
    EXPECT_EQ(intArg(*notRecording, 0), 0);
    EXPECT_EQ(stringArg(*notRecording, 1), "not recording");

    // Only a path: a 24-bit WAV.
    const std::string path = dir.file("default.wav").string();
    client.send(osc_test::message("/auralith/record/start", {path}));
    auto started = client.waitFor("/auralith/record/start.reply", 5000ms);
    ASSERT_TRUE(started);
    ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);
    client.send(osc_test::message("/auralith/record/start", {dir.file("second.wav").string()}));
    auto second = client.waitFor("/auralith/record/start.reply", 5000ms);
    ASSERT_TRUE(second);
    EXPECT_EQ(intArg(*second, 0), 0);
    EXPECT_EQ(stringArg(*second, 1), "already recording");
    std::this_thread::sleep_for(100ms);
    client.send(osc_test::message("/auralith/record/stop"));
    auto stopped = client.waitFor("/auralith/record/stop.reply", 5000ms);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(intArg(*stopped, 0), 1);
    const al_test::SoundFile file = al_test::readSoundFile(path);
    EXPECT_EQ(file.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    EXPECT_GT(file.frames(), 0u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Every format name but "flac" records a WAV file; the server's log says which format it wrote.
TEST(Recording, AFormatTheRecorderDoesNotWriteRecordsWavAndTheLogSaysSo) {
    const al_test::TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions({}))) << server.stderrText();
    UdpOscClient client(server.port());

    const std::string path = dir.file("take.aiff").string();
    client.send(osc_test::message("/auralith/record/start", {path, "aiff", 16}));
    auto started = client.waitFor("/auralith/record/start.reply", 5000ms);
    ASSERT_TRUE(started);
    ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);
    EXPECT_EQ(stringArg(*started, 1), path);
    std::this_thread::sleep_for(100ms);
    client.send(osc_test::message("/auralith/record/stop"));
    ASSERT_TRUE(client.waitFor("/auralith/record/stop.reply", 5000ms));

    EXPECT_EQ(al_test::readSoundFile(path).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_TRUE(server.waitForStderr(
        "[recording] format 'aiff' is not one the recorder writes (wav, flac): writing WAV\n", 5000ms))
        << server.stderrText();
    EXPECT_TRUE(server.waitForStderr("[recording] started: " + path + " (wav, 16bit, ", 5000ms))
        << server.stderrText();
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
