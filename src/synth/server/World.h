#pragma once

#include "synth/server/Rate.h"
#include "synth/server/SndBuf.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

struct WorldInternals;
struct WorldSettings;
struct InterfaceTable;
struct Node;
struct Group;
struct Graph;
struct GraphDef;
struct RandGen;

// The one synthesis instance: every command handler, synth and unit reaches it. Units see
// these fields; the server-private part is behind hw.
struct World {
    WorldInternals* hw;
    InterfaceTable* mInterfaceTable;

    double mSampleRate;
    int32_t mBlockLength;
    int32_t mBlockCounter;  // number of the current block; the bridge advances it before each

    // Audio bus channels are the hardware outputs, then the hardware inputs, then private buses;
    // channel c occupies mAudioBuses[c * mBlockLength ...].
    uint32_t mNumAudioBuses;
    uint32_t mNumControlBuses;
    uint32_t mNumInputBuses;
    uint32_t mNumOutputBuses;
    float* mAudioBuses;
    float* mControlBuses;
    // A bus counts as written in this block exactly when its stamp equals mBlockCounter.
    int32_t* mAudioBusStamps;
    int32_t* mControlBusStamps;

    uint32_t mNumBuffers;
    SndBuf* mBuffers;       // what the audio thread and the units see
    SndBuf* mBuffersNrt;    // where asynchronous buffer commands build new contents
    SndBufUpdateCounter* mBufferUpdates;

    Group* mTopGroup;
    Rate mFullRate;
    Rate mControlRate;

    uint32_t mNumRandGens;
    RandGen* mRandGens;

    uint32_t mNumUnits;
    uint32_t mNumSynths;
    uint32_t mNumGroups;

    int32_t mSampleOffset;  // within the block, of the message being executed

    std::mutex* mNrtLock;

    int32_t mNumSharedControls;
    float* mSharedControls;

    bool mRealTime;
    bool mRunning;
    int32_t mDumpOsc;

    std::mutex* mDriverLock;

    float mSubsampleOffset;
    int32_t mVerbosity;
    int32_t mErrorNotification;
    int32_t mLocalErrorNotification;
    bool mRendezvous;
    const char* mRestrictedPath;
};

// Creation, sample rate, start, one block and clean-up.
World* World_New(WorldSettings* settings);
void World_SetSampleRate(World* world, double sampleRate);
void World_Start(World* world);
void World_Run(World* world);
void World_Cleanup(World* world, bool unloadPlugins);

// The World's real-time pool; the audio thread's only allocator.
void* World_Alloc(World* world, size_t size);
void* World_Realloc(World* world, void* ptr, size_t size);
void World_Free(World* world, void* ptr);
size_t World_TotalFree(World* world);
size_t World_LargestFreeChunk(World* world);

// Node table.
bool World_AddNode(World* world, Node* node);
bool World_RemoveNode(World* world, Node* node);
Node* World_GetNode(World* world, int32_t id);  // -1 means the node created last
Graph* World_GetGraph(World* world, int32_t id);
Group* World_GetGroup(World* world, int32_t id);

// SynthDef table.
void World_AddGraphDef(World* world, GraphDef* def);
void World_RemoveGraphDef(World* world, GraphDef* def);
void World_FreeAllGraphDefs(World* world);
GraphDef* World_GetGraphDef(World* world, int32_t* name);

void World_NRTLock(World* world);
void World_NRTUnlock(World* world);

// Zeroed count * size bytes from the engine heap; null when that is 0, overflows, is more than
// the machine has, or the heap is exhausted.
void* zalloc(size_t count, size_t size);
// The machine's physical memory in bytes: a request for more can never be met, so it is refused
// up front instead of being handed to an allocator that may abort on it.
uint64_t World_MachineMemoryBytes();
// Whether what the settings size (real-time pool, buffers, buses, wire buffers), each part and
// all together, fits in `machineBytes`; otherwise false with the reason in `why`. Settings come
// unchecked from the command line, where a negative count becomes a huge unsigned one, and an
// allocator may abort on a request it can never meet instead of failing it, so `World_New`
// refuses such settings before it takes anything.
bool World_SettingsFit(const WorldSettings* settings, uint64_t machineBytes, char* why, size_t whyCapacity);
void zfree(void* ptr);

// A seed that differs on every call.
int32_t server_timeseed();

// Area callbacks of the World's pool.
void* auralith_rt_pool_area_alloc(size_t size);
void auralith_rt_pool_area_free(void* block);
