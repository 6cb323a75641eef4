/*
 * Builds, starts, runs and tears down a World, the state that the synths, buses and buffers of one
 * engine share. World_New loads the process-wide libraries once, takes zeroed memory and fills it
 * step by step; a standard exception on the way goes to World_Cleanup, which therefore copes with
 * a partly built World. After creation, World_SetSampleRate derives the rates from the block
 * length, World_Start prepares the stamps, wire space and queues, and World_Run computes from the
 * top group. Teardown follows dependencies: nodes go before the libraries and tables, and the
 * memory pool goes after what was allocated from it.
 */
#include "synth/server/World.h"

#include "EngineHeap.h"
#include "EngineHeapRawMemory.h"
#include "SharedMemorySegment.h"
#include "synth/common/FFTTables.h"
#include "synth/common/SynthTables.h"
#include "synth/common/AlLog.h"
#include "synth/server/BufferRecords.h"
#include "synth/server/Group.h"
#include "synth/server/InterfaceTable.h"
#include "synth/server/Notifications.h"
#include "synth/server/RandGen.h"
#include "synth/server/WorldInternals.h"
#include "synth/server/WorldSettings.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

// Carries the pool's memory block from CreateRealTimePool to the area function that AllocPool is
// given, which takes no block as an argument here.
extern void* g_rt_pool_pending;

