// Recording the real program while it renders headless: the file has the server's rate and
// channels, about as many frames as the recording lasted, and exactly what was rendered.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/BindMount.h"
#include "tests/support/FileBytes.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/e2e/FileWrites.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SoundFile.h"
#include "tests/support/SynthDefWriter.h"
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

// The sizes a WAV file's header gives, as every reader takes them: the RIFF chunk's, and where
// the data chunk begins and how long it says it is.
struct WavSizes {
    uint32_t riff = 0;
    uint64_t dataStart = 0;
    uint32_t data = 0;
};

uint32_t littleEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

std::optional<WavSizes> wavSizes(const std::string& bytes) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
    WavSizes sizes;
    sizes.riff = littleEndian32(bytes, 4);
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t length = littleEndian32(bytes, at + 4);
        if (bytes.compare(at, 4, "data") == 0) {
            sizes.dataStart = at + 8;
            sizes.data = length;
            return sizes;
        }
        at += 8 + length + (length & 1u);
    }
    return std::nullopt;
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

// A recording the program does not live to stop (SIGKILL, as a crash or a power cut ends it) reads
// up to its last second: the header takes the file's sizes again as the recording goes. It once
// kept the sizes of the start (a RIFF size of 36, data of 0) and no reader found a frame. The
// program is killed once 1.5 s of stereo frames are in the file; what the header gives must
// reach to within a second of that (by the sizes, as every WAV reader takes them, and by
// libsndfile), and a FLAC file, whose stream header gives no length until it is closed, reads up
// to its last encoder block.
TEST(Recording, ARecordingCutByAKillReadsUpToItsLastSecond) {
    constexpr int kRate = 48000;
    const struct {
        const char* format;
        int bits;
        int fileFormat;
        int bytesPerFrame;  // on the disk: for FLAC, about what noise takes
    } cases[] = {
        {"wav", 16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 4},
        {"wav", 24, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 6},
        {"wav", 32, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8},
        {"flac", 16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 4},
    };
    const synthdef_test::Bytes def = synthdef_test::writeFile({e2e_test::noise()}, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.bits);
        const al_test::TempDir dir;
        const std::string path = dir.file(std::string("cut.") + c.format).string();
        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions({"-o", "2"}))) << server.stderrText();
        UdpOscClient client(server.port());
        client.send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(def.begin(), def.end())}}));
        ASSERT_TRUE(client.waitFor("/done", 5000ms)) << server.stderrText();
        client.send(osc_test::message("/s_new", {"noise", 1000, 0, 0}));
        client.send(osc_test::message("/auralith/record/start", {path, c.format, c.bits}));
        auto started = client.waitFor("/auralith/record/start.reply", 5000ms);
        ASSERT_TRUE(started) << server.stderrText();
        ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);

        const auto onDisk = static_cast<std::uintmax_t>(1.5 * kRate * c.bytesPerFrame);
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (std::filesystem::file_size(path) < onDisk && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(std::filesystem::file_size(path), onDisk) << "the recording did not reach 1.5 s";
        EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);

        const std::string bytes = al_test::readFileBytes(path);
        al_test::SoundFile file;
        ASSERT_NO_THROW(file = al_test::readSoundFile(path));
        EXPECT_EQ(file.format, c.fileFormat);
        EXPECT_EQ(file.channels, 2);
        if (c.fileFormat == (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)) {
            EXPECT_GE(file.frames(), static_cast<size_t>(kRate)) << bytes.size() << " bytes";
            continue;
        }
        const std::optional<WavSizes> sizes = wavSizes(bytes);
        ASSERT_TRUE(sizes) << "no data chunk in " << bytes.size() << " bytes";
        const uint64_t dataEnd = sizes->dataStart + sizes->data;
        EXPECT_EQ(sizes->riff, dataEnd - 8) << "the RIFF chunk ends where the data the header gives ends";
        EXPECT_LE(dataEnd, bytes.size());
        EXPECT_LE(bytes.size() - dataEnd, static_cast<uint64_t>(kRate) * c.bytesPerFrame)
            << "the header gives " << sizes->data << " bytes of data, of " << bytes.size() - sizes->dataStart
            << " in the file";
        EXPECT_EQ(file.frames(), sizes->data / static_cast<uint32_t>(c.bytesPerFrame));
        EXPECT_GE(file.frames(), static_cast<size_t>(kRate));
    }
}

