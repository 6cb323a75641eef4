/*
 * Gives each test a running World on a fresh engine heap and takes both down afterwards. Perform
 * hands a packet to the message or the bundle entry point with one caller's reply address, and
 * what that caller is sent arrives in Collect, which finds the right inbox through mReplyData.
 * Take flushes the queued notifications before it reads and empties the inbox, so a reply is seen
 * once.
 */
#include "tests/synth/server/CommandFixture.h"

#include <cstring>
#include <memory>
#include <sstream>

#include "EngineHeap.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/Group.h"
#include "synth/server/Notifications.h"
#include "synth/server/ServerCommands.h"
#include "synth/server/WorldInternals.h"
#include "tests/synth/server/TestUnits.h"

namespace al_test {

void CommandFixture::Configure(WorldSettings& s)
{
    s.mNumBuffers = 64;
    s.mMaxClients = 64;
    s.mMaxNodes = 1024;
    s.mMaxSynthDefs = 256;
    s.mMaxWireBufs = 64;
    s.mNumAudioBuses = 128;
    s.mNumInputBuses = 8;
    s.mNumOutputBuses = 8;
    s.mNumControlBuses = 4096;
    s.mBlockLength = 64;
    s.mRealTimeMemoryKB = 8192;
    s.mPreferredSampleRate = static_cast<uint32_t>(kSampleRate);
    s.mNumRandGens = 64;
    s.mRendezvous = true;
}

void CommandFixture::SetUp()
{
    auralith_heap_destroy();
    auralith_heap_init(EngineHeapBytes());
    RegisterTestUnits();
    ResetTestUnitEvents();
    WorldSettings settings{};
    Configure(settings);
    world = World_New(&settings);
    ASSERT_NE(world, nullptr);
    World_SetSampleRate(world, kSampleRate);
    World_Start(world);

    // The library is filled once per process; a test that swapped in a library of its own while
    // the first World was made would have taken the registrations with it.
    if (!gCmdArray[cmd_none]) {
        if (!gCmdLib)
            gCmdLib = new CommandLibrary(&gMalloc, 64, true);
        initMiscCommands();
    }

    // All callers share one host address, so port and reply data are what tell them apart: caller
    // 3 has port 57003 and inbox 3.
    for (int i = 0; i < kNumCallers; ++i) {
        ReplyAddress& caller = mCallers[i];
        caller = ReplyAddress{};
        caller.mAddress[15] = 1;
        caller.mPort = 57000 + i;
        caller.mReplyFunc = Collect;
        caller.mReplyData = &mInbox[i];
        mInbox[i].clear();
    }
    log.clear();
}

void CommandFixture::TearDown()
{
    // world is null here if World_New failed, because gtest still runs TearDown after a fatal
    // failure in SetUp.
    if (world) {
        // The clean-up leaves the definitions of the table to their owner.
        Group_DeleteAll(world->mTopGroup);
        // The nodes are deleted first, so that the definitions are not freed while synths in the
        // tree still use them.
        World_FreeAllGraphDefs(world);
        World_Cleanup(world, false);
        world = nullptr;
    }
    auralith_heap_destroy();
}

int32_t CommandFixture::Perform(const osc_test::Bytes& packet, int caller)
{
    const size_t size = packet.size();
    // An empty packet gets a one-byte block, but the size passed on stays 0.
    std::unique_ptr<char[]> exact(new char[size ? size : 1]);
    if (size)
        std::memcpy(exact.get(), packet.data(), size);
    // The eight bytes compared include the zero that ends "#bundle", so a longer address that
    // starts the same way counts as a message. The size test keeps the compare within a short
    // packet.
    if (size >= 8 && std::memcmp(exact.get(), "#bundle", 8) == 0) {
        OSC_Packet bundle{};
        bundle.mData = exact.get();
        bundle.mSize = static_cast<int32_t>(size);
        bundle.mIsBundle = true;
        bundle.mReplyAddr = mCallers[caller];
        PerformOSCBundle(world, &bundle);
        return 0;
    }
    return PerformOSCMessage(world, static_cast<int32_t>(size), exact.get(), &mCallers[caller]);
}

int32_t CommandFixture::Perform(std::string_view address, const std::vector<osc_test::Arg>& args, int caller)
{
    return Perform(osc_test::message(address, args), caller);
}

std::vector<osc_test::Message> CommandFixture::Take(int caller)
{
    Notifications_Flush(world);
    std::vector<osc_test::Message> out;
    for (const osc_test::Bytes& bytes : mInbox[caller]) {
        const osc_test::ReadResult result = osc_test::read(bytes);
        if (const osc_test::Message* message = result.message())
            out.push_back(*message);
        else
            out.push_back({result.ok() ? "bundle" : "unreadable", {}});
    }
    mInbox[caller].clear();
    return out;
}

std::vector<std::string> CommandFixture::TakeText(int caller)
{
    std::vector<std::string> out;
    for (const osc_test::Message& message : Take(caller))
        out.push_back(MessageText(message));
    return out;
}

void CommandFixture::RunBlock()
{
    // The flush comes last, so notifications raised during the block are already in the inboxes
    // when this returns.
    world->mBlockCounter++;
    World_Run(world);
    Notifications_Flush(world);
}

osc_test::Blob CommandFixture::DefBlob(const std::vector<synthdef_test::SynthDef>& defs, int32_t version)
{
    return osc_test::Blob{synthdef_test::writeFile(defs, version)};
}

void CommandFixture::Collect(ReplyAddress* addr, char* msg, int size)
{
    // The message is copied by its length, as OSC data contains zero bytes, and the inbox then no
    // longer depends on the sender's buffer.
    static_cast<std::vector<osc_test::Bytes>*>(addr->mReplyData)->emplace_back(msg, msg + size);
}

std::string MessageText(const osc_test::Message& message)
{
    std::ostringstream text;
    text << message;
    return text.str();
}

}  // namespace al_test