namespace {

bool gLibInitted = false;

// Libraries and tables are process-wide and outlive any one World.
void InitializeLibraryOnce(const WorldSettings* settings)
{
    if (gLibInitted)
        return;
    InitializeSynthTables();
    InitializeFFTTables();
    // Has to be filled before the library is initialized, because unit sources register their
    // types through this table.
    InterfaceTable_Fill();
    initialize_library(settings->mPluginPath);
    // Set last, so that an exception in one of the steps leaves it false and the next World_New
    // repeats them.
    gLibInitted = true;
}

// Settings whose memory is refused before anything is taken (see World_SettingsFit).
void CheckSettingsFitMachine(const WorldSettings* settings)
{
    char why[192];
    // The text written into why becomes the exception's message, which World_New prints before it
    // gives up.
    if (!World_SettingsFit(settings, World_MachineMemoryBytes(), why, sizeof why))
        throw std::runtime_error(why);
}

void CreateRealTimePool(World* world, const WorldSettings* settings)
{
    const size_t overhead = AllocPool::kAreaOverhead;
    const size_t fastFree = auralith::mem::largest_free(auralith::mem::Tier::Fast);
    // The sizes are unsigned: without this test, a free block smaller than the overhead would wrap
    // to a huge number and the limit below would have no effect.
    const size_t fastUsable = fastFree > overhead ? fastFree - overhead : 0;
    // The request is cut to what Fast can hold in one block. Asking for 8192 KB (8,388,608 bytes)
    // with 5,000,000 usable bytes gives a pool of 5,000,000.
    const size_t size = std::min(size_t{settings->mRealTimeMemoryKB} * 1024, fastUsable);

    void* block = auralith::mem::alloc(auralith::mem::Tier::Fast, size + overhead, true);
    // The size already fits the reported free space, so this covers an allocation that is refused
    // all the same. The Bulk block keeps the reduced size.
    if (!block) {
        scprintf("World_New: RT pool (%zu bytes) did not fit Fast, falling back to Bulk\n", size + overhead);
        block = auralith::mem::alloc(auralith::mem::Tier::Bulk, size + overhead, true);
    }
    // Must be set before the AllocPool constructor runs; a block still parked after it counts as
    // unclaimed and is freed.
    g_rt_pool_pending = block;
    world->hw->mAllocPool = new AllocPool(auralith_rt_pool_area_alloc, auralith_rt_pool_area_free, size, 0);
    // A pool of size 0 asks for no area, and would leave the parked block to nobody.
    if (g_rt_pool_pending) {
        auralith::mem::free(g_rt_pool_pending);
        g_rt_pool_pending = nullptr;
    }
}

void CreateSegment(World* world, const WorldSettings* settings)
{
    WorldInternals* hw = world->hw;
    if (settings->mExternalShmem) {
        hw->mShmemCreator = settings->mExternalShmem;
        // A segment handed in by the caller stays the caller's: World_Cleanup deletes the creator
        // only when mShmemOwned is true.
        hw->mShmemOwned = false;
    } else if (settings->mSharedMemoryId != 0) {
        const int id = static_cast<int>(settings->mSharedMemoryId);
        // Clears a segment that may still exist under this id's name before a new one is created
        // there.
        detail_server_shm::shm_remove(detail_server_shm::make_shmem_name(id));
        hw->mShmemCreator = new detail_server_shm::server_shared_memory_creator(id, settings->mNumControlBuses);
        hw->mShmemOwned = true;
    } else {
        hw->mShmemCreator = nullptr;
        hw->mShmemOwned = false;
    }
}

// Table capacities arrive unchanged from the command line; one above the int32 range must not
// wrap to a negative (and so tiny) table but be refused by the table as too large.
int32_t TableCapacity(uint32_t requested)
{
    // A request of 3,000,000,000 becomes 2,147,483,647 instead of a negative capacity.
    return static_cast<int32_t>(std::min<uint32_t>(requested, INT32_MAX));
}

template <class T>
T* HeapArray(size_t count)
{
    return static_cast<T*>(zalloc(count, sizeof(T)));
}

void CreateBusesAndBuffers(World* world, const WorldSettings* settings)
{
    world->mControlBuses = HeapArray<float>(world->mNumControlBuses);
    // Widened before the multiplication so that the product isn't computed in 32 bits. 1024 buses
    // with blocks of 64 samples take 65,536 floats.
    world->mAudioBuses = HeapArray<float>(size_t{world->mNumAudioBuses} * static_cast<uint32_t>(world->mBlockLength));
    world->mAudioBusStamps = HeapArray<int32_t>(world->mNumAudioBuses);
    world->mControlBusStamps = HeapArray<int32_t>(world->mNumControlBuses);
    world->mNumBuffers = settings->mNumBuffers;
    world->mBuffers = HeapArray<SndBuf>(world->mNumBuffers);
    // A second set of records for the same buffer numbers. An entry here and its partner in
    // mBuffers may point at the same samples and file, which ReleaseBufferContents takes into
    // account.
    world->mBuffersNrt = HeapArray<SndBuf>(world->mNumBuffers);
    world->mBufferUpdates = HeapArray<SndBufUpdateCounter>(world->mNumBuffers);
    world->mNumSharedControls = 0;
    world->mSharedControls = settings->mSharedControls;
}

template <class Msg>
void CreateOverflow(NotificationFifo<Msg>& queue, int32_t records)
{
    Msg* storage = HeapArray<Msg>(static_cast<size_t>(records));
    // World_New catches this as a standard exception, cleans up and returns null.
    if (!storage)
        throw std::bad_alloc();
    queue.SetOverflow(storage, records);
}

// What a block's notifications hold beyond the queues' rings, taken here because the audio thread,
// which fills it, never asks the system for memory.
void CreateNotificationOverflow(World* world, const WorldSettings* settings)
{
    WorldInternals* hw = world->hw;
    const auto records =
        static_cast<int32_t>(std::min<int64_t>(Notifications_OverflowRecords(settings->mMaxNodes), INT32_MAX));
    CreateOverflow(hw->mTriggerMsgs, records);
    CreateOverflow(hw->mNodeMsgs, records);
    CreateOverflow(hw->mNodeEndMsgs, records);
}

template <class Msg>
void ReleaseOverflow(NotificationFifo<Msg>& queue)
{
    Msg* storage = queue.mOverflow;
    // Detached before the storage is freed, so the queue doesn't keep a pointer to freed records.
    queue.SetOverflow(nullptr, 0);
    zfree(storage);
}

void CreateRandGens(World* world, const WorldSettings* settings)
{
    world->mNumRandGens = settings->mNumRandGens;
    world->mRandGens = new RandGen[world->mNumRandGens];
    for (uint32_t i = 0; i < world->mNumRandGens; ++i)
        world->mRandGens[i].init(static_cast<uint32_t>(server_timeseed()));
}

// Denormal arithmetic is many times slower on x86; decaying filters would otherwise hit it.
void FlushDenormalsToZero()
{
#if defined(__SSE__)
    // In the SSE control register, 0x8000 turns denormal results into zero and 0x0040 reads
    // denormal operands as zero. The other bits keep their values.
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
}

void BuildWorld(World* world, const WorldSettings* settings)
{
    WorldInternals* hw = world->hw;
    CheckSettingsFitMachine(settings);
    CreateRealTimePool(world, settings);
    hw->mTerminating = false;
    hw->mGraphDefTable = new GraphDefTable(&gMalloc, TableCapacity(settings->mMaxSynthDefs), false);
    // Takes its memory from the real-time pool, so the pool has to exist first and the table has
    // to be deleted before it.
    hw->mNodeTable = new NodeTable(hw->mAllocPool, TableCapacity(settings->mMaxNodes), false);

    hw->mMaxClients = static_cast<int32_t>(settings->mMaxClients);
    // A negative limit would turn into an enormous size in the conversion, so it counts as 0 here;
    // the loop below then adds no ids either.
    const size_t clientCapacity = static_cast<size_t>(std::max(hw->mMaxClients, 0));
    hw->mClients.reserve(clientCapacity);
    hw->mClientIds.reserve(clientCapacity);
    hw->mAvailableClientIds.reserve(clientCapacity);
    // A limit of 4 makes the ids 0, 1, 2 and 3 available, in that order.
    for (int32_t id = 0; id < hw->mMaxClients; ++id)
        hw->mAvailableClientIds.push_back(id);

    hw->mHiddenNodeId = -8;
    hw->mLastNodeId = -8;

    world->mBlockCounter = 0;
    world->mBlockLength = static_cast<int32_t>(settings->mBlockLength);
    world->mNumUnits = 0;
    world->mNumSynths = 0;
    world->mNumGroups = 0;
    world->mSampleOffset = 0;
    world->mSubsampleOffset = 0.f;
    world->mNumAudioBuses = settings->mNumAudioBuses;
    world->mNumControlBuses = settings->mNumControlBuses;
    world->mNumInputBuses = settings->mNumInputBuses;
    world->mNumOutputBuses = settings->mNumOutputBuses;
    world->mVerbosity = settings->mVerbosity;
    world->mErrorNotification = 1;
    world->mLocalErrorNotification = 0;

    CreateSegment(world, settings);
    // Reads the block length and the bus counts from the World, not from the settings, so it has
    // to follow the assignments above.
    CreateBusesAndBuffers(world, settings);
    CreateNotificationOverflow(world, settings);

    GroupNodeDef_Init();
    // Node 0 is the top group, where World_Run begins its calculation and World_Cleanup its
    // deletion.
    const int32_t err = Group_New(world, 0, &world->mTopGroup);
    if (err)
        throw err;

    world->mRealTime = settings->mRealTime;
    world->mInterfaceTable = &gInterfaceTable;
    CreateRandGens(world, settings);

    world->mNrtLock = new std::mutex;
    world->mDriverLock = new std::mutex;

    if (settings->mPassword) {
        // strncpy writes no terminator when the text fills the given length, so the last byte is
        // set by hand. A longer password is cut to fit.
        std::strncpy(hw->mPassword, settings->mPassword, sizeof hw->mPassword - 1);
        hw->mPassword[sizeof hw->mPassword - 1] = '\0';
    } else {
        hw->mPassword[0] = '\0';
    }

    hw->mMaxWireBufs = static_cast<int32_t>(settings->mMaxWireBufs);
    // Stays null until World_Start allocates the space.
    hw->mWireBufSpace = nullptr;
    world->mRendezvous = settings->mRendezvous;
    world->mRestrictedPath = settings->mRestrictedPath;

    FlushDenormalsToZero();
}

} // namespace

