/*
 * Allocates, fills, frees, clears and closes buffers through command objects that work on two
 * records per buffer. Each handler at the end starts one command, which parses its arguments in
 * Init and then runs its stages in order. Stage2 does the work on the non-real-time side, Stage3
 * brings the audio thread's record into line, and Stage4 deals with the old sample block and
 * answers. An old block waits in mFreeData until Stage3 is past, because the audio thread's record
 * may still point at it before that.
 */
#include "synth/server/BufferAllocCommands.h"

#include <cstring>

#include "EngineHeapBlocks.h"
#include "synth/common/AlLog.h"
#include "synth/common/OscPacketBuilder.h"
#include "synth/server/BufGen.h"
#include "synth/server/BufferCommand.h"
#include "synth/server/CompletionSlot.h"
#include "synth/server/Replies.h"

std::atomic<BufferFreedSink> gBufferFreedSink{nullptr};

namespace {

class BufAllocCmd : public BufferCommand {
public:
    using BufferCommand::BufferCommand;

    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        if (int32_t err = ReadBufIndex(msg))
            return err;
        mNumFrames = msg.geti(0);
        mNumChannels = CompletionSlot_OptionalInt(msg, 1);
        return ReadCompletionMsg(msg);
    }

    bool Stage2() override
    {
        SndBuf* buf = Nrt();
        if (!AllocNewSamples(buf, mNumChannels, mNumFrames, mWorld->mSampleRate)) {
            al_log("/b_alloc: memory allocation failed\n");
            // The client waits for an answer to every "/b_alloc".
            SendFailureWithIntValue(&mReplyAddress, "/b_alloc", kBufferAllocationFailed, mBufIndex);
            // Ends the command here: Stage3 and Stage4 do not run, so the audio thread's record
            // stays as it was and no "/done" follows the failure reply.
            return false;
        }
        mSndBuf = *buf;
        return true;
    }

    bool Stage3() override { return InstallAndComplete(mSndBuf); }

    void Stage4() override { ReleaseOldSamplesAndAnswer("/b_alloc"); }

    SndBuf mSndBuf{};
    int32_t mNumChannels = 0;
    int32_t mNumFrames = 0;
};

// Runs a registered generator on a buffer. It takes no completion message, because whatever
// follows the generator's name stays unread in mMsg for the generator itself.
class BufGenCmd : public BufferCommand {
public:
    using BufferCommand::BufferCommand;

    // Also runs when Init refuses the message, with mData still null if no copy was made.
    ~BufGenCmd() override
    {
        if (mData)
            World_Free(mWorld, mData);
    }

    int32_t Init(char* data, int32_t size) override
    {
        // A negative size would become a huge size_t in the allocation and the copy below.
        if (size <= 0)
            return kAL_Err_WrongArgType;
        // The generator reads its arguments after the handler has returned them, so it reads a copy.
        mData = static_cast<char*>(World_Alloc(mWorld, static_cast<size_t>(size)));
        if (!mData)
            return kAL_Err_OutOfRealTimeMemory;
        std::memcpy(mData, data, static_cast<size_t>(size));
        mSize = size;
        // The iterator reads from mData, so the copy has to outlive Stage2, where the generator
        // uses it.
        mMsg.init(size, mData);
        if (int32_t err = ReadBufIndex(mMsg))
            return err;
        const char* name = Msg_GetText(mMsg);
        if (!name)
            return kAL_Err_WrongArgType;
        // Looked up before any stage runs, so an unknown name is refused with the buffer
        // untouched.
        mBufGen = GetBufGen(name);
        return mBufGen ? kAL_Err_None : kAL_Err_BufGenNotFound;
    }

    bool Stage2() override
    {
        SndBuf* buf = Nrt();
        // Has to precede the generator, which may put a new block into buf->data and so lose the
        // old address.
        KeepOldSamples(buf);
        mBufGen->mFunc(mWorld, buf, &mMsg);
        // A generator that worked in place leaves nothing to release.
        if (buf->data == mFreeData)
            mFreeData = nullptr;
        mSndBuf = *buf;
        return true;
    }

