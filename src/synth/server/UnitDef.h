#pragma once

// The registry of unit types and of their unit commands. Unit generator sources register through
// the interface table; the SynthDef reader finds types by name. Registration happens once, on the
// thread that creates the first World; lookups happen on the audio thread.

#include <cstddef>
#include <cstdint>

#include "synth/server/HashTable.h"

struct Unit;
struct al_msg_iter;

using UnitCtorFunc = void (*)(Unit* unit);
using UnitDtorFunc = void (*)(Unit* unit);

// A unit command: the unit and the reader positioned after the command name. The extended form
// also gets the sender's reply address (a ReplyAddress*, opaque to units like every reply address
// handed to unit generator code).
using UnitCmdFunc = void (*)(Unit* unit, al_msg_iter* args);
using UnitCmdFuncEx = void (*)(Unit* unit, al_msg_iter* args, void* replyAddress);

// Flag of UnitDef_Create: the unit's outputs must never share a wire buffer with its inputs.
constexpr uint32_t kUnitDef_CantAliasInputsToOutputs = 1;

struct UnitCmd {
    int32_t mName[8];
    int32_t mHash;
    UnitCmdFunc mFunc;  // an UnitCmdFuncEx when mExtended
    bool mExtended;
};

using UnitCmdTable = HashTable<UnitCmd, HashTableMalloc>;

struct UnitDef {
    int32_t mName[8];
    int32_t mHash;
    size_t mAllocSize;  // one unit of this type: the registered size raised to a multiple of 8
    UnitCtorFunc mCtor;
    UnitDtorFunc mDtor;  // null when the type has none
    UnitCmdTable* mCmds;  // null until the first command is added
    uint32_t mFlags;
    // The fewest inputs and outputs the type's constructor and calc functions touch. A SynthDef
    // that gives one of its units fewer is refused when it is read, so no unit ever reaches a port
    // it was not given. Every type states them right after it is defined (mPortsStated).
    uint32_t mMinInputs;
    uint32_t mMinOutputs;
    bool mPortsStated;
};

using UnitDefLib = HashTable<UnitDef, HashTableMalloc>;

// Null until initialize_library creates it.
extern UnitDefLib* gUnitDefLib;

// False for a name of 32 characters or more, without memory, or when the name is taken.
bool UnitDef_Create(const char* name, size_t allocSize, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32_t flags);

// States the fewest inputs and outputs every unit of a registered type needs. False for an
// unregistered type.
bool UnitDef_SetMinPorts(const char* name, uint32_t minInputs, uint32_t minOutputs);

// Add a command to a registered unit type. False for a name of 32 characters or more or an
// unregistered type; true otherwise, even when the type already has a command of that name (which
// is then kept and the new one dropped).
bool UnitDef_AddCmd(const char* unitName, const char* cmdName, UnitCmdFunc func);
bool UnitDef_AddCmdEx(const char* unitName, const char* cmdName, UnitCmdFuncEx func);

// The type registered under the name key, or null.
UnitDef* GetUnitDef(const int32_t* name);
// The type registered under the text, or null (also for a text of 32 characters or more).
UnitDef* GetUnitDef(const char* name);

// The type's command of that name, or null.
UnitCmd* UnitDef_GetCmd(const UnitDef* def, const char* cmdName);

// Runs a command on a unit with the reader positioned after the command name.
void UnitCmd_Run(const UnitCmd* cmd, Unit* unit, al_msg_iter* args, void* replyAddress);
