#pragma once

// What the name-keyed registries of unit types, unit commands, plug-in commands and buffer
// generators share: their records come from the system allocator and live as long as the process.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "synth/server/NameKey.h"
#include "synth/server/RegistryName.h"

// Gives a malloc'ed record its name and hash and adds it; a record the registry refuses (its name
// is taken) is freed, and the result is false.
template <class Table, class Record>
bool Registry_Add(Table* registry, Record* record, const int32_t (&key)[8])
{
    std::memcpy(record->mName, key, sizeof key);
    record->mHash = NameHash(record->mName);
    if (registry->Add(record))
        return true;
    std::free(record);
    return false;
}

// The record registered under the text, or null (also without a registry, or for a text too long
// to be registered).
template <class Table>
auto Registry_Find(const Table* registry, const char* name) -> decltype(registry->Get(nullptr))
{
    int32_t key[8];
    if (!registry || !RegistryName_ToKey(name, key))
        return nullptr;
    return registry->Get(key);
}
