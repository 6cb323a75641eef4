/*
 * Carries the start-up configuration into World_New as plain values; with no default initialisers
 * and no destructor, it must be filled completely, or value-initialised first, and it frees
 * nothing it points to.
 */
#pragma once

#include <cstdint>

namespace detail_server_shm {
// A declaration is enough here because mExternalShmem is only a pointer, which spares includers
// the shared-memory headers.
class server_shared_memory_creator;
}

// What World_New is built from; the bridge fills it.
struct WorldSettings {
    // Copying the struct copies this pointer and the others below, not what they refer to.
    const char* mPassword;
    uint32_t mNumBuffers;
    uint32_t mMaxClients;
    uint32_t mMaxNodes;
    uint32_t mMaxSynthDefs;
    uint32_t mMaxWireBufs;
    uint32_t mNumAudioBuses;
    uint32_t mNumInputBuses;
    uint32_t mNumOutputBuses;
    uint32_t mNumControlBuses;
    uint32_t mBlockLength;
    uint32_t mRealTimeMemoryKB;
    int32_t mNumSharedControls;
    float* mSharedControls;
    bool mRealTime;
    bool mMemoryLocking;
    float mSafetyClipThreshold;
    const char* mNonRealTimeCmdFilename;
    const char* mNonRealTimeInputFilename;
    const char* mNonRealTimeOutputFilename;
    const char* mNonRealTimeOutputHeaderFormat;
    const char* mNonRealTimeOutputSampleFormat;
    uint32_t mPreferredSampleRate;
    uint32_t mNumRandGens;
    uint32_t mPreferredHardwareBufferSize;
    uint32_t mLoadSynthDefs;
    const char* mInputStreamsEnabled;
    const char* mOutputStreamsEnabled;
    const char* mInDeviceName;
    int32_t mVerbosity;
    bool mRendezvous;
    const char* mPluginPath;
    const char* mOutDeviceName;
    const char* mRestrictedPath;
    uint32_t mSharedMemoryId;
    detail_server_shm::server_shared_memory_creator* mExternalShmem;
};
