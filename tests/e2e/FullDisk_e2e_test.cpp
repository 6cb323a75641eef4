// The real program writing to a disk that fills up (a small tmpfs): "/b_write" and recordings
// answer that the file is not whole, with the system's reason, whatever the format; a "/b_write"
// leaves the file at its path as it was, and a recording's file keeps what the disk took. libsndfile's FLAC encoder writes its last block while the file is
// closed, and the closing does not report that write failing; the answers must not trust it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/FileWrites.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/BindMount.h"
#include "tests/support/FileBytes.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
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

constexpr size_t kDisk = 64 * 1024;
constexpr size_t kRoom = 4 * 1024;

// Noise in [-0.5, 0.5): FLAC keeps it at nearly its 16-bit size.
std::vector<osc_test::Arg> noiseValues(int count) {
    std::vector<osc_test::Arg> values;
    uint32_t seed = 1;
    for (int i = 0; i < count; ++i)
        values.emplace_back(static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f);
    return values;
}

// 4,000 frames of 16-bit samples (8 kB) onto a disk with 4 kB left. As FLAC they are less than one
// encoder block, so all of them are written while the file is closed. The file of 1,400 bytes
// already at the path stays as it was: the new one is written beside it, and removed.
TEST(FullDisk, AWriteTheDiskDidNotHoldAnswersFailWhateverTheFormatAndLeavesTheFileThere) {
    al_test::SmallDisk disk(kDisk);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string before = al_test::writeFileBytes(disk.file("b.wav"), 1400);
    al_test::writeFileBytes(disk.file("b.flac"), 1400);
    ASSERT_TRUE(disk.fillLeaving(kRoom));

    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_alloc", {0, 4000, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    std::vector<osc_test::Arg> setn = {0, 0, 4000};
    for (const osc_test::Arg& value : noiseValues(4000)) setn.push_back(value);
    client.send(osc_test::message("/b_setn", setn));

    for (const char* header : {"wav", "flac"}) {
        SCOPED_TRACE(header);
        const std::string path = disk.file(std::string("b.") + header).string();
        client.send(osc_test::message("/b_write", {0, path, header, "int16"}));
        auto answer = client.waitFor("/fail", 3000ms);
        ASSERT_TRUE(answer) << "answered /done, or not at all\n" << server.stderrText();
        EXPECT_EQ(*answer, (osc_test::Message{"/fail", {"/b_write", "File '" + path + "' could not be written: No space left on device\n", 0}}));
        EXPECT_TRUE(server.waitForStderr("File '" + path + "' is left as it was before the write.", 3000ms))
            << server.stderrText();
        EXPECT_EQ(al_test::readFileBytes(path), before);
        EXPECT_EQ(al_test::namesIn(disk.path()), (std::vector<std::string>{"b.flac", "b.wav", "filler"}))
            << "the new file is not left behind";
    }

    // With room, the same write is whole, and replaces the file.
    std::filesystem::remove(disk.file("filler"));
    const std::string path = disk.file("b.flac").string();
    client.send(osc_test::message("/b_write", {0, path, "flac", "int16"}));
    auto done = client.waitFor("/done", 3000ms);
    ASSERT_TRUE(done) << server.stderrText();
    EXPECT_EQ(*done, (osc_test::Message{"/done", {"/b_write", 0}}));
    EXPECT_EQ(al_test::readSoundFile(path).frames(), 4000u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The WAV recording outgrows the room while it runs. The FLAC one is kept under one encoder block
// (4,096 frames, 85 ms) but over the room (some 700 frames of 24-bit stereo), so that what fails
// is the last block, written while the file is closed.
TEST(FullDisk, ARecordingTheDiskDidNotHoldStopsWithTheReasonWhateverTheFormat) {
    al_test::SmallDisk disk(kDisk);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    ASSERT_TRUE(disk.fillLeaving(kRoom));

    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions({"-o", "2"}))) << server.stderrText();
    UdpOscClient client(server.port());
    const synthdef_test::Bytes def = synthdef_test::writeFile({e2e_test::noise()}, 2);
    client.send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(def.begin(), def.end())}}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    client.send(osc_test::message("/s_new", {"noise", 1000, 0, 0}));

    const struct {
        const char* format;
        int bits;
        std::chrono::milliseconds length;
    } cases[] = {{"wav", 16, 250ms}, {"flac", 24, 40ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string path = disk.file(std::string("take.") + c.format).string();
        client.send(osc_test::message("/auralith/record/start", {path, c.format, c.bits}));
        auto started = client.waitFor("/auralith/record/start.reply", 3000ms);
        ASSERT_TRUE(started) << server.stderrText();
        ASSERT_EQ(intArg(*started, 0), 1) << stringArg(*started, 1);
        std::this_thread::sleep_for(c.length);
        client.send(osc_test::message("/auralith/record/stop"));
        auto stopped = client.waitFor("/auralith/record/stop.reply", 5000ms);
        ASSERT_TRUE(stopped) << server.stderrText();
        EXPECT_EQ(intArg(*stopped, 0), 0) << "a file the disk did not hold was reported whole";
        const std::string reason = stringArg(*stopped, 1);
        EXPECT_EQ(reason.rfind("writing '" + path + "' failed ", 0), 0u) << reason;
        EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
        EXPECT_TRUE(server.waitForStderr("[recording] writing '" + path + "' failed ", 3000ms)) << server.stderrText();
        EXPECT_TRUE(server.waitForStderr("; the file keeps ", 3000ms)) << server.stderrText();
        std::filesystem::remove(path);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A recording start onto a file of a disk that is full answers 0 with the system's reason and
// leaves that file as it was: libsndfile opens a file whatever its header write did, and the start
// once answered 1 and put the empty file in the old one's place at once (the stop then answered 0).
TEST(FullDisk, ARecordingStartTheDiskCannotHoldAnswers0AndLeavesTheFile) {
    al_test::SmallDisk disk(512 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("take.wav").string();
    const std::string before = al_test::writeFileBytes(path, 46000);
    ASSERT_TRUE(disk.fillLeaving(0));

    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions({"-o", "2"}))) << server.stderrText();
    UdpOscClient client(server.port());
    for (const char* format : {"wav", "flac"}) {
        SCOPED_TRACE(format);
        client.send(osc_test::message("/auralith/record/start", {path, format, 16}));
        auto started = client.waitFor("/auralith/record/start.reply", 3000ms);
        ASSERT_TRUE(started) << server.stderrText();
        EXPECT_EQ(intArg(*started, 0), 0) << "a start whose header the disk refused was answered 1";
        EXPECT_EQ(stringArg(*started, 1),
                  "File '" + path + "' could not be opened for writing: No space left on device");
        EXPECT_TRUE(al_test::readFileBytes(path) == before) << "the file was replaced";
        EXPECT_EQ(al_test::namesIn(disk.path()), (std::vector<std::string>{"filler", "take.wav"}));
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A file mounted at the path from a disk that is full (as a container mounts a host's file) is
// written in place, and a write in place touches none of its bytes until the room for what it
// writes first is reserved: the whole file for "/b_write", a header and a first second for a
// recording. Writes that do not fit are answered with the system's reason and leave the file as
// it was, an 8,192-byte file and a sparse one of 100,000 bytes alike; they once emptied it first
// and left a cut WAV file or nothing. Given room, the same writes are made in place, the file
// cut to its new length.
TEST(FullDisk, AFileMountedFromAFullDiskKeepsItsBytesWhenAWriteDoesNotFit) {
    al_test::SmallDisk disk(512 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::filesystem::path host = disk.file("host.wav");
    const std::filesystem::path sparse = disk.file("sparse.wav");
    const std::string hostBytes = al_test::writeFileBytes(host, 8192);
    al_test::writeFileBytes(sparse, 0);
    std::filesystem::resize_file(sparse, 100000);
    const std::string sparseBytes = al_test::readFileBytes(sparse);
    ASSERT_TRUE(disk.fillLeaving(0));

    const al_test::TempDir dir;
    const std::string mounted = dir.file("mounted.wav").string();
    const std::string mountedSparse = dir.file("sparse.wav").string();
    al_test::writeFileBytes(mounted, 0);
    al_test::writeFileBytes(mountedSparse, 0);
    al_test::BindMount mount(host, mounted);
    al_test::BindMount mountSparse(sparse, mountedSparse);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    if (!mountSparse.mounted()) GTEST_SKIP() << mountSparse.why();

    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions({"-o", "2"}))) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_alloc", {0, 4000, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();

    const struct {
        std::string path;
        std::filesystem::path file;
        const std::string& bytes;
    } files[] = {{mounted, host, hostBytes}, {mountedSparse, sparse, sparseBytes}};
    for (const auto& f : files) {
        for (const int leaveOpen : {0, 1}) {
            SCOPED_TRACE(f.path + (leaveOpen ? ", kept open" : ""));
            client.send(osc_test::message("/b_write", {0, f.path, "wav", "float", -1, 0, leaveOpen}));
            auto answer = client.receive(3000ms);
            ASSERT_TRUE(answer) << server.stderrText();
            EXPECT_EQ(*answer, (osc_test::Message{"/fail", {"/b_write", "File '" + f.path +
                                                                          "' could not be written: No space left on "
                                                                          "device\n", 0}}));
            EXPECT_TRUE(al_test::readFileBytes(f.file) == f.bytes) << "the file's bytes were touched";
        }
        client.send(osc_test::message("/auralith/record/start", {f.path, "wav", 16}));
        auto started = client.waitFor("/auralith/record/start.reply", 3000ms);
        ASSERT_TRUE(started) << server.stderrText();
        EXPECT_EQ(intArg(*started, 0), 0) << "a recording started that the disk had no room for";
        EXPECT_EQ(stringArg(*started, 1),
                  "File '" + f.path + "' could not be opened for writing: No space left on device");
        EXPECT_TRUE(al_test::readFileBytes(f.file) == f.bytes) << "the file's bytes were touched by the start";
    }
    EXPECT_EQ(al_test::namesIn(dir.path()), (std::vector<std::string>{"mounted.wav", "sparse.wav"}));

    // With room, both are written in place, and keep nothing of their old bytes past the new end:
    // 4,000 frames of int16 are 8,044 bytes, less than the file held.
    std::filesystem::remove(disk.file("filler"));
    const std::string fresh = dir.file("fresh.wav").string();
    for (const std::string& path : {fresh, mounted}) {
        client.send(osc_test::message("/b_write", {0, path, "wav", "int16"}));
        auto done = client.receive(3000ms);
        ASSERT_TRUE(done) << server.stderrText();
        EXPECT_EQ(*done, (osc_test::Message{"/done", {"/b_write", 0}})) << path;
    }
    EXPECT_TRUE(al_test::readFileBytes(host) == al_test::readFileBytes(fresh))
        << "written in place, the file is not the one a new file holds";
    ASSERT_EQ(e2e_test::recordBriefly(client, mountedSparse, "wav", 24, 100ms), "") << server.stderrText();
    const al_test::SoundFile recorded = al_test::readSoundFile(sparse);
    EXPECT_GT(recorded.frames(), 0u);
    EXPECT_EQ(std::filesystem::file_size(sparse), al_test::readFileBytes(sparse).size());
    EXPECT_LT(std::filesystem::file_size(sparse), 100000u) << "the old bytes past the recording were kept";
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A file system out of inodes takes no new file beside the one at the path, but that file takes
// the write: "/b_write" (closed at once or kept open) and a recording write it in place. They
// once answered "/fail ... No space left on device" and 0, though the file itself took the write.
TEST(FullDisk, AFileOnADiskOutOfInodesIsWrittenInPlace) {
    al_test::SmallDisk disk(512 * 1024, 16);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const std::string path = disk.file("take.wav").string();
    al_test::writeFileBytes(path, 1400);
    ASSERT_TRUE(disk.fillInodes());
    const std::vector<std::string> names = al_test::namesIn(disk.path());
    e2e_test::expectEveryWriteTakes(path, path);
    EXPECT_EQ(al_test::namesIn(disk.path()), names) << "a file was left beside it";
}

// Every way a write goes in place (a file mounted onto the path, a writable file mounted into a
// read-only folder, a file on a disk out of inodes) on every kind of file system the machine
// mounts: ext2, ext3 and ext4 without extents reserve no room ahead (fallocate answers
// EOPNOTSUPP), so the room is taken by writing zeros where zeros read before a byte of the file is
// touched. On a full disk every write ("/b_write" closed at once and kept open, a recording start)
// is refused with the system's reason and the file keeps its 3,000 bytes; they once answered
// "/fail" with 88 bytes of a new header left, and a recording start answered 1 and left 2,092
// bytes of its take. Given room, each is written in place and the file holds what a new file
// holds, nothing past it.
TEST(FullDisk, AWriteInPlaceKeepsTheFileWhenItDoesNotFitOnEveryFileSystem) {
    const al_test::TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.start(e2e_test::smallServerOptions({"-o", "2"}))) << server.stderrText();
    UdpOscClient client(server.port());
    e2e_test::fillBuffer(client, 0, 4000);
    const std::string fresh = dir.file("fresh.wav").string();
    ASSERT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {0, fresh, "wav", "int16"})),
              (osc_test::Message{"/done", {"/b_write", 0}}));
    const std::string newFile = al_test::readFileBytes(fresh);

    std::string skipped;
    for (const al_test::FileSystem kind : {al_test::FileSystem::Tmpfs, al_test::FileSystem::Ext4,
                                           al_test::FileSystem::Ext4WithoutExtents, al_test::FileSystem::Ext3,
                                           al_test::FileSystem::Ext2}) {
        SCOPED_TRACE(al_test::nameOf(kind));
        al_test::SmallDisk disk(4 << 20, 64, kind);
        if (!disk.mounted()) {
            skipped += std::string(al_test::nameOf(kind)) + ": " + disk.why() + "\n";
            continue;
        }
        const std::filesystem::path place = dir.file(al_test::nameOf(kind));
        const std::filesystem::path folder = place / "read-only";
        std::filesystem::create_directories(folder);
        const struct {
            const char* way;
            std::string path;
            std::filesystem::path file;  // where its bytes are
        } ways[] = {
            {"mounted onto the path", (place / "mounted.wav").string(), disk.file("mounted")},
            {"in a read-only folder", (folder / "take.wav").string(), disk.file("in-folder")},
            {"on a disk out of inodes", disk.file("take.wav").string(), disk.file("take.wav")},
        };
        std::vector<std::unique_ptr<al_test::BindMount>> mounts;
        for (const auto& w : ways) {
            al_test::writeFileBytes(w.file, 3000);
            if (w.path != w.file.string()) al_test::writeFileBytes(w.path, 0);
        }
        mounts.push_back(std::make_unique<al_test::BindMount>(ways[0].file, ways[0].path));
        mounts.push_back(std::make_unique<al_test::BindMount>(folder, folder, true));
        mounts.push_back(std::make_unique<al_test::BindMount>(ways[1].file, ways[1].path));
        for (const auto& m : mounts) ASSERT_TRUE(m->mounted()) << m->why();
        ASSERT_TRUE(disk.fillLeaving(0));
        ASSERT_TRUE(disk.fillInodes());

        for (const auto& w : ways) {
            SCOPED_TRACE(testing::Message() << w.way << ", full");
            const std::string before = al_test::readFileBytes(w.file);
            for (const int leaveOpen : {0, 1}) {
                EXPECT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {0, w.path, "wav", "int16", -1, 0,
                                                                                    leaveOpen})),
                          (osc_test::Message{"/fail", {"/b_write", "File '" + w.path + "' could not be written: No "
                                                                                       "space left on device\n", 0}}))
                    << (leaveOpen ? "kept open" : "closed at once");
                EXPECT_TRUE(al_test::readFileBytes(w.file) == before) << "the file's bytes were touched";
            }
            client.send(osc_test::message("/auralith/record/start", {w.path, "wav", 16}));
            auto started = client.waitFor("/auralith/record/start.reply", 3000ms);
            ASSERT_TRUE(started) << server.stderrText();
            EXPECT_EQ(intArg(*started, 0), 0) << "a recording started that the disk had no room for";
            EXPECT_EQ(stringArg(*started, 1), "File '" + w.path + "' could not be opened for writing: No space left "
                                              "on device");
            EXPECT_TRUE(al_test::readFileBytes(w.file) == before) << "the file's bytes were touched by the start";
        }

        std::filesystem::remove(disk.file("filler"));
        ASSERT_TRUE(disk.fillInodes());
        for (const auto& w : ways) {
            SCOPED_TRACE(testing::Message() << w.way << ", with room");
            for (const int leaveOpen : {0, 1}) {
                EXPECT_EQ(e2e_test::answerTo(client, osc_test::message("/b_write", {0, w.path, "wav", "int16", -1, 0,
                                                                                    leaveOpen})),
                          (osc_test::Message{"/done", {"/b_write", 0}}));
                client.send(osc_test::message("/b_close", {0}));
                ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
                EXPECT_TRUE(al_test::readFileBytes(w.file) == newFile) << "not what a new file holds";
            }
            ASSERT_EQ(e2e_test::recordBriefly(client, w.path, "wav", 16, 50ms), "") << server.stderrText();
            const al_test::SoundFile recorded = al_test::readSoundFile(w.file);
            EXPECT_EQ(recorded.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
            EXPECT_GT(recorded.frames(), 0u);
            EXPECT_EQ(std::filesystem::file_size(w.file), 44 + recorded.frames() * 4) << "bytes past the recording";
        }
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
    if (!skipped.empty()) GTEST_SKIP() << "not on every file system:\n" << skipped;
}

}  // namespace
