/*
 * Gives unit generators one shared table of pointers to core functions and brings up the
 * process-wide registries they register in. Initialising the library creates the registries,
 * registers the server commands and then calls the installed loaders, each with the table's
 * address. Installing loaders and initialising may come in either order: whichever happens second
 * runs the loaders. Progress is kept in plain globals without a lock, so these calls must not
 * overlap.
 */
#include "synth/server/InterfaceTable.h"

#include "synth/common/AL_fftlib.h"
#include "synth/common/AlLog.h"
#include "synth/common/SynthTables.h"
#include "synth/server/AsyncCommands.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/DoneActions.h"
#include "synth/server/Group.h"
#include "synth/server/Node.h"
#include "synth/server/Notifications.h"
#include "synth/server/ScopeBuffers.h"
#include "synth/server/ServerCommands.h"
#include "synth/server/SndBuf.h"
#include "synth/server/Unit.h"
#include "synth/server/World.h"

#include <cstdlib>

// Zeroed static storage: its function pointers are null until InterfaceTable_Fill runs, which must
// come before the loaders run, since they register through it.
InterfaceTable gInterfaceTable;

void InterfaceTable_Fill()
{
    InterfaceTable& ft = gInterfaceTable;
    ft.mSineSize = kSineTableSize;
    ft.mSineWavetable = gSineWavetable;
    ft.mSine = gSine;
    ft.mInvSine = gInvSine;

    ft.fPrint = al_log;
    ft.fRanSeed = server_timeseed;

    ft.fDefineUnit = UnitDef_Create;
    ft.fDefinePlugInCmd = PlugIn_DefineCmd;
    ft.fDefineUnitCmd = UnitDef_AddCmd;
    ft.fDefineUnitCmdEx = UnitDef_AddCmdEx;
    ft.fDefineBufGen = BufGen_Create;
    ft.fClearUnitOutputs = Unit_ZeroOutputs;

    // The plain C heap, unlike the fRT entries below, which draw on a World: a block goes back
    // through the family it came from.
    ft.fNRTAlloc = std::malloc;
    ft.fNRTRealloc = std::realloc;
    ft.fNRTFree = std::free;

    ft.fRTAlloc = World_Alloc;
    ft.fRTRealloc = World_Realloc;
    ft.fRTFree = World_Free;

    ft.fNodeRun = Node_SetRun;
    ft.fNodeEnd = Node_End;
    ft.fSendTrigger = Node_SendTrigger;
    ft.fSendNodeReply = Node_SendReply;
    ft.fSendMsgFromRT = SendMsgFromEngine;
    ft.fSendMsgToRT = SendMsgToEngine;

    ft.fSndFileFormatInfoFromStrings = sndfileFormatInfoFromStrings;
    ft.fGetNode = World_GetNode;
    ft.fGetGraph = World_GetGraph;
    ft.fNRTLock = World_NRTLock;
    ft.fNRTUnlock = World_NRTUnlock;
    ft.fGroup_DeleteAll = Group_DeleteAll;
    ft.fDoneAction = Unit_DoneAction;
    ft.fDoAsynchronousCommand = PerformAsynchronousCommand;
    ft.fDoAsynchronousCommandEx = PerformAsynchronousCommandEx;
    ft.fDoAsyncUnitCommand = PerformAsyncUnitCommand;

    ft.fBufAlloc = bufAlloc;

    ft.alfft_create = alfft_create;
    ft.alfft_dofft = alfft_dofft;
    ft.alfft_doifft = alfft_doifft;
    ft.alfft_destroy = alfft_destroy;

    ft.fGetScopeBuffer = getScopeBuffer;
    ft.fPushScopeBuffer = pushScopeBuffer;
    ft.fReleaseScopeBuffer = releaseScopeBuffer;

    ft.fDefineUnitPorts = UnitDef_SetMinPorts;
}

namespace {

const UnitLoaderFn* gUnitLoaders = nullptr;
size_t gUnitLoaderCount = 0;
bool gLibraryInitialised = false;
bool gUnitLoadersRun = false;

void RunUnitLoaders()
{
    // With no array installed the flag stays false, so a later install can still run its loaders.
    if (gUnitLoadersRun || gUnitLoaders == nullptr)
        return;
    // Set before the loop, so a loader that leads back here does not start the loaders again.
    gUnitLoadersRun = true;
    for (size_t i = 0; i < gUnitLoaderCount; ++i)
        gUnitLoaders[i](&gInterfaceTable);
}

template <class Table>
void CreateRegistry(Table*& table, int32_t capacity)
{
    if (!table)
        table = new Table(&gMalloc, capacity, true);
}

}  // namespace

void InterfaceTable_SetUnitLoaders(const UnitLoaderFn* loaders, size_t count)
{
    if (gUnitLoadersRun)
        return;
    gUnitLoaders = loaders;
    gUnitLoaderCount = loaders ? count : 0;
    if (gLibraryInitialised)
        RunUnitLoaders();
}

void initialize_library(const char*)
{
    if (gLibraryInitialised)
        return;
    // The registries must exist before the commands and the loaders add names to them.
    CreateRegistry(gCmdLib, 64);
    CreateRegistry(gUnitDefLib, 512);
    CreateRegistry(gBufGenLib, 512);
    CreateRegistry(gPlugInCmds, 64);

    initMiscCommands();
    gLibraryInitialised = true;
    RunUnitLoaders();
}

void deinitialize_library()
{
}

bool SendMsgFromEngine(World*, FifoMsg&)
{
    return false;
}

bool SendMsgToEngine(World*, FifoMsg&)
{
    return false;
}
