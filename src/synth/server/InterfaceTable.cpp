#include "synth/server/InterfaceTable.h"

#include "synth/common/AlLog.h"
#include "synth/common/SynthTables.h"
#include "synth/server/CommandDispatch.h"
#include "synth/server/Group.h"
#include "synth/server/SndBuf.h"
#include "synth/server/World.h"

#include <cstdlib>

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

    ft.fNRTAlloc = std::malloc;
    ft.fNRTRealloc = std::realloc;
    ft.fNRTFree = std::free;

    ft.fRTAlloc = World_Alloc;
    ft.fRTRealloc = World_Realloc;
    ft.fRTFree = World_Free;

    ft.fSndFileFormatInfoFromStrings = sndfileFormatInfoFromStrings;
    ft.fGetNode = World_GetNode;
    ft.fGetGraph = World_GetGraph;
    ft.fNRTLock = World_NRTLock;
    ft.fNRTUnlock = World_NRTUnlock;
    ft.fGroup_DeleteAll = Group_DeleteAll;

    ft.fBufAlloc = bufAlloc;
}

void initialize_library(const char*)
{
    if (!gCmdLib)
        gCmdLib = new CommandLibrary(&gMalloc, 64, true);
    // The server commands and the unit generator families register here as they are built.
}

void deinitialize_library()
{
}
