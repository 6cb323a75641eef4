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

// The records of one kind that a block makes, kept until the flush after it. The first ones wait
// in a single-producer single-consumer ring of fixed records: the record last written is at the
// write position and the one last performed at the read position; equal positions mean empty, so
// at most kSize - 1 records wait there. A block can make many more (one command that frees or
// queries thousands of nodes), so the records that find the ring full wait behind it in the
// overflow, storage taken with the World (SetOverflow) and never again: every later record of the
// block goes there too, so that the flush performs them all in the order they were written. Only
// a record that finds the overflow full as well is refused, and counted for the flush to report.
//
// The overflow has no atomic positions: the writers and the flush both run on the audio thread
// (or, while no audio thread runs, on the one thread that builds or tears down the World).
template <class Msg>
struct NotificationFifo {
    static constexpr int32_t kSize = 1024;

    std::atomic<int32_t> mReadPos{0};
    std::atomic<int32_t> mWritePos{0};
    Msg mItems[kSize];

    Msg* mOverflow = nullptr;
    int32_t mOverflowCapacity = 0;
    int32_t mOverflowCount = 0;
    int32_t mRefused = 0;  // records refused since the last TakeRefused

    // Hands the queue `capacity` records of storage for what the ring cannot hold; the caller
    // keeps the storage and frees it after the queue's last use.
    void SetOverflow(Msg* storage, int32_t capacity)
    {
        mOverflow = storage;
        mOverflowCapacity = storage ? capacity : 0;
        mOverflowCount = 0;
    }

    // Refused (false, and counted) only when the ring and the overflow are both full; the writer
    // fills a ring record before publishing the position.
    bool Write(const Msg& msg)
    {
        if (mOverflowCount == 0) {
            const int32_t next = (mWritePos.load(std::memory_order_relaxed) + 1) & (kSize - 1);
            if (next != mReadPos.load(std::memory_order_acquire)) {
                mItems[next] = msg;
                mWritePos.store(next, std::memory_order_release);
                return true;
            }
        }
        if (mOverflowCount < mOverflowCapacity) {
            mOverflow[mOverflowCount++] = msg;
            return true;
        }
        ++mRefused;
        return false;
    }

    // Hands every record waiting now to perform, oldest first: the ring's, then the overflow's.
    // The read position passes a record only after it was performed, so the writer never reuses a
    // slot that is still being read.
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
        for (int32_t i = 0; i < mOverflowCount; ++i)
            perform(mOverflow[i]);
        mOverflowCount = 0;
    }

    bool IsEmpty() const
    {
        return mOverflowCount == 0 &&
               mReadPos.load(std::memory_order_acquire) == mWritePos.load(std::memory_order_acquire);
    }

    // Records refused since the last call.
    int32_t TakeRefused()
    {
        const int32_t refused = mRefused;
        mRefused = 0;
        return refused;
    }

    // Drops every waiting record.
    void MakeEmpty()
    {
        mReadPos.exchange(mWritePos.load(std::memory_order_acquire));
        mOverflowCount = 0;
        mRefused = 0;
    }
};
