#include "synth/server/BufGen.h"

#include "synth/server/Registry.h"

#include <cstdlib>

BufGenLib* gBufGenLib = nullptr;

bool BufGen_Create(const char* name, BufGenFunc func)
{
    int32_t key[8];
    // A name of 32 characters or more would not fit the record's 32 bytes.
    if (!RegistryName_ToKey(name, key) || !gBufGenLib)
        return false;
    auto* gen = static_cast<BufGen*>(std::malloc(sizeof(BufGen)));
    if (!gen)
        return false;
    gen->mFunc = func;
    return Registry_Add(gBufGenLib, gen, key);
}

BufGen* GetBufGen(const char* name)
{
    return Registry_Find(gBufGenLib, name);
}
