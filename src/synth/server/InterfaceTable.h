#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>

#include "synth/server/BufGen.h"
#include "synth/server/PlugInCmd.h"
#include "synth/server/UnitDef.h"

struct World;
struct Node;
struct Group;
struct Graph;
struct SndBuf;
struct Unit;
struct FifoMsg;
struct alfft;
struct ALFFT_Allocator;
struct ScopeBufferHnd;

// Stage and clean-up functions of the asynchronous commands that unit generators start. Stages
// return false to end the command early.
using AsyncStageFn = bool (*)(World* world, void* cmdData);
using AsyncStageFnEx = bool (*)(World* world, void* cmdData, void* replyAddress);
using AsyncUnitStageFn = bool (*)(Unit* unit, void* cmdData, void* replyAddress);
using AsyncFreeFn = void (*)(World* world, void* cmdData);

// The table of core functions through which every unit generator reaches the World, in the
// order units rely on: each entry is one 8-byte slot. An entry whose function is not part of this
// build stays null.
struct InterfaceTable {
    uint32_t mSineSize;
    float* mSineWavetable;
    float* mSine;
    float* mInvSine;

    int (*fPrint)(const char* format, ...);
    int32_t (*fRanSeed)();

    bool (*fDefineUnit)(const char* name, size_t allocSize, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32_t flags);
    bool (*fDefinePlugInCmd)(const char* name, PlugInCmdFunc func, void* userData);
    bool (*fDefineUnitCmd)(const char* unitName, const char* cmdName, UnitCmdFunc func);
    bool (*fDefineUnitCmdEx)(const char* unitName, const char* cmdName, UnitCmdFuncEx func);
    bool (*fDefineBufGen)(const char* name, BufGenFunc func);
    void (*fClearUnitOutputs)(Unit* unit, int numSamples);

    void* (*fNRTAlloc)(size_t size);
    void* (*fNRTRealloc)(void* ptr, size_t size);
    void (*fNRTFree)(void* ptr);

    void* (*fRTAlloc)(World* world, size_t size);
    void* (*fRTRealloc)(World* world, void* ptr, size_t size);
    void (*fRTFree)(World* world, void* ptr);

    void (*fNodeRun)(Node* node, int run);
    void (*fNodeEnd)(Node* node);
    void (*fSendTrigger)(Node* node, int triggerID, float value);
    void (*fSendNodeReply)(Node* node, int replyID, const char* cmdName, int numArgs, const float* values);
    bool (*fSendMsgFromRT)(World* world, FifoMsg& msg);
    bool (*fSendMsgToRT)(World* world, FifoMsg& msg);

    int32_t (*fSndFileFormatInfoFromStrings)(SF_INFO* info, const char* headerFormat, const char* sampleFormat);

    Node* (*fGetNode)(World* world, int32_t id);
    Graph* (*fGetGraph)(World* world, int32_t id);
    void (*fNRTLock)(World* world);
    void (*fNRTUnlock)(World* world);
    void (*fGroup_DeleteAll)(Group* group);

    void (*fDoneAction)(int action, Unit* unit);
    int32_t (*fDoAsynchronousCommand)(World* world, void* replyAddress, const char* cmdName, void* cmdData,
                                      AsyncStageFn stage2, AsyncStageFn stage3, AsyncStageFn stage4,
                                      AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData);
    int32_t (*fDoAsynchronousCommandEx)(World* world, void* replyAddress, const char* cmdName, void* cmdData,
                                        AsyncStageFnEx stage2, AsyncStageFnEx stage3, AsyncStageFnEx stage4,
                                        AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData);
    int32_t (*fDoAsyncUnitCommand)(Unit* unit, void* replyAddress, const char* cmdName, void* cmdData,
                                   AsyncUnitStageFn stage2, AsyncUnitStageFn stage3, AsyncUnitStageFn stage4,
                                   AsyncFreeFn cleanup, int completionMsgSize, void* completionMsgData);

    int32_t (*fBufAlloc)(SndBuf* buf, int32_t channels, int32_t frames, double sampleRate);

    // FFT plans (synth/common/AL_fftlib.h).
    alfft* (*alfft_create)(size_t fullSize, size_t windowSize, int windowType, float* input, float* output,
                           int direction, ALFFT_Allocator* allocator);
    void (*alfft_dofft)(alfft* plan);
    void (*alfft_doifft)(alfft* plan);
    void (*alfft_destroy)(alfft* plan, ALFFT_Allocator* allocator);

    bool (*fGetScopeBuffer)(World* world, int32_t index, int32_t channels, int32_t maxFrames, ScopeBufferHnd& handle);
    void (*fPushScopeBuffer)(World* world, ScopeBufferHnd& handle, int32_t frames);
    void (*fReleaseScopeBuffer)(World* world, ScopeBufferHnd& handle);

    // The fewest inputs and outputs a unit type's code touches; stated once after fDefineUnit.
    bool (*fDefineUnitPorts)(const char* name, uint32_t minInputs, uint32_t minOutputs);
};

static_assert(sizeof(InterfaceTable) == 43 * 8, "units rely on 43 slots of 8 bytes");

extern InterfaceTable gInterfaceTable;

// Fills gInterfaceTable; once per process, by World_New.
void InterfaceTable_Fill();

// A unit generator family's load function: keeps the table and registers the family's names.
using UnitLoaderFn = void (*)(InterfaceTable* table);

// The unit generators live in a library above the core, so the core cannot name their load
// functions; the layer that links both hands them over here, in calling order, before the first
// World is created. The array must outlive the process's Worlds. Installing after the library was
// initialised runs the loaders at once (once per process), so a late install still registers.
void InterfaceTable_SetUnitLoaders(const UnitLoaderFn* loaders, size_t count);

// Registers the server commands and the installed unit generator loaders. The path is not used:
// every unit is compiled in. Runs once per process; later calls do nothing.
void initialize_library(const char* pluginPath);

// Registrations live as long as the process, so there is nothing to undo.
void deinitialize_library();

// The World has no audio driver to hand messages to: both refuse at once, and the message is
// neither performed nor freed.
bool SendMsgFromEngine(World* world, FifoMsg& msg);
bool SendMsgToEngine(World* world, FifoMsg& msg);
