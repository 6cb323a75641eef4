#pragma once

// A message for the other side of the engine: what to perform there and how to free it after.

struct World;
struct FifoMsg;

using FifoMsgFunc = void (*)(FifoMsg* msg);

struct FifoMsg {
    FifoMsgFunc mPerformFunc;
    FifoMsgFunc mFreeFunc;
    void* mData;
    World* mWorld;
};
