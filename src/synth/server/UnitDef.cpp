/*
 * Keeps the unit types in one process-wide table and each type's commands in a table of its own,
 * made when the first command is added. gUnitDefLib has to exist before a type is created, and the
 * type before its ports or commands can be stated. Names become fixed eight-word keys for storing.
 * A command is found by its name and then run through one call that hides which of two function
 * forms it has.
 */
#include "synth/server/UnitDef.h"

#include "synth/server/Registry.h"

#include <cstdlib>
#include <new>

UnitDefLib* gUnitDefLib = nullptr;

namespace {

constexpr int32_t kUnitCmdTableCapacity = 4;

bool AddUnitCmd(const char* unitName, const char* cmdName, UnitCmdFunc func, bool extended)
{
    int32_t unitKey[8];
    int32_t cmdKey[8];
    if (!RegistryName_ToKey(unitName, unitKey) || !RegistryName_ToKey(cmdName, cmdKey))
        return false;
    UnitDef* def = GetUnitDef(unitKey);
    if (!def)
        return false;
    if (!def->mCmds)
        def->mCmds = new UnitCmdTable(&gMalloc, kUnitCmdTableCapacity, true);

    auto* cmd = static_cast<UnitCmd*>(std::calloc(1, sizeof(UnitCmd)));
    if (!cmd)
        throw std::runtime_error(kHashTableAllocFailure);
    cmd->mFunc = func;
    cmd->mExtended = extended;
    // A second command of the same name is not stored; the type still counts as found.
    Registry_Add(def->mCmds, cmd, cmdKey);
    return true;
}

}  // namespace

bool UnitDef_Create(const char* name, size_t allocSize, UnitCtorFunc ctor, UnitDtorFunc dtor, uint32_t flags)
{
    int32_t key[8];
    if (!RegistryName_ToKey(name, key) || !gUnitDefLib)
        return false;
    auto* def = static_cast<UnitDef*>(std::malloc(sizeof(UnitDef)));
    if (!def)
        return false;
    // Unit_New places pointer arrays right behind the unit, so the size is rounded up to keep them
    // aligned: 100 becomes 107, then 104.
    def->mAllocSize = (allocSize + 7) & ~size_t{7};
    def->mCtor = ctor;
    def->mDtor = dtor;
    def->mCmds = nullptr;
    def->mFlags = flags;
    def->mMinInputs = 0;
    def->mMinOutputs = 0;
    // Tells a type whose ports were not stated yet from one that was stated to need none.
    def->mPortsStated = false;
    return Registry_Add(gUnitDefLib, def, key);
}

bool UnitDef_SetMinPorts(const char* name, uint32_t minInputs, uint32_t minOutputs)
{
    UnitDef* def = GetUnitDef(name);
    if (!def)
        return false;
    def->mMinInputs = minInputs;
    def->mMinOutputs = minOutputs;
    def->mPortsStated = true;
    return true;
}

bool UnitDef_AddCmd(const char* unitName, const char* cmdName, UnitCmdFunc func)
{
    return AddUnitCmd(unitName, cmdName, func, false);
}

bool UnitDef_AddCmdEx(const char* unitName, const char* cmdName, UnitCmdFuncEx func)
{
    // Stored in the plain slot and cast back by UnitCmd_Run, which knows it by mExtended.
    return AddUnitCmd(unitName, cmdName, reinterpret_cast<UnitCmdFunc>(reinterpret_cast<void (*)()>(func)), true);
}

UnitDef* GetUnitDef(const int32_t* name)
{
    return gUnitDefLib ? gUnitDefLib->Get(name) : nullptr;
}

UnitDef* GetUnitDef(const char* name)
{
    return Registry_Find(gUnitDefLib, name);
}

UnitCmd* UnitDef_GetCmd(const UnitDef* def, const char* cmdName)
{
    // ParseUnitCmd checks that the type has a command table before it calls this.
    return Registry_Find(def->mCmds, cmdName);
}

void UnitCmd_Run(const UnitCmd* cmd, Unit* unit, al_msg_iter* args, void* replyAddress)
{
    // A function must be called through its real type, so mExtended has to match the form that was
    // stored.
    if (cmd->mExtended)
        reinterpret_cast<UnitCmdFuncEx>(reinterpret_cast<void (*)()>(cmd->mFunc))(unit, args, replyAddress);
    else
        cmd->mFunc(unit, args);
}