// "/b_write" onto the file of the running recording, by its path or by a link to it, closed at once
// or kept open, is refused with the reason: it once put the buffer's file in the recording's place, the recording went on
// into a file no longer at the path and was lost at its stop, which answered success. Whichever
// comes second is refused: a recording start onto a file that "/b_write" left open in a buffer
// too, until "/b_close" has closed it.
TEST(Recording, AWriteOntoAFileAnotherWriteHoldsOpenIsRefusedWithTheReason) {
    const al_test::TempDir dir;
    const std::string take = dir.file("take.wav").string();
    const std::string link = dir.file("link.wav").string();
    std::filesystem::create_symlink("take.wav", link);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions({}))) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_alloc", {0, 100, 1}));
    ASSERT_TRUE(client.waitFor("/done", 5000ms)) << server.stderrText();

    client.send(osc_test::message("/auralith/record/start", {take, "wav", 24}));
    auto started = client.waitFor("/auralith/record/start.reply", 5000ms);
    ASSERT_TRUE(started) << server.stderrText();
    ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);
    for (const std::string& path : {take, link}) {
        for (const int leaveOpen : {0, 1}) {
            client.send(osc_test::message("/b_write", {0, path, "wav", "int16", -1, 0, leaveOpen}));
            auto answer = client.receive(5000ms);
            ASSERT_TRUE(answer) << server.stderrText();
            EXPECT_EQ(*answer, (osc_test::Message{"/fail", {"/b_write", "File '" + path +
                                                                        "' could not be opened: a recording is being "
                                                                        "written to it\n", 0}}));
        }
    }
    std::this_thread::sleep_for(200ms);
    client.send(osc_test::message("/auralith/record/stop"));
    auto stopped = client.waitFor("/auralith/record/stop.reply", 5000ms);
    ASSERT_TRUE(stopped) << server.stderrText();
    EXPECT_EQ(intArg(*stopped, 0), 1) << stringArg(*stopped, 1);
    const al_test::SoundFile recorded = al_test::readSoundFile(take);
    EXPECT_EQ(recorded.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24) << "the recording's file was replaced";
    EXPECT_GT(recorded.frames(), 100u);

    const std::string kept = dir.file("kept.wav").string();
    client.send(osc_test::message("/b_write", {0, kept, "wav", "int16", -1, 0, 1}));
    auto written = client.receive(5000ms);
    ASSERT_TRUE(written) << server.stderrText();
    EXPECT_EQ(*written, (osc_test::Message{"/done", {"/b_write", 0}}));
    client.send(osc_test::message("/auralith/record/start", {kept, "wav", 24}));
    auto refused = client.waitFor("/auralith/record/start.reply", 5000ms);
    ASSERT_TRUE(refused) << server.stderrText();
    EXPECT_EQ(intArg(*refused, 0), 0);
    EXPECT_EQ(stringArg(*refused, 1), "File '" + kept + "' could not be opened for writing: buffer 0 holds it open "
                                      "for writing (/b_write left it open until /b_close)");
    client.send(osc_test::message("/b_close", {0}));
    ASSERT_TRUE(client.waitFor("/done", 5000ms)) << server.stderrText();
    const al_test::SoundFile buffer = al_test::readSoundFile(kept);
    EXPECT_EQ(buffer.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(buffer.frames(), 100u);

    EXPECT_EQ(e2e_test::recordBriefly(client, kept, "wav", 24, 100ms), "") << "once the buffer closed the file";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A file one buffer keeps open ("/b_write" left open) is written by no other buffer's "/b_write",
// closed at once or kept open, in any format, whether the write would replace the file or write
// it in place (a file mounted onto the path): the second write is refused with the reason, and the
// first buffer's file is whole once it is closed. It was once answered "/done" and replaced the
// file (the first buffer's frames then went to a file at no path, lost at its "/b_close"), or wrote
// over it in place (FLAC "lost sync", CAF malformed). The buffer that holds the file may write it
// again: its file is closed first, and the new one is whole.
TEST(Recording, AFileOneBufferKeepsOpenIsWrittenByNoOtherBuffer) {
    const al_test::TempDir dir;
    const std::string host = dir.file("host").string();
    const std::string mounted = dir.file("mounted").string();
    const std::string plain = dir.file("plain").string();
    al_test::writeFileBytes(host, 0);
    al_test::writeFileBytes(mounted, 0);
    al_test::BindMount mount(host, mounted);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions({}))) << server.stderrText();
    UdpOscClient client(server.port());
    const std::vector<float> first = e2e_test::fillBuffer(client, 0, 3000);
    const std::vector<float> second = e2e_test::fillBuffer(client, 1, 50, 7);

    // Where the file is written: replaced at its path, or in place, when the mount was made.
    std::vector<std::pair<std::string, std::string>> places = {{plain, plain}};
    if (mount.mounted()) places.emplace_back(mounted, host);
    for (const auto& [path, file] : places) {
        for (const char* header : {"wav", "aiff", "flac", "caf"}) {
            for (const int leaveOpen : {0, 1}) {
                SCOPED_TRACE(testing::Message() << path << ", " << header << (leaveOpen ? ", kept open" : ""));
                al_test::writeFileBytes(file, 20000);
                ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {0, path, header, "int16", -1, 0, 1})),
                          (osc_test::Message{"/done", {"/b_write", 0}})) << server.stderrText();
                EXPECT_EQ(e2e_test::answerTo(
                              client, osc_test::message("/b_write", {1, path, header, "int16", -1, 0, leaveOpen})),
                          (osc_test::Message{"/fail", {"/b_write", "File '" + path + "' could not be opened: buffer 0 "
                                                       "holds it open for writing (/b_write left it open until "
                                                       "/b_close)\n", 1}}));
                ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_close", {0})),
                          (osc_test::Message{"/done", {"/b_close", 0}}));
                EXPECT_EQ(al_test::readSoundFile(file).samples, first) << "the first buffer's file is not whole";

                // The holder itself writes it again.
                ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {0, path, header, "int16", -1, 0, 1})),
                          (osc_test::Message{"/done", {"/b_write", 0}}));
                EXPECT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {0, path, header, "int16", 50, 0, leaveOpen})),
                          (osc_test::Message{"/done", {"/b_write", 0}}));
                client.send(osc_test::message("/b_close", {0}));
                ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
                EXPECT_EQ(al_test::readSoundFile(file).samples, std::vector<float>(first.begin(), first.begin() + 50));
            }
        }
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// Every file that is open for a write past its command is held, or the write is refused: past
// 4,096 files that buffers keep open, a "/b_write" that would keep one more open is refused with
// the reason (the file at its path left as it was), and so is a recording start; a "/b_write"
// closed at once holds nothing and is written, and a buffer that keeps a file open may keep
// another in its place. Once a buffer closes its file, the next is held. The
// 4,097th was once answered "/done" without being held, and a recording onto it then replaced it.
TEST(Recording, AFileThatCouldNotBeHeldOpenIsNotWritten) {
    constexpr int kHeld = 4096;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < kHeld + 256) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, kHeld + 256);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < kHeld + 256) GTEST_SKIP() << "the server may not open " << kHeld + 256 << " files";
    const al_test::TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::withBuffers(serverOptions({}), kHeld + 1))) << server.stderrText();
    UdpOscClient client(server.port());
    // In bundles of 128, each answered before the next is sent, so no answer is lost.
    const auto inBundles = [&](const std::function<osc_test::Bytes(int)>& command) {
        int failed = 0;
        for (int from = 0; from < kHeld; from += 128) {
            std::vector<osc_test::Bytes> commands;
            for (int i = from; i < from + 128; ++i) commands.push_back(command(i));
            client.send(osc_test::bundle(1, commands));
            client.send(osc_test::message("/sync", {from}));
            if (!client.waitFor("/synced", 10000ms)) return -1;
            for (const osc_test::Message& m : client.skipped) failed += m.address == "/fail";
            client.skipped.clear();
        }
        return failed;
    };
    ASSERT_EQ(inBundles([](int i) { return osc_test::message("/b_alloc", {i, 1}); }), 0) << server.stderrText();
    ASSERT_EQ(inBundles([&](int i) {
                  return osc_test::message("/b_write", {i, dir.file("held" + std::to_string(i)).string(), "wav",
                                                        "int16", -1, 0, 1});
              }),
              0)
        << server.stderrText();

    const std::string path = dir.file("kept.wav").string();
    const std::string before = al_test::writeFileBytes(path, 1400);
    const std::string full = "4096 files are held open for writing already (\"/b_close\" closes one a buffer keeps open)";
    client.send(osc_test::message("/b_alloc", {kHeld, 10}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms));
    EXPECT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {kHeld, path, "wav", "int16", -1, 0, 1})),
              (osc_test::Message{"/fail", {"/b_write", "File '" + path + "' could not be opened: " + full + "\n", kHeld}}));
    EXPECT_EQ(al_test::readFileBytes(path), before);
    client.send(osc_test::message("/auralith/record/start", {path, "wav", 24}));
    auto refused = client.waitFor("/auralith/record/start.reply", 5000ms);
    ASSERT_TRUE(refused) << server.stderrText();
    EXPECT_EQ(intArg(*refused, 0), 0);
    EXPECT_EQ(stringArg(*refused, 1), "File '" + path + "' could not be opened for writing: " + full);
    EXPECT_EQ(al_test::readFileBytes(path), before);

    EXPECT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {kHeld, path, "wav", "int16"})),
              (osc_test::Message{"/done", {"/b_write", kHeld}}));
    // A buffer that keeps a file open gives its slot to the next file it keeps open.
    EXPECT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {2, dir.file("next").string(), "wav", "int16",
                                                                      -1, 0, 1})),
              (osc_test::Message{"/done", {"/b_write", 2}}));
    EXPECT_EQ(al_test::readSoundFile(dir.file("held2")).frames(), 1u);
    ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_close", {0})), (osc_test::Message{"/done", {"/b_close", 0}}));
    EXPECT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {kHeld, path, "wav", "int16", -1, 0, 1})),
              (osc_test::Message{"/done", {"/b_write", kHeld}}));
    ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_close", {1})), (osc_test::Message{"/done", {"/b_close", 1}}));
    EXPECT_EQ(e2e_test::recordBriefly(client, dir.file("take.wav").string(), "wav", 24, 50ms), "");
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A recording written in place over an older, longer take (a file mounted onto the path, a
// writable file mounted into a read-only folder) that the program does not live to stop reads as
// its own frames and none of the older take's: killed 0.3 s in, or right after its stop was asked,
// in FLAC (whose stream header gives no length) and in WAV, also on ext2, which reserves no room
// ahead (the room for its first second is held by zeros written there). The server renders
// silence, so any frame that is not silent is the older take's (a 1 kHz tone). Killed 0.3 s in, a
// FLAC recording once read on into the older take (12,288 new frames, a silent block, then 36,864
// of the old one's).
TEST(Recording, ARecordingInPlaceCutByAKillReadsNoneOfTheOlderTake) {
    constexpr int kRate = 48000;
    const struct {
        const char* format;
        int bits;
        bool readOnlyFolder;
        bool stopFirst;
        al_test::FileSystem kind;
    } cases[] = {
        {"flac", 16, false, false, al_test::FileSystem::Tmpfs},
        {"flac", 24, true, false, al_test::FileSystem::Tmpfs},
        {"flac", 16, false, true, al_test::FileSystem::Tmpfs},
        {"wav", 16, false, false, al_test::FileSystem::Tmpfs},
        {"flac", 16, false, false, al_test::FileSystem::Ext2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.bits << " on " << al_test::nameOf(c.kind)
                                        << (c.readOnlyFolder ? ", in a read-only folder" : ", mounted onto the path")
                                        << (c.stopFirst ? ", killed as its stop was asked" : ", killed 0.3 s in"));
        al_test::SmallDisk disk(4 << 20, 0, c.kind);
        if (!disk.mounted()) GTEST_SKIP() << disk.why();
        const std::filesystem::path host = disk.file("old-take");
        al_test::SoundFile old{2, kRate, std::string(c.format) == "flac" ? SF_FORMAT_FLAC | SF_FORMAT_PCM_16
                                                                          : SF_FORMAT_WAV | SF_FORMAT_PCM_16, {}};
        for (int i = 0; i < 6 * kRate; ++i)
            old.samples.insert(old.samples.end(), 2, 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / kRate)));
        al_test::writeSoundFile(host, old);

        const al_test::TempDir dir;
        const std::filesystem::path folder = dir.file("folder");
        std::filesystem::create_directory(folder);
        const std::string path = (folder / (std::string("take.") + c.format)).string();
        al_test::writeFileBytes(path, 0);
        std::optional<al_test::BindMount> readOnly;
        if (c.readOnlyFolder) {
            readOnly.emplace(folder, folder, true);
            if (!readOnly->mounted()) GTEST_SKIP() << readOnly->why();
        }
        al_test::BindMount file(host, path);
        if (!file.mounted()) GTEST_SKIP() << file.why();

        ServerProcess server;
        ASSERT_TRUE(server.start(serverOptions({"-o", "2"}))) << server.stderrText();
        UdpOscClient client(server.port());
        client.send(osc_test::message("/auralith/record/start", {path, c.format, c.bits}));
        auto started = client.waitFor("/auralith/record/start.reply", 5000ms);
        ASSERT_TRUE(started) << server.stderrText();
        ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);
        if (c.stopFirst)
            client.send(osc_test::message("/auralith/record/stop"));
        else
            std::this_thread::sleep_for(300ms);
        EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);

        al_test::SoundFile recorded;
        ASSERT_NO_THROW(recorded = al_test::readSoundFile(host));
        EXPECT_LT(recorded.frames(), old.frames());
        size_t loud = 0;
        for (const float sample : recorded.samples) loud += sample != 0.0f;
        EXPECT_EQ(loud, 0u) << "of " << recorded.frames() << " frames read, some are the older take's";
    }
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
