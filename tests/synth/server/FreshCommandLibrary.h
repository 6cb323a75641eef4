#pragma once
// Gives a test its own empty command library and number table, and puts the process-wide ones
// back afterwards, so that registrations made by one test are not seen by another.

#include <cstring>
#include <iterator>
#include <set>

#include "synth/server/CommandDispatch.h"

namespace al_test {

class FreshCommandLibrary {
public:
    FreshCommandLibrary() : mSavedLib(gCmdLib) {
        std::memcpy(mSavedArray, gCmdArray, sizeof gCmdArray);
        std::memset(gCmdArray, 0, sizeof gCmdArray);
        gCmdLib = new CommandLibrary(&gMalloc, 64, true);
    }
    ~FreshCommandLibrary() {
        // An entry refused by the library may still be the entry of its number.
        std::set<AL_LibCmd*> entries(std::begin(gCmdArray), std::end(gCmdArray));
        entries.insert(gCmdLib->mItems, gCmdLib->mItems + gCmdLib->mTableSize);
        for (AL_LibCmd* entry : entries) delete entry;
        delete gCmdLib;
        gCmdLib = mSavedLib;
        std::memcpy(gCmdArray, mSavedArray, sizeof gCmdArray);
    }
    FreshCommandLibrary(const FreshCommandLibrary&) = delete;
    FreshCommandLibrary& operator=(const FreshCommandLibrary&) = delete;

private:
    CommandLibrary* mSavedLib;
    AL_LibCmd* mSavedArray[kNumServerCommandSlots];
};

}  // namespace al_test
