#include "synth/server/BufGen.h"

#include "synth/server/RegistryName.h"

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
    std::memcpy(gen->mName, key, sizeof key);
    gen->mHash = NameHash(gen->mName);
    gen->mFunc = func;
    if (!gBufGenLib->Add(gen)) {
        std::free(gen);
        return false;
    }
    return true;
}

BufGen* GetBufGen(const char* name)
{
    int32_t key[8];
    if (!gBufGenLib || !RegistryName_ToKey(name, key))
        return nullptr;
    return gBufGenLib->Get(key);
}
