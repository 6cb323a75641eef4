#pragma once

// What the demand-rate sources share: the interface table Demand_Load keeps, and the constructors,
// destructors and record sizes of the streams (DemandStreams.cpp) that Demand_Load registers with
// the drivers (DemandUGens.cpp).

#include <cstddef>

#include "synth/plugins/DemandPull.h"
#include "synth/server/InterfaceTable.h"

namespace demand {

// The table Demand_Load was given.
extern InterfaceTable* ft;

// A stream that cannot run answers 0 to every pull from now on, and never ends. It writes its
// one output float only, whatever count it is called with.
void AnswerZero(Unit* unit, int count);
void AllocFailed(Unit* unit, const char* ctorName);

struct StreamType {
    const char* name;
    size_t size;
    UnitCtorFunc ctor;
    UnitDtorFunc dtor;
    uint32_t minInputs;
};

// The streams in the order Demand_Load registers them; *count receives their number.
const StreamType* StreamTypes(size_t* count);

}  // namespace demand
