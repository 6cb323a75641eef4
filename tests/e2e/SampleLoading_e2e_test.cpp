// "/b_allocRead" against the real program: the file is read on the loader thread, the sender
// hears the answer without subscribing, and the buffer holds the file's samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/auralith-osc-net/AlOscUdsTestSupport.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/ServerProcess.h"
#include "tests/e2e/SmallServer.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

#include <sndfile.h>

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::UdpOscClient;

ServerProcess::Options serverOptions() { return e2e_test::smallServerOptions(); }

// Whether a message is the "/fail" of a load into the buffer: the command, a reason, the number.
std::function<bool(const osc_test::Message&)> isLoadFailure(int32_t bufnum) {
    return [bufnum](const osc_test::Message& m) {
        return m.address == "/fail" && m.args.size() == 3 && m.args[0] == osc_test::Arg("/b_allocRead") &&
               m.args[2] == osc_test::Arg(bufnum);
    };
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

// A load that fails says why, in the words and the argument order of "/b_read" failing on the
// same file: "/fail", the command, the reason naming the file, the buffer number.
TEST(SampleLoading, AFailedLoadSaysWhyAsAFailedReadDoes) {
    al_test::TempDir dir;
    const std::vector<al_test::UnreadableSound> cases = al_test::makeUnreadableSounds(dir.path());

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_alloc", {5, 64, 1}));
    ASSERT_TRUE(client.waitFor("/done", 3000ms)) << server.stderrText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client.send(osc_test::message("/b_allocRead", {4, c.path, 0, -1}));
        auto loadFailed = client.waitFor("/fail", 5000ms);
        client.send(osc_test::message("/b_read", {5, c.path, 0, -1, 0, 0}));
        auto readFailed = client.waitFor("/fail", 5000ms);
        ASSERT_TRUE(loadFailed) << server.stderrText();
        ASSERT_TRUE(readFailed) << server.stderrText();

        ASSERT_EQ(readFailed->args.size(), 3u) << ::testing::PrintToString(*readFailed);
        const std::string reason = readFailed->args[1].s();
        EXPECT_EQ(reason.rfind("File '" + c.path + "' could not be opened: ", 0), 0u) << reason;
        EXPECT_EQ(*loadFailed, (osc_test::Message{"/fail", {"/b_allocRead", reason, 4}}));
    }
}

// Everything the client receives until `address` arrives (inclusive), or until time runs out.
std::vector<osc_test::Message> receiveThrough(UdpOscClient& client, const std::string& address,
                                              std::chrono::milliseconds timeout) {
    std::vector<osc_test::Message> received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = client.receive(100ms);
        if (!m) continue;
        received.push_back(*m);
        if (m->address == address) break;
    }
    return received;
}

TEST(SampleLoading, SyncAfterABackgroundLoadAnswersOnlyOnceTheLoadHasAnswered) {
    al_test::TempDir dir;
    // Large enough that reading it takes the loader thread many audio blocks.
    constexpr int kFrames = 1 << 20;
    const std::string path = al_test::writeLongStereo(dir.file("long.wav"), kFrames, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());

    client.send(osc_test::message("/b_allocRead", {3, path, 0, -1}));
    client.send(osc_test::message("/b_allocRead", {4, dir.file("missing.wav").string(), 0, -1}));
    client.send(osc_test::message("/sync", {77}));
    const std::vector<osc_test::Message> replies = receiveThrough(client, "/synced", 10000ms);
    ASSERT_FALSE(replies.empty()) << server.stderrText();
    ASSERT_EQ(replies.back(), (osc_test::Message{"/synced", {77}})) << server.stderrText();
    const auto before = [&](const osc_test::Message& m) {
        return std::find(replies.begin(), replies.end(), m) != replies.end();
    };
    EXPECT_TRUE(before({"/done", {"/b_allocRead", 3}})) << ::testing::PrintToString(replies);
    EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), isLoadFailure(4))) << ::testing::PrintToString(replies);

    // What a client does once synced: the buffer is there, whole.
    client.send(osc_test::message("/b_query", {3}));
    auto info = client.waitFor("/b_info", 3000ms);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->args[1], osc_test::Arg(kFrames));
    EXPECT_EQ(info->args[2], osc_test::Arg(2));

    // With nothing loading, "/sync" answers at once as before.
    client.send(osc_test::message("/sync", {78}));
    auto synced = client.waitFor("/synced", 3000ms);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->args[0], osc_test::Arg(78));
}

