#pragma once

// A World for the benchmarks: made with the settings a benchmark needs, driven in-process block
// by block as the audio thread would drive it, with no device, and given its SynthDefs, synths
// and buffers through the command dispatcher as a client's messages would be.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "EngineHeap.h"
#include "synth/common/AlLog.h"
#include "synth/plugins/PluginLoaders.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ReplyAddress.h"
#include "synth/server/World.h"
#include "synth/server/WorldSettings.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/SynthDefWriter.h"

namespace bench_world {

constexpr double kSampleRate = 48000.0;

// What differs between the benchmarks' Worlds; everything else is the same for all.
struct WorldSize {
    int blockLength = 64;
    uint32_t maxNodes = 64;
    uint32_t maxWireBufs = 256;
    uint32_t realTimeMemoryKB = 16 * 1024;
    size_t heapBytes = 64 * 1024 * 1024;
};

class BenchWorld {
public:
    explicit BenchWorld(const WorldSize& size) : mBlockLength(size.blockLength)
    {
        static const bool installed = (synth_plugins_install(), true);
        (void)installed;
        al_log_set_sink(DiscardLog);
        auralith_heap_init(size.heapBytes);
        WorldSettings s{};
        s.mNumBuffers = 64;
        s.mMaxClients = 4;
        s.mMaxNodes = size.maxNodes;
        s.mMaxSynthDefs = 16;
        s.mMaxWireBufs = size.maxWireBufs;
        s.mNumAudioBuses = 128;
        s.mNumInputBuses = 2;
        s.mNumOutputBuses = 2;
        s.mNumControlBuses = 4096;
        s.mBlockLength = static_cast<uint32_t>(size.blockLength);
        s.mRealTimeMemoryKB = size.realTimeMemoryKB;
        s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
        s.mNumRandGens = 64;
        s.mRendezvous = true;
        mWorld = World_New(&s);
        if (!mWorld)
            return;
        World_SetSampleRate(mWorld, kSampleRate);
        World_Start(mWorld);
        mReply.mReplyFunc = DiscardReply;
    }

    ~BenchWorld()
    {
        if (mWorld) {
            Group_DeleteAll(mWorld->mTopGroup);
            World_FreeAllGraphDefs(mWorld);
            World_Cleanup(mWorld, false);
        }
        auralith_heap_destroy();
        al_log_set_sink(nullptr);
    }

    BenchWorld(const BenchWorld&) = delete;
    BenchWorld& operator=(const BenchWorld&) = delete;

    World* world() const { return mWorld; }

    // One message from a client; the dispatcher's result (0 for done).
    int32_t Perform(const char* address, const std::vector<osc_test::Arg>& args)
    {
        osc_test::Bytes packet = osc_test::message(address, args);
        return PerformOSCMessage(mWorld, static_cast<int32_t>(packet.size()), packet.data(), &mReply);
    }

    // Sends the SynthDef and starts one synth of it at the head of the root group.
    bool Play(const synthdef_test::SynthDef& def, int32_t node)
    {
        return mWorld && Perform("/d_recv", {osc_test::Blob{synthdef_test::writeFile({def})}}) == 0 &&
               Perform("/s_new", {def.name, node, 1, 0}) == 0;
    }

    // One block as the host runs it: hardware outputs cleared, the tree calculated, the
    // notification queues emptied.
    void RunBlock()
    {
        std::fill_n(mWorld->mAudioBuses, static_cast<size_t>(mWorld->mNumOutputBuses) * mBlockLength, 0.f);
        mWorld->mBlockCounter++;
        World_Run(mWorld);
        Notifications_Flush(mWorld);
    }

    float FirstSample(int channel = 0) const { return mWorld->mAudioBuses[static_cast<size_t>(channel) * mBlockLength]; }

    // Whether the last block left sound on the output channel, so that a synth that failed to run
    // cannot pass for a fast one.
    bool Sounding(int channel = 0) const
    {
        const float* out = mWorld->mAudioBuses + static_cast<size_t>(channel) * mBlockLength;
        return std::any_of(out, out + mBlockLength, [](float x) { return x != 0.f; });
    }

    uint32_t Synths() const { return mWorld->mNumSynths; }

private:
    static void DiscardReply(ReplyAddress*, char*, int) {}
    static bool DiscardLog(const char*, size_t) { return true; }

    World* mWorld = nullptr;
    int mBlockLength;
    ReplyAddress mReply{};
};

}  // namespace bench_world
