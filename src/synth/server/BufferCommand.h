#pragma once

// The part every asynchronous buffer command shares: the buffer number it was given, and the
// records that number addresses.

#include <cstdint>

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/BufferRecords.h"

class BufferCommand : public AL_SequencedCommand {
public:
    using AL_SequencedCommand::AL_SequencedCommand;

    // The buffer number and a completion message, as the commands without further arguments take.
    int32_t Init(char* data, int32_t size) override
    {
        al_msg_iter msg(size, data);
        if (int32_t err = ReadBufIndex(msg))
            return err;
        return ReadCompletionMsg(msg);
    }

protected:
    // Reads the buffer number. A World without buffers has nothing to address: 1 ("failed").
    int32_t ReadBufIndex(al_msg_iter& msg)
    {
        mBufIndex = msg.geti();
        return World_HasBuffers(mWorld) ? kAL_Err_None : kAL_Err_Failed;
    }

    SndBuf* Nrt() { return World_NrtBuffer(mWorld, mBufIndex); }
    SndBuf* Rt() { return World_RtBuffer(mWorld, mBufIndex); }
    void Install(const SndBuf& record) { World_InstallBuffer(mWorld, mBufIndex, record); }
    void CountWrite() { mWorld->mBufferUpdates[World_BufferIndex(mWorld, mBufIndex)].writes++; }

    // A command that may replace a buffer's sample block keeps the old one, with its channel
    // count (which locates a block behind guard frames), until the new record is installed.
    void KeepOldSamples(const SndBuf* buf)
    {
        mFreeData = buf->data;
        mFreeChannels = buf->channels;
    }
    void ReleaseOldSamples()
    {
        SndBuf_ReleaseSamples(mFreeData, mFreeChannels);
        mFreeData = nullptr;
    }

public:
    int32_t mBufIndex = 0;
    float* mFreeData = nullptr;
    int32_t mFreeChannels = 0;
};

// The text of a string argument, or null when the next argument is none (typed) or there is
// no text left (untyped); an argument of another type is left unread.
inline const char* Msg_GetText(al_msg_iter& msg) { return !msg.tags || msg.nextTag() == 's' ? msg.gets() : nullptr; }