// How many of `messages` equal `wanted`.
size_t countOf(const std::vector<osc_test::Message>& messages, const osc_test::Message& wanted) {
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), wanted));
}
size_t countOf(const std::vector<osc_test::Message>& messages,
               const std::function<bool(const osc_test::Message&)>& wanted) {
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), wanted));
}

// A client that asked for a load and also subscribed hears the answer once, like every other
// subscriber; a client that neither asked nor subscribed hears nothing of it.
TEST(SampleLoading, EachClientHearsALoadsAnswerOnce) {
    al_test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    al_test::writeSoundFile(path, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(64, 0.25f)});

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient sender(server.port());
    UdpOscClient listener(server.port());
    UdpOscClient bystander(server.port());
    for (UdpOscClient* client : {&sender, &listener}) {
        client->send(osc_test::message("/auralith/notify"));
        ASSERT_TRUE(client->waitFor("/auralith/notify.reply", 3000ms)) << server.stderrText();
    }

    sender.send(osc_test::message("/b_allocRead", {1, path, 0, -1}));
    sender.send(osc_test::message("/b_allocRead", {2, dir.file("missing.wav").string(), 0, -1}));
    sender.send(osc_test::message("/sync", {5}));
    const osc_test::Message done{"/done", {"/b_allocRead", 1}};
    const auto failed = isLoadFailure(2);
    // A duplicate would follow its first copy at once, so a moment after "/synced" all are in.
    std::vector<osc_test::Message> heard = receiveThrough(sender, "/synced", 10000ms);
    ASSERT_FALSE(heard.empty()) << server.stderrText();
    ASSERT_EQ(heard.back(), (osc_test::Message{"/synced", {5}})) << server.stderrText();
    for (auto m = sender.receive(300ms); m; m = sender.receive(300ms)) heard.push_back(*m);
    EXPECT_EQ(countOf(heard, done), 1u) << ::testing::PrintToString(heard);
    EXPECT_EQ(countOf(heard, failed), 1u) << ::testing::PrintToString(heard);

    std::vector<osc_test::Message> broadcast;
    for (auto m = listener.receive(500ms); m; m = listener.receive(300ms)) broadcast.push_back(*m);
    EXPECT_EQ(countOf(broadcast, done), 1u) << ::testing::PrintToString(broadcast);
    EXPECT_EQ(countOf(broadcast, failed), 1u) << ::testing::PrintToString(broadcast);

    bystander.send(osc_test::message("/sync", {6}));
    const std::vector<osc_test::Message> quiet = receiveThrough(bystander, "/synced", 3000ms);
    EXPECT_EQ(quiet, (std::vector<osc_test::Message>{{"/synced", {6}}}));
}

// Open descriptors of a process, from /proc.
size_t openDescriptors(pid_t pid) {
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(fds, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

// "/b_read" with leave-open keeps the file open in the buffer; a background load that then
// replaces the buffer must close it, or every round leaks a descriptor.
TEST(SampleLoading, ALoadThatReplacesABufferClosesTheFileItKeptOpen) {
    al_test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    al_test::writeSoundFile(path, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(64, 0.5f)});

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    const auto round = [&] {
        client.send(osc_test::message("/b_alloc", {4, 64, 1}));
        client.send(osc_test::message("/b_read", {4, path, 0, -1, 0, 1}));
        client.send(osc_test::message("/b_allocRead", {4, path, 0, -1}));
        client.send(osc_test::message("/sync", {1}));
        const std::vector<osc_test::Message> replies = receiveThrough(client, "/synced", 5000ms);
        ASSERT_FALSE(replies.empty());
        ASSERT_EQ(replies.back().address, "/synced") << server.stderrText();
        EXPECT_EQ(countOf(replies, {"/done", {"/b_read", 4}}), 1u) << ::testing::PrintToString(replies);
        EXPECT_EQ(countOf(replies, {"/done", {"/b_allocRead", 4}}), 1u) << ::testing::PrintToString(replies);
    };
    round();
    const size_t before = openDescriptors(server.pid());
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 40; ++i) round();
    // Other threads may open a descriptor for a moment; 40 leaked files would not hide.
    EXPECT_LT(openDescriptors(server.pid()), before + 10);
}

}  // namespace

