#pragma once

#include <atomic>
#include <cstdint>

struct World;

// Records of node events, triggers and unit replies. They are written on the audio thread,
// often inside a unit's calculation where nothing may block or send, and turned into messages
// after the block.

struct TriggerMsg {
    World* mWorld;
    int32_t mNodeID;
    int32_t mTriggerID;
    float mValue;

    // Sends "/tr" to every client.
    void Perform();
};

struct NodeReplyMsg {
    World* mWorld;
    int32_t mNodeID;
    int32_t mID;
    int32_t mNumArgs;
    float* mValues;
    int32_t mCmdNameSize;  // bytes of the address text, without terminator
    char* mCmdName;
    void* mRTMemory;       // the one pool block holding the text and the values

    // Sends the reply to every client and returns the record's pool block.
    void Perform();
};

struct NodeEndMsg {
    World* mWorld;
    int32_t mNodeID;
    int32_t mGroupID;
    int32_t mPrevNodeID;
    int32_t mNextNodeID;
    int32_t mIsGroup;
    int32_t mHeadID;
    int32_t mTailID;
    int32_t mState;

    // Sends the event's message ("/n_go", "/n_end", ...) to every client.
    void Perform();
};

// Single-producer single-consumer ring of fixed records. The record last written is at the
// write position and the one last performed at the read position; equal positions mean empty,
// so at most kSize - 1 records wait.
template <class Msg>
struct NotificationFifo {
    static constexpr int32_t kSize = 1024;

    std::atomic<int32_t> mReadPos{0};
    std::atomic<int32_t> mWritePos{0};
    Msg mItems[kSize];

    // Refused (false) when full; the writer fills the record before publishing the position.
    bool Write(const Msg& msg)
    {
        const int32_t next = (mWritePos.load(std::memory_order_relaxed) + 1) & (kSize - 1);
        if (next == mReadPos.load(std::memory_order_acquire))
            return false;
        mItems[next] = msg;
        mWritePos.store(next, std::memory_order_release);
        return true;
    }

    // Hands every record waiting now to perform, oldest first. The read position passes a record
    // only after it was performed, so the writer never reuses a slot that is still being read.
    template <class PerformFn>
    void Drain(PerformFn&& perform)
    {
        int32_t read = mReadPos.load(std::memory_order_relaxed);
        const int32_t write = mWritePos.load(std::memory_order_acquire);
        while (read != write) {
            read = (read + 1) & (kSize - 1);
            perform(mItems[read]);
            mReadPos.store(read, std::memory_order_release);
        }
    }

    bool IsEmpty() const
    {
        return mReadPos.load(std::memory_order_acquire) == mWritePos.load(std::memory_order_acquire);
    }

    // Drops every waiting record.
    void MakeEmpty() { mReadPos.exchange(mWritePos.load(std::memory_order_acquire)); }
};