bool World_SettingsFit(const WorldSettings* settings, uint64_t machineBytes, char* why, size_t whyCapacity)
{
    // Held in 64 bits so that the products below are computed in 64 bits too.
    const uint64_t block = settings->mBlockLength;
    // What each group of settings costs in bytes. For example, 1024 audio buses with blocks of 64
    // samples cost 1024 * (64 * 4 + 4) = 266,240 bytes, the last 4 being each bus's stamp.
    const struct {
        const char* what;
        uint64_t bytes;
    } parts[] = {
        {"real-time memory", uint64_t{settings->mRealTimeMemoryKB} * 1024},
        {"sound buffers", uint64_t{settings->mNumBuffers} * (2 * sizeof(SndBuf) + sizeof(SndBufUpdateCounter))},
        {"audio buses", uint64_t{settings->mNumAudioBuses} * (block * sizeof(float) + sizeof(int32_t))},
        {"control buses", uint64_t{settings->mNumControlBuses} * (sizeof(float) + sizeof(int32_t))},
        {"wire buffers", uint64_t{settings->mMaxWireBufs} * block * sizeof(float)},
        {"notification queues", Notifications_OverflowBytes(settings->mMaxNodes)},
    };
    uint64_t total = 0;  // six parts of at most 2^32 * 2^34 bytes each: no overflow
    for (const auto& part : parts) {
        total += part.bytes;
        // Each part is compared alone first, so the message can name the setting that is too
        // large. The total is left for settings that fit singly but not together.
        if (part.bytes > machineBytes) {
            std::snprintf(why, whyCapacity, "%s of %llu bytes are more than this machine's %llu bytes of memory",
                          part.what, static_cast<unsigned long long>(part.bytes),
                          static_cast<unsigned long long>(machineBytes));
            return false;
        }
    }
    if (total > machineBytes) {
        std::snprintf(why, whyCapacity, "the settings need %llu bytes, more than this machine's %llu bytes of memory",
                      static_cast<unsigned long long>(total), static_cast<unsigned long long>(machineBytes));
        return false;
    }
    return true;
}

