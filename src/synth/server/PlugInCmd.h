#pragma once

// Plug-in commands: functions that unit generator sources register by name and that clients run
// with "/cmd". Registered once at start-up; run on the audio thread.

#include <cstdint>

#include "synth/server/HashTable.h"

struct World;
struct ReplyAddress;
struct al_msg_iter;

// (World, the registration's user data, reader positioned after the command name, the sender's
// reply address as an opaque pointer).
using PlugInCmdFunc = void (*)(World* world, void* userData, al_msg_iter* args, void* replyAddress);

struct PlugInCmd {
    int32_t mName[8];
    int32_t mHash;
    PlugInCmdFunc mFunc;
    void* mUserData;
};

using PlugInCmdLib = HashTable<PlugInCmd, HashTableMalloc>;

// Null until initialize_library creates it.
extern PlugInCmdLib* gPlugInCmds;

// False for a name of 32 characters or more, without memory, or when the name is taken.
bool PlugIn_DefineCmd(const char* name, PlugInCmdFunc func, void* userData);

// The command registered under the text, or null.
PlugInCmd* GetPlugInCmd(const char* name);

// "/cmd": command name, then the command's own arguments. Returns 0, or 1 when the message does
// not begin with a name; an unregistered name throws std::runtime_error("<name> not found").
int32_t PlugIn_DoCmd(World* world, int32_t size, char* data, ReplyAddress* reply);