namespace {

// A file the loader takes many audio blocks to read (8 MB), so that commands sent after it run
// while it is still being read.
std::string writeLongFile(const al_test::TempDir& dir, int frames = 1 << 20) {
    return al_test::writeLongStereo(dir.file("long.wav"), frames, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

std::string overtaken(int32_t bufnum) {
    return "A later command on buffer " + std::to_string(bufnum) + " overtook the load: the file is not installed.\n";
}

std::string notFound(const std::string& path) {
    return "File '" + path + "' could not be opened: System error : No such file or directory.\n";
}

// What "/b_query" says of the buffer: frames and channels.
std::pair<int32_t, int32_t> framesAndChannels(UdpOscClient& client, int32_t bufnum) {
    client.send(osc_test::message("/b_query", {bufnum}));
    const auto info = client.waitFor("/b_info", 3000ms);
    if (!info || info->args.size() < 3) return {-1, -1};
    return {info->args[1].i(), info->args[2].i()};
}

// Sends the packets, then a "/sync" (which waits for the loads), and returns every reply before
// its "/synced".
std::vector<osc_test::Message> performAndSync(UdpOscClient& client, const std::vector<osc_test::Bytes>& packets,
                                              std::chrono::milliseconds gap = 0ms) {
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i > 0 && gap > 0ms) std::this_thread::sleep_for(gap);
        client.send(packets[i]);
    }
    client.send(osc_test::message("/sync", {99}));
    std::vector<osc_test::Message> replies = receiveThrough(client, "/synced", 10000ms);
    if (!replies.empty() && replies.back().address == "/synced") replies.pop_back();
    return replies;
}

}  // namespace