World* World_New(WorldSettings* settings)
{
    InitializeLibraryOnce(settings);

    // World_Cleanup relies on the zeroed memory: a pointer that is still null marks a part that
    // was not built.
    auto* world = static_cast<World*>(zalloc(1, sizeof(World)));
    if (!world)
        return nullptr;
    void* internals = zalloc(1, sizeof(WorldInternals));
    if (!internals) {
        zfree(world);
        return nullptr;
    }
    // Constructed inside memory from zalloc, so it must be destroyed by an explicit destructor
    // call and zfree, not by delete.
    world->hw = new (internals) WorldInternals();

    try {
        BuildWorld(world, settings);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[World_New] EXCEPTION: %s\n", e.what());
        std::fflush(stderr);
        World_Cleanup(world, true);
        return nullptr;
    } catch (...) {
        std::fprintf(stderr, "[World_New] UNKNOWN EXCEPTION\n");
        std::fflush(stderr);
    }
    return world;
}

void World_SetSampleRate(World* world, double sampleRate)
{
    world->mSampleRate = sampleRate;
    Rate_Init(&world->mFullRate, sampleRate, world->mBlockLength);
    // A control-rate unit computes one value per block: 48,000 Hz with blocks of 64 samples gives
    // 750 Hz. The block length must already be set and not be zero.
    Rate_Init(&world->mControlRate, sampleRate / world->mBlockLength, 1);
}

void World_Start(World* world)
{
    world->mBlockCounter = 0;
    // Stamps of -1 match no block, so no bus counts as written before the first block.
    if (world->mAudioBusStamps)
        std::fill_n(world->mAudioBusStamps, world->mNumAudioBuses, -1);
    if (world->mControlBusStamps)
        std::fill_n(world->mControlBusStamps, world->mNumControlBuses, -1);

    WorldInternals* hw = world->hw;
    // One block of samples for each wire buffer: 64 buffers of 64 samples make 4096 floats, or
    // 16,384 bytes.
    const size_t wireFloats = static_cast<size_t>(world->mBlockLength) * static_cast<size_t>(hw->mMaxWireBufs);
    hw->mWireBufSpace = static_cast<float*>(auralith_heap_alloc(wireFloats * sizeof(float)));

    // Drops what was queued before the start, so the first block begins with no old notifications.
    hw->mTriggerMsgs.MakeEmpty();
    hw->mNodeMsgs.MakeEmpty();
    hw->mNodeEndMsgs.MakeEmpty();
    // Set last, once the stamps, wire space and queues are ready.
    world->mRunning = true;
}

void World_Run(World* world)
{
    if (!world) {
        al_log("ERROR: World_Run called with null World");
        return;
    }
    Group* top = world->mTopGroup;
    if (!top) {
        al_log("ERROR: World_Run: mTopGroup is null");
        return;
    }
    if (!top->mNode.mCalcFunc) {
        al_log("ERROR: World_Run: TopGroup has null mCalcFunc");
        return;
    }
    top->mNode.mCalcFunc(&top->mNode);
}

