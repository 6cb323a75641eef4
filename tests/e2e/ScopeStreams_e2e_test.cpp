// The scope and audio-stream writers against the real program, read as a co-located peer reads
// them: this test process maps the server's segment and, without asking the server anything,
// finds ScopeOut and ScopeOut2 filling a scope slot and AudioOut2 an audio stream slot, with the
// counters and flags in the order the format promises.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/SmallServer.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"
#include "tests/support/SynthDefWriter.h"

namespace {

using namespace std::chrono_literals;
using al_test::ServerProcess;
using al_test::ShmPeer;
using al_test::UdpOscClient;
using synthdef_test::kAudio;
using synthdef_test::output;
using synthdef_test::SynthDef;

constexpr int16_t kMultiply = 2;
constexpr int kRampFrames = 512;

// What the segment's header says about the regions, by header word.
enum HeaderWord : unsigned {
    kStorageOffset = 1,
    kAudioStreamOffset = 16,
    kAudioStreamSlotSize = 18,
    kScopeOffset = 19,
    kScopeSlotHeaderSize = 21,
    kScopeSlotSize = 22,
    kScopeHeaderSize = 23,
};

// A peer's reading of the segment: loads with acquire ordering, as the server stores with release.
class SegmentReader {
public:
    explicit SegmentReader(const uint8_t* segment) : segment_(segment) {}

    uint32_t header(unsigned word) const { return u32(segment_ + 4 * word); }
    const uint8_t* storage() const { return segment_ + header(kStorageOffset); }
    const uint8_t* scopeRegion() const { return storage() + header(kScopeOffset); }
    const uint8_t* scopeSlot(int i) const {
        return scopeRegion() + header(kScopeHeaderSize) + static_cast<size_t>(i) * header(kScopeSlotSize);
    }
    const float* scopeData(int i) const {
        return reinterpret_cast<const float*>(scopeSlot(i) + header(kScopeSlotHeaderSize));
    }
    const uint8_t* streamSlot(int i) const {
        return storage() + header(kAudioStreamOffset) + static_cast<size_t>(i) * header(kAudioStreamSlotSize);
    }
    const float* streamData(int i) const { return reinterpret_cast<const float*>(streamSlot(i) + 32); }

    static uint32_t u32(const uint8_t* at) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(at)))
            .load(std::memory_order_acquire);
    }
    static uint64_t u64(const uint8_t* at) {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(const_cast<uint8_t*>(at)))
            .load(std::memory_order_acquire);
    }

private:
    const uint8_t* segment_;
};

template <class Condition>
bool waitUntil(Condition done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class ScopeStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start(e2e_test::smallServerOptions({"-z", "64"}))) << server_.stderrText();
        client_ = std::make_unique<UdpOscClient>(server_.port());
        ASSERT_TRUE(peer_.open(server_.port(), 10000ms)) << peer_.error();
        reader_ = std::make_unique<SegmentReader>(peer_.segment());
        // Buffer 0: the ramp 0, 1, ..., 511, played in a loop by the synths below, so that a frame's
        // value tells which sample it is.
        client_->send(osc_test::message("/b_alloc", {0, kRampFrames, 1}));
        ASSERT_TRUE(client_->waitFor("/done", 5000ms));
        for (int start = 0; start < kRampFrames; start += 128) {
            std::vector<osc_test::Arg> args{0, start, 128};
            for (int i = start; i < start + 128; ++i) args.emplace_back(static_cast<float>(i));
            client_->send(osc_test::message("/b_setn", args));
        }
        client_->send(osc_test::message("/sync", {1}));
        ASSERT_TRUE(client_->waitFor("/synced", 5000ms));
    }

    void define(const SynthDef& def) {
        const synthdef_test::Bytes file = synthdef_test::writeFile({def});
        client_->send(osc_test::message("/d_recv", {osc_test::Blob{osc_test::Bytes(file.begin(), file.end())}}));
        ASSERT_TRUE(client_->waitFor("/done", 5000ms)) << server_.stderrText();
    }

    void start(const std::string& name, int node) {
        client_->send(osc_test::message("/s_new", {name, node, 0, 0}));
        client_->send(osc_test::message("/sync", {node}));
        ASSERT_TRUE(client_->waitFor("/synced", 5000ms));
    }

    void free(int node) {
        client_->send(osc_test::message("/n_free", {node}));
        client_->send(osc_test::message("/sync", {node}));
        ASSERT_TRUE(client_->waitFor("/synced", 5000ms));
    }

    // The ramp, looping, and its negative: [ramp, -ramp].
    static std::pair<int, int> addRamps(SynthDef& def) {
        const int ramp = def.addUnit("PlayBuf", kAudio,
                                     {def.constant(0), def.constant(1), def.constant(0), def.constant(0),
                                      def.constant(1), def.constant(0)});
        const int negative = def.addUnit("BinaryOpUGen", kAudio, {output(ramp), def.constant(-1)}, 1, kMultiply);
        return {ramp, negative};
    }

    ServerProcess server_;
    std::unique_ptr<UdpOscClient> client_;
    ShmPeer peer_;
    std::unique_ptr<SegmentReader> reader_;
};

