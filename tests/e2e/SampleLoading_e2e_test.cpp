// "/b_allocRead" against the real program: the file is read on the loader thread, the sender
// hears the answer without subscribing, and the buffer holds the file's samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/OscBuilder.h"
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
    std::vector<float> samples(static_cast<size_t>(kFrames) * 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 64) / 64.0f;
    const std::string path = dir.file("long.wav");
    al_test::writeSoundFile(path, al_test::SoundFile{2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples});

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
