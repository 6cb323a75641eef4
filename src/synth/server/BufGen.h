#pragma once

// Buffer generators: functions that unit generator sources register by name and that "/b_gen"
// runs on a buffer's non-real-time record.

#include <cstdint>

#include "synth/server/HashTable.h"

struct World;
struct SndBuf;
struct al_msg_iter;

// (World, the buffer's record, reader positioned on the first generator argument).
using BufGenFunc = void (*)(World* world, SndBuf* buf, al_msg_iter* args);

struct BufGen {
    int32_t mName[8];
    int32_t mHash;
    BufGenFunc mFunc;
};

using BufGenLib = HashTable<BufGen, HashTableMalloc>;

// Null until initialize_library creates it.
extern BufGenLib* gBufGenLib;

// False for a name of 32 characters or more, without memory, or when the name is taken.
bool BufGen_Create(const char* name, BufGenFunc func);

// The generator registered under the text, or null.
BufGen* GetBufGen(const char* name);
