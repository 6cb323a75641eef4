// The services the engine lends the server commands while it runs: the clock "/auralithclock_get"
// reads, the end of the program that "/quit" asks for, and "/sync" waiting for background loads.
// They are installed at start-up and gone after shutdown.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/AuralithEngine.h"
#include "synth/server/BufferFileCommands.h"
#include "synth/server/ServerHooks.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"
#include "tests/support/SoundFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// A headless engine whose replies to caller 1 are collected in order of arrival.
class EngineHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.replyCallback = [this](const uint8_t* data, uint32_t length) {
            const osc_test::ReadResult r = osc_test::read(reinterpret_cast<const char*>(data), length);
            if (!r.ok()) return;
            const std::lock_guard<std::mutex> lock(mutex);
            for (const auto& m : osc_test::flatten(r.packet)) received.push_back(m);
        };
        engine.debugSink = [](const std::string&) {};
        engine.onQuitRequested = [this] { quitAnnounced.store(true); };
        AuralithEngine::Config config;
        config.headless = true;
        config.udpPort = 0;
        config.numBuffers = 16;
        config.maxNodes = 64;
        config.realTimeMemoryKB = 1024;
        config.numAudioBusChannels = 128;
        config.numControlBusChannels = 256;
        config.defaultBpm = 97.0;
        engine.init(config);
    }
    void TearDown() override { engine.shutdown(); }

    void send(const osc_test::Bytes& packet) {
        ASSERT_TRUE(engine.ingest(reinterpret_cast<const uint8_t*>(packet.data()),
                                  static_cast<uint32_t>(packet.size()), 1));
    }

    // Everything received up to and including the first `address`; empty when it never came.
    std::vector<osc_test::Message> receivedThrough(const std::string& address) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (size_t i = 0; i < received.size(); ++i) {
                    if (received[i].address != address) continue;
                    std::vector<osc_test::Message> through(received.begin(), received.begin() + static_cast<long>(i) + 1);
                    received.erase(received.begin(), received.begin() + static_cast<long>(i) + 1);
                    return through;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return {};
    }

    std::mutex mutex;
    std::vector<osc_test::Message> received;
    std::atomic<bool> quitAnnounced{false};
    // Kept off the test's stack like the program keeps it.
    std::unique_ptr<AuralithEngine> enginePtr = std::make_unique<AuralithEngine>();
    AuralithEngine& engine = *enginePtr;
};

TEST_F(EngineHooksTest, ClockGetReportsTheEnginesClockAsItChanges) {
    send(osc_test::message("/auralithclock_get"));
    auto replies = receivedThrough("/auralithclock_get.reply");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().args[0].as<double>(), 97.0) << "the configured tempo";

    engine.clock.setBpm(133.25);
    send(osc_test::message("/auralithclock_get"));
    replies = receivedThrough("/auralithclock_get.reply");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().args[0].as<double>(), 133.25);
    EXPECT_EQ(replies.size(), 1u) << "no failure before the reply";
}

TEST_F(EngineHooksTest, QuitAnswersDoneThenAsksTheProgramToEnd) {
    send(osc_test::message("/quit"));
    const auto replies = receivedThrough("/done");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), (osc_test::Message{"/done", {"/quit"}}));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!quitAnnounced.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(quitAnnounced.load());
}

TEST_F(EngineHooksTest, SyncAfterABackgroundLoadFollowsTheLoadsAnswer) {
    al_test::TempDir dir;
    std::vector<float> samples(1 << 19);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 128) / 128.0f;
    const std::string path = dir.file("long.wav").string();
    al_test::writeSoundFile(path, al_test::SoundFile{1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, samples});

    send(osc_test::message("/b_allocRead", {2, path, 0, -1}));
    send(osc_test::message("/sync", {41}));
    const auto replies = receivedThrough("/synced");
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), (osc_test::Message{"/synced", {41}}));
    EXPECT_NE(std::find(replies.begin(), replies.end(), osc_test::Message{"/done", {"/b_allocRead", 2}}),
              replies.end())
        << ::testing::PrintToString(replies);
}

// A load the loader fails answers as the core's own "/b_allocRead" does when it reads the file
// itself (with no loader to take it): the same arguments in the same order, so a client reads the
// reason the same way whichever of the two served it.
TEST_F(EngineHooksTest, ABackgroundLoadThatFailsAnswersAsTheCoresOwnReadDoes) {
    al_test::TempDir dir;
    for (const al_test::UnreadableSound& c : al_test::makeUnreadableSounds(dir.path())) {
        SCOPED_TRACE(c.what);
        send(osc_test::message("/b_allocRead", {3, c.path, 0, -1}));
        const auto byLoader = receivedThrough("/fail");
        ASSERT_FALSE(byLoader.empty());

        const NativeSampleLoadFunc loader = gNativeSampleLoad.exchange(nullptr);
        send(osc_test::message("/b_allocRead", {3, c.path, 0, -1}));
        const auto byCore = receivedThrough("/fail");
        gNativeSampleLoad.store(loader);
        ASSERT_FALSE(byCore.empty());

        EXPECT_EQ(byLoader.back(), byCore.back());
        ASSERT_EQ(byCore.back().args.size(), 3u);
        EXPECT_EQ(byCore.back().args[0], osc_test::Arg("/b_allocRead"));
        EXPECT_EQ(byCore.back().args[1].as<std::string>().rfind("File '" + c.path + "' could not be opened: ", 0), 0u)
            << byCore.back().args[1].as<std::string>();
        EXPECT_EQ(byCore.back().args[2], osc_test::Arg(3));
    }
}

TEST_F(EngineHooksTest, ShutdownTakesTheServicesAway) {
    engine.shutdown();
    AuralithClockReading reading{};
    EXPECT_EQ(ServerHooks_ReadClock(&reading), ClockReadStatus::NotPublished);
    EXPECT_FALSE(ServerHooks_Quit());
    EXPECT_FALSE(ServerHooks_HoldSyncReply(nullptr, 1));
}

}  // namespace