namespace {

void ReleaseBufferContents(World* world)
{
    for (uint32_t i = 0; i < world->mNumBuffers; ++i) {
        // The buffer count is set before the two arrays are allocated, so either array can be
        // missing when creation stopped in between.
        SndBuf* nrt = world->mBuffersNrt ? &world->mBuffersNrt[i] : nullptr;
        SndBuf* rt = world->mBuffers ? &world->mBuffers[i] : nullptr;
        // Both copies may share one block and one file; each is released once.
        // Released by the start of their heap block: a buffer placed behind guard frames
        // holds an address inside its block.
        if (nrt)
            SndBuf_ReleaseSamples(nrt->data, nrt->channels);
        // Skipped when both records hold the same address, since the samples were released through
        // the other record just above. The file below follows the same rule.
        if (rt && (!nrt || rt->data != nrt->data))
            SndBuf_ReleaseSamples(rt->data, rt->channels);
        if (nrt && nrt->sndFile)
            SndBuf_CloseFile(nrt->sndFile);
        if (rt && rt->sndFile && (!nrt || rt->sndFile != nrt->sndFile))
            SndBuf_CloseFile(rt->sndFile);
    }
}

} // namespace

void World_Cleanup(World* world, bool unloadPlugins)
{
    if (!world)
        return;
    WorldInternals* hw = world->hw;
    world->mRunning = false;

    // Must come before the libraries are shut down, because freeing a synth runs its unit types'
    // destructors.
    if (world->mTopGroup)
        Group_DeleteAll(world->mTopGroup);
    // With every synth gone no definition is in use any more; a rebuilt World starts with an
    // empty library, so the old one would otherwise leak on every device change.
    if (hw && hw->mGraphDefTable)
        World_FreeAllGraphDefs(world);

    if (unloadPlugins)
        deinitialize_library();

    // A World whose creation stopped early has no locks yet.
    if (world->mDriverLock)
        world->mDriverLock->lock();
    zfree(hw->mWireBufSpace);
    hw->mWireBufSpace = nullptr;
    delete world->mNrtLock;
    world->mNrtLock = nullptr;
    if (world->mDriverLock) {
        // Destroying a locked mutex is undefined behaviour, so it is released first.
        world->mDriverLock->unlock();
        delete world->mDriverLock;
        world->mDriverLock = nullptr;
    }

    if (world->mTopGroup) {
        // The group's memory goes back to the real-time pool, which therefore has to exist until
        // here.
        World_Free(world, world->mTopGroup);
        world->mTopGroup = nullptr;
    }

    ReleaseBufferContents(world);
    zfree(world->mBuffersNrt);
    zfree(world->mBuffers);
    zfree(world->mControlBusStamps);
    zfree(world->mAudioBusStamps);

    if (hw->mShmemCreator) {
        if (hw->mShmemOwned)
            delete hw->mShmemCreator;
    } else {
        zfree(world->mControlBuses);
    }
    hw->mShmemCreator = nullptr;

    zfree(world->mAudioBuses);
    delete[] world->mRandGens;
    world->mRandGens = nullptr;

    // Ending the nodes above may have queued their notifications; they go with the storage.
    ReleaseOverflow(hw->mTriggerMsgs);
    ReleaseOverflow(hw->mNodeMsgs);
    ReleaseOverflow(hw->mNodeEndMsgs);

    // Deleted while the pool that holds its memory still exists.
    delete hw->mNodeTable;
    hw->mNodeTable = nullptr;
    delete hw->mGraphDefTable;
    hw->mGraphDefTable = nullptr;

    delete hw->mAllocPool;
    hw->mAllocPool = nullptr;

    // Destroys the client registry too.
    hw->~WorldInternals();
    zfree(hw);
    zfree(world);
}

void World_NRTLock(World* world)
{
    // The mutex is not recursive: a thread that holds it must not lock it again. It exists from
    // the end of BuildWorld until World_Cleanup deletes it, and each lock needs a matching
    // World_NRTUnlock on the same thread.
    world->mNrtLock->lock();
}

void World_NRTUnlock(World* world)
{
    world->mNrtLock->unlock();
}