// A load the client asked for before another command on the same buffer must not land after that
// command answered "/done": the buffer ends as the last command sent for it asked, and the load
// that came too late is dropped and answered "/fail" with the reason.
TEST(SampleLoading, ALoadALaterCommandOnItsBufferOvertookIsDroppedAndAnswersFail) {
    al_test::TempDir dir;
    const std::string longFile = writeLongFile(dir);
    const std::string shortFile = dir.file("short.wav");
    const std::string missing = dir.file("missing.wav").string();
    const std::vector<float> shortSamples = {0.5f, -0.5f, 0.25f, -0.25f, 0.125f, -0.125f, 0.0625f, -0.0625f, 1.0f, -1.0f};
    al_test::writeSoundFile(shortFile, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, shortSamples});

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    using osc_test::message;

    struct Case {
        const char* what;
        int32_t bufnum;
        std::vector<osc_test::Bytes> packets;
        std::vector<osc_test::Message> replies;  // in this order, and nothing else
        std::pair<int32_t, int32_t> framesAndChannels;
    };
    const Case cases[] = {
        {"a load, then an allocation, in one bundle", 1,
         {osc_test::bundle(1, {message("/b_allocRead", {1, longFile}), message("/b_alloc", {1, 100, 1})})},
         {{"/done", {"/b_alloc", 1}}, {"/fail", {"/b_allocRead", overtaken(1), 1}}},
         {100, 1}},
        {"a load, then a free, in one bundle", 2,
         {osc_test::bundle(1, {message("/b_allocRead", {2, longFile}), message("/b_free", {2})})},
         {{"/done", {"/b_free", 2}}, {"/fail", {"/b_allocRead", overtaken(2), 2}}},
         {0, 0}},
        {"an allocation, a load, then a read into the buffer", 4,
         {message("/b_alloc", {4, 10}), message("/b_allocRead", {4, longFile}), message("/b_read", {4, shortFile})},
         {{"/done", {"/b_alloc", 4}}, {"/done", {"/b_read", 4}}, {"/fail", {"/b_allocRead", overtaken(4), 4}}},
         {10, 1}},
        {"a later load of the same buffer", 5,
         {message("/b_allocRead", {5, longFile}), message("/b_allocRead", {5, shortFile})},
         {{"/fail", {"/b_allocRead", overtaken(5), 5}}, {"/done", {"/b_allocRead", 5}}},
         {10, 1}},
        {"an allocation, then a load, in one bundle", 6,
         {osc_test::bundle(1, {message("/b_alloc", {6, 100, 1}), message("/b_allocRead", {6, longFile})})},
         {{"/done", {"/b_alloc", 6}}, {"/done", {"/b_allocRead", 6}}},
         {1 << 20, 2}},
        {"an allocation, then a load", 7,
         {message("/b_alloc", {7, 100, 1}), message("/b_allocRead", {7, longFile})},
         {{"/done", {"/b_alloc", 7}}, {"/done", {"/b_allocRead", 7}}},
         {1 << 20, 2}},
        // A command that fails changes nothing, so it overtakes nothing.
        {"a load, then a load of a missing file, in one bundle", 12,
         {osc_test::bundle(1, {message("/b_allocRead", {12, longFile}), message("/b_allocRead", {12, missing})})},
         {{"/done", {"/b_allocRead", 12}}, {"/fail", {"/b_allocRead", notFound(missing), 12}}},
         {1 << 20, 2}},
        {"a load, then a load of a missing file", 13,
         {message("/b_allocRead", {13, longFile}), message("/b_allocRead", {13, missing})},
         {{"/done", {"/b_allocRead", 13}}, {"/fail", {"/b_allocRead", notFound(missing), 13}}},
         {1 << 20, 2}},
        {"an allocation, a load, then a read of a missing file", 14,
         {message("/b_alloc", {14, 10}), message("/b_allocRead", {14, longFile}), message("/b_read", {14, missing})},
         {{"/done", {"/b_alloc", 14}}, {"/fail", {"/b_read", notFound(missing), 14}}, {"/done", {"/b_allocRead", 14}}},
         {1 << 20, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(performAndSync(client, c.packets), c.replies) << server.stderrText();
        EXPECT_EQ(framesAndChannels(client, c.bufnum), c.framesAndChannels);
    }

    client.send(message("/b_getn", {4, 0, 10}));
    const auto read = client.waitFor("/b_setn", 3000ms);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->args.size(), 13u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(read->args[3 + i], osc_test::Arg(shortSamples[i])) << "the read's data stays";
    EXPECT_TRUE(server.waitForStderr(overtaken(1), 3000ms)) << "the log says why too\n" << server.stderrText();
}

// Two packets a few milliseconds apart: whichever way the race goes, the buffer ends as the last
// command asked, and no "/done" of the load comes after the allocation's.
TEST(SampleLoading, ALoadAndAnAllocationMomentsApartLeaveTheBufferAsTheAllocationAsked) {
    al_test::TempDir dir;
    const std::string longFile = writeLongFile(dir);
    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::vector<osc_test::Message> replies = performAndSync(
            client, {osc_test::message("/b_allocRead", {1, longFile}), osc_test::message("/b_alloc", {1, 100, 1})}, 5ms);
        const osc_test::Message allocated{"/done", {"/b_alloc", 1}};
        const osc_test::Message loaded{"/done", {"/b_allocRead", 1}};
        const osc_test::Message dropped{"/fail", {"/b_allocRead", overtaken(1), 1}};
        const bool loadedFirst = replies == std::vector<osc_test::Message>{loaded, allocated};
        const bool droppedAfter = replies == std::vector<osc_test::Message>{allocated, dropped};
        EXPECT_TRUE(loadedFirst || droppedAfter) << ::testing::PrintToString(replies);
        EXPECT_EQ(framesAndChannels(client, 1), (std::pair<int32_t, int32_t>{100, 1}));
    }
}

