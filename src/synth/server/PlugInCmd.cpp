/*
 * Keeps named commands in the gPlugInCmds table: PlugIn_DefineCmd adds an entry, and PlugIn_DoCmd
 * reads a name from a message, finds its entry and calls the function with the rest.
 */
#include "synth/server/PlugInCmd.h"

#include "synth/common/ErrorCodes.h"
#include "synth/common/MsgIter.h"
#include "synth/server/Registry.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

PlugInCmdLib* gPlugInCmds = nullptr;

bool PlugIn_DefineCmd(const char* name, PlugInCmdFunc func, void* userData)
{
    int32_t key[8];
    if (!RegistryName_ToKey(name, key) || !gPlugInCmds)
        return false;
    auto* cmd = static_cast<PlugInCmd*>(std::calloc(1, sizeof(PlugInCmd)));
    if (!cmd)
        return false;
    cmd->mFunc = func;
    cmd->mUserData = userData;
    return Registry_Add(gPlugInCmds, cmd, key);
}

PlugInCmd* GetPlugInCmd(const char* name)
{
    return Registry_Find(gPlugInCmds, name);
}

int32_t PlugIn_DoCmd(World* world, int32_t size, char* data, ReplyAddress* reply)
{
    al_msg_iter msg(size, data);
    // A tagged message must start with a string tag and have data left; an untagged one only needs
    // to be non-empty.
    if (msg.tags ? msg.nextTag() != 's' || msg.remain() <= 0 : size <= 0)
        return kAL_Err_Failed;
    const char* name = msg.gets();
    if (!name)
        return kAL_Err_Failed;
    PlugInCmd* cmd = GetPlugInCmd(name);
    if (!cmd)
        throw std::runtime_error(std::string(name) + " not found");
    // gets has moved the reader past the name.
    cmd->mFunc(world, cmd->mUserData, &msg, reply);
    return kAL_Err_None;
}