    bool Stage3() override
    {
        Install(mSndBuf);
        return true;
    }

    void Stage4() override
    {
        ReleaseOldSamples();
        SendDoneWithIntValue("/b_gen", mBufIndex);
    }

    BufGen* mBufGen = nullptr;
    al_msg_iter mMsg;
    char* mData = nullptr;
    int32_t mSize = 0;
    SndBuf mSndBuf{};
};

// Empties both records of a buffer but leaves the sample block allocated; Stage4 only passes its
// address on.
class BufFreeCmd : public BufferCommand {
public:
    using BufferCommand::BufferCommand;

    bool Stage2() override
    {
        SndBuf* buf = Nrt();
        // Emptying the record below wipes the data pointer and channel count that Stage4 needs to
        // locate the block.
        KeepOldSamples(buf);
        World_CloseBufferFile(mWorld, mBufIndex);
        SndBuf_Init(buf);
        return true;
    }

    bool Stage3() override
    {
        SndBuf_Init(Rt());
        return CountWriteAndComplete();
    }

    void Stage4() override
    {
        // A buffer that had no samples gets the "/done" alone.
        if (mFreeData)
            SendFreedNotice();
        SendDoneWithIntValue("/b_free", mBufIndex);
    }

private:
    // The block goes back to the heap by its start; memory that the heap did not hand out is
    // reported as address 0, which the engine host passes over.
    void SendFreedNotice()
    {
        void* block = auralith_heap_block_of_samples(mFreeData, mFreeChannels);
        al_packet<kReplyPacketSize> packet;
        packet.adds("/auralith/buffer/freed");
        packet.adds(",ih");
        packet.addi(mBufIndex);
        packet.addh(reinterpret_cast<uintptr_t>(block));
        // Loaded once, so the pointer tested is the one called even if another thread changes the
        // sink in between.
        if (const BufferFreedSink sink = gBufferFreedSink.load(std::memory_order_acquire))
            sink(packet.data(), packet.size());
        else
            SendReply(&mReplyAddress, packet.data(), packet.size());
    }
};

// Clears the samples in place. No new record has to be installed, so Stage3 just counts the write.
class BufZeroCmd : public BufferCommand {
public:
    using BufferCommand::BufferCommand;

    bool Stage2() override
    {
        SndBuf* buf = Nrt();
        // A count of 0 skips the memset, so a missing block is not touched.
        if (const int32_t samples = SndBuf_UsableSamples(buf))
            std::memset(buf->data, 0, static_cast<size_t>(samples) * sizeof(float));
        return true;
    }

    bool Stage3() override { return CountWriteAndComplete(); }

    void Stage4() override { SendDoneWithIntValue("/b_zero", mBufIndex); }
};

// Leaves the samples alone, which is why Stage3 counts no write.
class BufCloseCmd : public BufferCommand {
public:
    using BufferCommand::BufferCommand;

    bool Stage2() override
    {
        World_CloseBufferFile(mWorld, mBufIndex);
        return true;
    }

    bool Stage3() override
    {
        RunCompletionMsg();
        return true;
    }

    void Stage4() override { SendDoneWithIntValue("/b_close", mBufIndex); }
};

} // namespace

int32_t meth_b_alloc(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufAllocCmd>(world, size, args, reply);
}

int32_t meth_b_gen(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufGenCmd>(world, size, args, reply);
}

int32_t meth_b_zero(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufZeroCmd>(world, size, args, reply);
}

int32_t meth_b_free(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufFreeCmd>(world, size, args, reply);
}

int32_t meth_b_close(World* world, int32_t size, char* args, ReplyAddress* reply)
{
    return SequencedCommand_Start<BufCloseCmd>(world, size, args, reply);
}