// Every frame below `written` (and within the capacity) holds sample k of the ramp and its
// negative: the peer never sees framesWritten ahead of the samples.
void expectRampFrames(const float* data, uint64_t written, uint64_t capacity, uint64_t firstSample) {
    const uint64_t frames = std::min(written, capacity);
    for (uint64_t k = 0; k < frames; ++k) {
        const auto expected = static_cast<float>((firstSample + k) % kRampFrames);
        ASSERT_EQ(data[2 * k], expected) << "frame " << k;
        ASSERT_EQ(data[2 * k + 1], -expected) << "frame " << k;
    }
}

TEST_F(ScopeStreamsTest, ScopeOut2FillsItsSlotByTheEngineFrameCounter) {
    SynthDef def("scope2");
    const auto [ramp, negative] = addRamps(def);
    def.addUnit("ScopeOut2", kAudio, {def.constant(6), def.constant(4096), def.constant(0), output(ramp), output(negative)},
                0);
    define(def);
    const uint32_t changesBefore = SegmentReader::u32(reader_->scopeRegion() + 12);
    start("scope2", 1000);

    const uint8_t* slot = reader_->scopeSlot(6);
    EXPECT_EQ(SegmentReader::u32(slot), 1u) << "in use";
    EXPECT_EQ(SegmentReader::u32(slot + 4), 2u) << "channels";
    EXPECT_EQ(SegmentReader::u32(slot + 8), 16384u) << "frames per slot";
    EXPECT_EQ(SegmentReader::u32(reader_->scopeRegion() + 4), 1u) << "active slots";
    EXPECT_EQ(SegmentReader::u32(reader_->scopeRegion() + 12), changesBefore + 1) << "one claim";
    // A few blocks on: everything written so far is the ramp from its start, and the write
    // position follows the engine's frames from the first write.
    ASSERT_TRUE(waitUntil([&] { return SegmentReader::u64(slot + 16) >= 20 * 64; }, 5000ms));
    const uint64_t written = SegmentReader::u64(slot + 16);
    EXPECT_GT(SegmentReader::u64(slot + 24), 0u) << "the engine frame of the first write";
    expectRampFrames(reader_->scopeData(6), written, 16384, 0);

    free(1000);
    EXPECT_EQ(SegmentReader::u32(slot), 0u) << "released";
    EXPECT_EQ(SegmentReader::u32(reader_->scopeRegion() + 4), 0u);
    EXPECT_EQ(SegmentReader::u32(reader_->scopeRegion() + 12), changesBefore + 2) << "one release";
}

TEST_F(ScopeStreamsTest, ScopeOutLeavesABufferItsReaderHasNotTakenAlone) {
    // ScopeOut writes a buffer only while the buffer's two update counters are level, that is when
    // a reader has copied out what the last change left. "/b_alloc" changes buffer 1 and nothing
    // here copies it out: ScopeOut writes nothing, and "/b_getn" still reads the zeros of the
    // allocation.
    client_->send(osc_test::message("/b_alloc", {1, 256, 1}));
    ASSERT_TRUE(client_->waitFor("/done", 5000ms));
    SynthDef def("scope1");
    const auto [ramp, negative] = addRamps(def);
    (void)negative;
    def.addUnit("ScopeOut", kAudio, {def.constant(1), output(ramp)}, 0);
    define(def);
    start("scope1", 1100);
    std::this_thread::sleep_for(50ms);
    free(1100);
    client_->send(osc_test::message("/b_getn", {1, 0, 256}));
    auto values = client_->waitFor("/b_setn", 3000ms);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->args.size(), 259u);
    for (int f = 0; f < 256; ++f) EXPECT_EQ(values->args[3 + f].f(), 0.f) << f;
}

TEST_F(ScopeStreamsTest, AudioOut2StreamsARingOfFrames) {
    SynthDef def("stream");
    const auto [ramp, negative] = addRamps(def);
    def.addUnit("AudioOut2", kAudio, {def.constant(1), output(ramp), output(negative)}, 0);
    define(def);
    start("stream", 1200);

    const uint8_t* slot = reader_->streamSlot(1);
    EXPECT_EQ(SegmentReader::u32(slot), 1u) << "active";
    EXPECT_EQ(SegmentReader::u32(slot + 4), 48000u) << "sample rate";
    EXPECT_EQ(SegmentReader::u32(slot + 8), 2u) << "channels";
    EXPECT_EQ(SegmentReader::u32(slot + 12), 48000u) << "capacity";
    ASSERT_TRUE(waitUntil([&] { return SegmentReader::u64(slot + 16) >= 20 * 64; }, 5000ms));
    const uint64_t written = SegmentReader::u64(slot + 16);
    EXPECT_EQ(written % 64, 0u) << "whole blocks";
    expectRampFrames(reader_->streamData(1), written, 48000, 0);

    free(1200);
    EXPECT_EQ(SegmentReader::u32(slot), 0u) << "inactive";
    EXPECT_GE(SegmentReader::u64(slot + 16), written) << "frames written stay";
    EXPECT_EQ(reader_->streamData(1)[2], 1.f) << "and so do the samples";
}

}  // namespace
