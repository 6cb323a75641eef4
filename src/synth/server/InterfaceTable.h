#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>

struct World;
struct Node;
struct Group;
struct Graph;
struct SndBuf;

// The table of core functions through which every unit generator reaches the World, in the
// order units rely on: each entry is one 8-byte slot. Entries whose subsystems are not built
// yet are kept as untyped slots so that the layout already holds; they stay null until their
// subsystem fills them.
struct InterfaceTable {
    uint32_t mSineSize;
    float* mSineWavetable;
    float* mSine;
    float* mInvSine;

    int (*fPrint)(const char* format, ...);
    int32_t (*fRanSeed)();

    void* fDefineUnit;
    void* fDefinePlugInCmd;
    void* fDefineUnitCmd;
    void* fDefineUnitCmdEx;
    void* fDefineBufGen;
    void* fClearUnitOutputs;

    void* (*fNRTAlloc)(size_t size);
    void* (*fNRTRealloc)(void* ptr, size_t size);
    void (*fNRTFree)(void* ptr);

    void* (*fRTAlloc)(World* world, size_t size);
    void* (*fRTRealloc)(World* world, void* ptr, size_t size);
    void (*fRTFree)(World* world, void* ptr);

    void* fNodeRun;
    void* fNodeEnd;
    void* fSendTrigger;
    void* fSendNodeReply;
    void* fSendMsgFromRT;
    void* fSendMsgToRT;

    int32_t (*fSndFileFormatInfoFromStrings)(SF_INFO* info, const char* headerFormat, const char* sampleFormat);

    Node* (*fGetNode)(World* world, int32_t id);
    Graph* (*fGetGraph)(World* world, int32_t id);
    void (*fNRTLock)(World* world);
    void (*fNRTUnlock)(World* world);
    void (*fGroup_DeleteAll)(Group* group);

    void* fDoneAction;
    void* fDoAsynchronousCommand;
    void* fDoAsynchronousCommandEx;
    void* fDoAsyncUnitCommand;

    int32_t (*fBufAlloc)(SndBuf* buf, int32_t channels, int32_t frames, double sampleRate);

    void* fSCfftCreate;
    void* fSCfftDoFFT;
    void* fSCfftDoIFFT;
    void* fSCfftDestroy;

    void* fGetScopeBuffer;
    void* fPushScopeBuffer;
    void* fReleaseScopeBuffer;
};

static_assert(sizeof(InterfaceTable) == 42 * 8, "units rely on 42 slots of 8 bytes");

extern InterfaceTable gInterfaceTable;

// Fills the entries of gInterfaceTable whose functions exist; once per process, by World_New.
void InterfaceTable_Fill();

// Registers the server commands and the unit generators. The path is not used: every unit is
// compiled in.
void initialize_library(const char* pluginPath);

// Registrations live as long as the process, so there is nothing to undo.
void deinitialize_library();