// A completion message given with "/b_allocRead" runs once the buffer holds the file, before
// "/done", with the sender's reply address, as the completion message of "/b_alloc" does.
TEST(SampleLoading, TheCompletionMessageOfALoadRunsOnceTheBufferHoldsTheFileBeforeDone) {
    al_test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    al_test::writeSoundFile(path, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(64, 0.25f)});
    const std::string longFile = writeLongFile(dir);

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    using osc_test::Blob;
    using osc_test::message;
    const auto isStatusReply = [](const osc_test::Message& m) { return m.address == "/status.reply"; };

    // The completion message writes into the loaded buffer, asks for the status: both happen
    // after the file is in place and before "/done".
    const struct {
        const char* what;
        int32_t bufnum;
        osc_test::Bytes packet;
    } cases[] = {
        {"a message", 7, message("/b_allocRead", {7, path, 0, 0, Blob{message("/b_set", {7, 0, 0.5f})}})},
        {"a bundle, inside a bundle", 8,
         osc_test::bundle(1, {message("/b_allocRead",
                                      {8, path, 0, 0,
                                       Blob{osc_test::bundle(1, {message("/b_set", {8, 0, 0.5f}), message("/status")})}})})},
        {"the status", 9, message("/b_allocRead", {9, path, 0, 0, Blob{message("/status")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<osc_test::Message> replies = performAndSync(client, {c.packet});
        const auto done = std::find(replies.begin(), replies.end(), osc_test::Message{"/done", {"/b_allocRead", c.bufnum}});
        ASSERT_NE(done, replies.end()) << ::testing::PrintToString(replies) << server.stderrText();
        const auto status = std::find_if(replies.begin(), replies.end(), isStatusReply);
        if (c.bufnum != 7) {
            ASSERT_NE(status, replies.end()) << ::testing::PrintToString(replies);
            EXPECT_LT(status, done) << "the completion message runs before /done";
        }
        client.send(message("/b_get", {c.bufnum, 0, 1}));
        const auto values = client.waitFor("/b_set", 3000ms);
        ASSERT_TRUE(values);
        const float first = c.bufnum == 9 ? 0.25f : 0.5f;
        EXPECT_EQ(*values, (osc_test::Message{"/b_set", {c.bufnum, 0, first, 1, 0.25f}}))
            << "the completion message wrote into the file's samples";
    }

    // A load that fails, or that a later command overtook, performs no completion message.
    const std::vector<osc_test::Message> replies = performAndSync(
        client, {message("/b_allocRead", {10, dir.file("missing.wav").string(), 0, 0, Blob{message("/status")}}),
                 message("/b_allocRead", {11, longFile, 0, 0, Blob{message("/status")}}), message("/b_free", {11})});
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(), isStatusReply), 0) << ::testing::PrintToString(replies);
    EXPECT_EQ(std::count_if(replies.begin(), replies.end(), isLoadFailure(10)), 1) << ::testing::PrintToString(replies);
    EXPECT_EQ(std::count(replies.begin(), replies.end(), osc_test::Message{"/fail", {"/b_allocRead", overtaken(11), 11}}), 1)
        << ::testing::PrintToString(replies);
}

// A client that loads a long file and sends "/sync" after it, a hundred times over, hears every
// "/synced" after the load's "/done", and once synced finds the buffer holding the whole file.
TEST(SampleLoading, EverySyncBehindALongLoadAnswersAfterIt) {
    al_test::TempDir dir;
    constexpr int kFrames = 60 * 48000;  // 60 s of stereo
    const std::string path = al_test::writeLongStereo(dir.file("minute.wav"), kFrames, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    ServerProcess server;
    ASSERT_TRUE(server.start(serverOptions())) << server.stderrText();
    UdpOscClient client(server.port());
    client.send(osc_test::message("/b_allocRead", {20, path}));
    for (int32_t i = 0; i < 100; ++i) client.send(osc_test::message("/sync", {i}));
    client.send(osc_test::message("/sync", {999}));

    std::vector<osc_test::Message> replies;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           (replies.empty() || replies.back() != osc_test::Message{"/synced", {999}})) {
        if (auto m = client.receive(100ms)) replies.push_back(*m);
    }
    ASSERT_FALSE(replies.empty()) << server.stderrText();
    ASSERT_EQ(replies.back(), (osc_test::Message{"/synced", {999}})) << server.stderrText();
    ASSERT_EQ(replies.size(), 102u) << ::testing::PrintToString(replies);
    EXPECT_EQ(replies[0], (osc_test::Message{"/done", {"/b_allocRead", 20}})) << "before every /synced";
    for (int32_t i = 0; i < 100; ++i)
        EXPECT_EQ(replies[static_cast<size_t>(1 + i)], (osc_test::Message{"/synced", {i}})) << "in order";
    EXPECT_EQ(framesAndChannels(client, 20), (std::pair<int32_t, int32_t>{kFrames, 2}));
    EXPECT_EQ(server.stderrText().find("/sync "), std::string::npos) << server.stderrText();
}

namespace {

// Starts the program serving TCP on a free port and connects to it: a client that is not
// connected when the program did not come up.
al_test::Client startOverTcp(ServerProcess& server) {
    ServerProcess::Options options = e2e_test::smallServerOptions();
    options.overTcp = true;
    if (!server.start(options)) return {};
    return al_test::Client::tcp("127.0.0.1", server.tcpPort());
}

}  // namespace

// Far more "/sync" behind long loads than the replies the OUT ring takes in one block: every one
// is answered "/synced", in order, over the blocks after the loads answer. Over TCP, so that none
// is lost on the way in. The loads all read the same minute into one buffer, each overtaking the
// one before, so that they take long enough for every "/sync" to be held while they run.
TEST(SampleLoading, ThousandsOfSyncsBehindLongLoadsAreAllAnsweredInOrder) {
    al_test::TempDir dir;
    constexpr int kFrames = 60 * 48000;  // 60 s of stereo
    const std::string path = al_test::writeLongStereo(dir.file("minute.wav"), kFrames, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    ServerProcess server;
    al_test::Client client = startOverTcp(server);
    ASSERT_TRUE(client.connected()) << server.stderrText();

    const auto framed = [](const osc_test::Bytes& packet) {
        return al_test::frame_bytes(al_test::Bytes(packet.begin(), packet.end()));
    };
    // All in one write: some 100 KB, far less than the IN ring holds.
    constexpr int32_t kLoads = 8;
    constexpr int32_t kSyncs = 5000;
    al_test::Bytes stream;
    const auto append = [&](const osc_test::Bytes& packet) {
        const al_test::Bytes frame = framed(packet);
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    for (int32_t i = 0; i < kLoads; ++i) append(osc_test::message("/b_allocRead", {20, path}));
    for (int32_t i = 0; i < kSyncs; ++i) append(osc_test::message("/sync", {i}));
    ASSERT_TRUE(client.write_all(stream));

    std::vector<osc_test::Message> replies;
    al_test::Bytes payload;
    while (replies.size() < static_cast<size_t>(kLoads + kSyncs) && client.read_frame(&payload)) {
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        ASSERT_TRUE(read.ok()) << read.error;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) replies.push_back(m);
    }
    ASSERT_EQ(replies.size(), static_cast<size_t>(kLoads + kSyncs)) << server.stderrText();
    for (int32_t i = 0; i + 1 < kLoads; ++i) EXPECT_TRUE(isLoadFailure(20)(replies[static_cast<size_t>(i)])) << "overtaken";
    EXPECT_EQ(replies[kLoads - 1], (osc_test::Message{"/done", {"/b_allocRead", 20}})) << "before every /synced";
    for (int32_t i = 0; i < kSyncs; ++i)
        ASSERT_EQ(replies[static_cast<size_t>(kLoads + i)], (osc_test::Message{"/synced", {i}})) << "in order";
}

// Many more loads than the loader reads at once: the ones beyond wait in order, and what holds
// for a load holds for a waiting one too. A later command on its buffer overtakes it, its
// completion message runs once the buffer holds the file, and "/sync" waits for all of them.
TEST(SampleLoading, LoadsBeyondTheLoadersQueueWaitAndAreServedAsAnyLoad) {
    al_test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    al_test::writeSoundFile(path, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(4800, 0.25f)});
    const std::string missing = dir.file("missing.wav").string();
    ServerProcess::Options options = serverOptions();
    const auto buffers = std::find(options.extraArgs.begin(), options.extraArgs.end(), "-b");
    ASSERT_NE(buffers, options.extraArgs.end());
    buffers[1] = "512";

    ServerProcess server;
    ASSERT_TRUE(server.start(options)) << server.stderrText();
    UdpOscClient client(server.port());
    using osc_test::message;
    constexpr int32_t kLoads = 300;
    constexpr int32_t kOvertaken = 250, kMissing = 260, kCompleted = 270;
    // In bundles of 100 (a bundle holds at most 256 messages): they reach the audio thread in a
    // block or two.
    std::vector<osc_test::Bytes> messages;
    for (int32_t b = 0; b < kLoads; ++b) {
        if (b == kMissing)
            messages.push_back(message("/b_allocRead", {b, missing}));
        else if (b == kCompleted)
            messages.push_back(message("/b_allocRead", {b, path, 0, 0, osc_test::Blob{message("/b_set", {b, 0, 0.5f})}}));
        else
            messages.push_back(message("/b_allocRead", {b, path}));
    }
    messages.push_back(message("/b_alloc", {kOvertaken, 50, 1}));
    std::vector<osc_test::Bytes> bundles;
    for (size_t first = 0; first < messages.size(); first += 100)
        bundles.push_back(osc_test::bundle(1, std::vector<osc_test::Bytes>(messages.begin() + static_cast<long>(first),
                                                                            messages.begin() + static_cast<long>(std::min(first + 100, messages.size())))));
    const std::vector<osc_test::Message> replies = performAndSync(client, bundles);

    ASSERT_EQ(replies.size(), static_cast<size_t>(kLoads + 1)) << ::testing::PrintToString(replies) << server.stderrText();
    for (int32_t b = 0; b < kLoads; ++b) {
        osc_test::Message wanted{"/done", {"/b_allocRead", b}};
        if (b == kOvertaken) wanted = {"/fail", {"/b_allocRead", overtaken(b), b}};
        if (b == kMissing) wanted = {"/fail", {"/b_allocRead", notFound(missing), b}};
        EXPECT_EQ(countOf(replies, wanted), 1u) << b;
    }
    EXPECT_EQ(countOf(replies, {"/done", {"/b_alloc", kOvertaken}}), 1u);
    EXPECT_EQ(framesAndChannels(client, kOvertaken), (std::pair<int32_t, int32_t>{50, 1}));
    EXPECT_EQ(framesAndChannels(client, kLoads - 1), (std::pair<int32_t, int32_t>{4800, 1}));
    client.send(message("/b_get", {kCompleted, 0, 1}));
    const auto values = client.waitFor("/b_set", 3000ms);
    ASSERT_TRUE(values);
    EXPECT_EQ(*values, (osc_test::Message{"/b_set", {kCompleted, 0, 0.5f, 1, 0.25f}}));
}

// 3,000 loads in bundles of 200, sent over TCP in one write: they reach the loader in a block or
// two, and beyond the 1,087 loads under way each is refused at once. Those refusals (some 200 KB
// of "/fail", more than the OUT ring holds) wait for room in order, so every load is answered once
// and the "/sync" sent after them answers after all of them.
TEST(SampleLoading, ThousandsOfLoadsInBundlesAreEachAnsweredOnce) {
    al_test::TempDir dir;
    const std::string path = dir.file("tone.wav");
    al_test::writeSoundFile(path, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, std::vector<float>(480, 0.25f)});
    ServerProcess server;
    al_test::Client client = startOverTcp(server);
    ASSERT_TRUE(client.connected()) << server.stderrText();

    constexpr int32_t kLoads = 3000, kPerBundle = 200, kBuffers = 64;
    al_test::Bytes stream;
    const auto append = [&](const osc_test::Bytes& packet) {
        const al_test::Bytes frame = al_test::frame_bytes(al_test::Bytes(packet.begin(), packet.end()));
        stream.insert(stream.end(), frame.begin(), frame.end());
    };
    for (int32_t first = 0; first < kLoads; first += kPerBundle) {
        std::vector<osc_test::Bytes> loads;
        for (int32_t i = first; i < first + kPerBundle; ++i) loads.push_back(osc_test::message("/b_allocRead", {i % kBuffers, path}));
        append(osc_test::bundle(1, loads));
    }
    append(osc_test::message("/sync", {1}));
    std::atomic<bool> written{false};
    std::thread writer([&] { written = client.write_all(stream); });

    std::vector<int32_t> answersPerBuffer(kBuffers, 0);
    bool synced = false;
    al_test::Bytes payload;
    while (!synced && client.read_frame(&payload)) {
        const osc_test::ReadResult read = osc_test::read(reinterpret_cast<const char*>(payload.data()), payload.size());
        ASSERT_TRUE(read.ok()) << read.error;
        for (const osc_test::Message& m : osc_test::flatten(read.packet)) {
            if (m == osc_test::Message{"/synced", {1}}) {
                synced = true;
                continue;
            }
            const int32_t bufnum = m.args.empty() ? -1 : al_test::intArg(m, m.args.size() - 1);
            ASSERT_TRUE(bufnum >= 0 && bufnum < kBuffers) << ::testing::PrintToString(m);
            ++answersPerBuffer[static_cast<size_t>(bufnum)];
            if (m.address == "/done") continue;
            ASSERT_TRUE(isLoadFailure(bufnum)(m)) << ::testing::PrintToString(m);
            const std::string reason = al_test::stringArg(m, 1);
            EXPECT_TRUE(reason == overtaken(bufnum) || reason == "Too many loads under way (1087): the file is not read.\n")
                << reason;
        }
    }
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(synced) << server.stderrText();
    for (int32_t b = 0; b < kBuffers; ++b) {
        const int32_t sent = kLoads / kBuffers + (b < kLoads % kBuffers ? 1 : 0);
        EXPECT_EQ(answersPerBuffer[static_cast<size_t>(b)], sent) << "buffer " << b;
    }
}
