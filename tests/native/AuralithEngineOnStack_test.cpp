// The engine held in automatic storage, as an embedding program may hold it: its gateway, rings
// and routes point into the object itself, so they must work wherever it lives, not only on the
// heap as the program keeps it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/AuralithEngine.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/OscReader.h"

namespace {

using namespace std::chrono_literals;

void RunOneEngine() {
    std::mutex mutex;
    int synced = 0;
    int bufferDones = 0;
    AuralithEngine engine;
    engine.replyCallback = [&](const uint8_t* data, uint32_t length) {
        const osc_test::ReadResult r = osc_test::read(reinterpret_cast<const char*>(data), length);
        if (!r.ok()) return;
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& m : osc_test::flatten(r.packet)) {
            if (m.address == "/synced") ++synced;
            if (m.address == "/done" && !m.args.empty()) ++bufferDones;
        }
    };
    engine.debugSink = [](const std::string&) {};
    AuralithEngine::Config config;
    config.headless = true;
    config.udpPort = 30000 + static_cast<int>(getpid() % 20000);  // a segment and its command plane
    config.shmCommands = true;
    config.numBuffers = 64;
    config.maxNodes = 64;
    config.realTimeMemoryKB = 1024;
    config.numAudioBusChannels = 128;
    config.numControlBusChannels = 256;
    engine.init(config);

    constexpr int kRounds = 40;
    for (int i = 0; i < kRounds; ++i) {
        const osc_test::Bytes packets[] = {
            osc_test::message("/b_alloc", {i % 8, 64, 1}),
            osc_test::message("/b_free", {i % 8}),
            osc_test::message("/g_new", {100 + i, 0, 0}),
            osc_test::message("/n_free", {100 + i}),
            osc_test::message("/auralith/notify"),
            osc_test::message("/clock/notify/subscribe", {42}),
            osc_test::bundle(1, {osc_test::message("/g_new", {-1, 0, 0}),
                                 osc_test::message("/sync", {i})}),
        };
        for (const auto& p : packets) {
            ASSERT_TRUE(engine.ingest(reinterpret_cast<const uint8_t*>(p.data()),
                                      static_cast<uint32_t>(p.size()), 3 + i % 3));
        }
        std::this_thread::sleep_for(2ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (synced == kRounds) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    engine.shutdown();
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(synced, kRounds);
    EXPECT_EQ(bufferDones, 2 * kRounds) << "each /b_alloc and /b_free is answered";
}

TEST(AuralithEngineOnStack, MixedTrafficIsAnsweredAndTheNextEngineInTheSamePlaceWorksToo) {
    // The second round builds its engine at the very address the first one left, as a program
    // that restarts its engine in one frame does: nothing may survive in that place.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        RunOneEngine();
    }
}

}  // namespace
