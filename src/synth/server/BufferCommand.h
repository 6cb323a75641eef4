#pragma once

// The part every asynchronous buffer command shares: the buffer number it was given, and the
// records that number addresses.

#include <cstdint>

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/BufferRecords.h"
#include "synth/server/SndBuf.h"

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

    // A new sample block for the non-real-time record, the old one kept until the new record is
    // installed. False when there is none: an exhausted heap took the record's block away, and it
    // gets back the one both records still share, so that block is neither lost nor forgotten.
    // A file a read left open went with the old contents and is closed.
    bool AllocNewSamples(SndBuf* buf, int32_t channels, int32_t frames, double sampleRate)
    {
        KeepOldSamples(buf);
        if (bufAlloc(buf, channels, frames, sampleRate) == 0) {
            World_CloseBufferFile(mWorld, mBufIndex);
            return true;
        }
        buf->data = mFreeData;
        return false;
    }

    // The stage 3 of a command that built a new record: the audio thread's record takes it over.
    bool InstallAndComplete(const SndBuf& record)
    {
        Install(record);
        RunCompletionMsg();
        return true;
    }

    // The stage 3 of a command that changed the samples in place.
    bool CountWriteAndComplete()
    {
        CountWrite();
        RunCompletionMsg();
        return true;
    }

    // The stage 4 of a command that installed a new block: nothing reads the old one any more.
    void ReleaseOldSamplesAndAnswer(const char* name)
    {
        if (Rt()->data != mFreeData)
            ReleaseOldSamples();
        SendDoneWithIntValue(name, mBufIndex);
    }

public:
    int32_t mBufIndex = 0;
    float* mFreeData = nullptr;
    int32_t mFreeChannels = 0;
};

// The text of a string argument, or null when the next argument is none (typed) or there is
// no text left (untyped); an argument of another type is left unread.
inline const char* Msg_GetText(al_msg_iter& msg) { return !msg.tags || msg.nextTag() == 's' ? msg.gets() : nullptr; }
