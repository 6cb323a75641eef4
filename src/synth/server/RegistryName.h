#pragma once

// Registry records (unit types, unit commands, plug-in commands, buffer generators) keep their
// name in 32 bytes, so a name fits when it is shorter than 32 characters.

#include <cstdint>
#include <cstring>

#include "synth/server/NameKey.h"

constexpr size_t kMaxRegistryNameLength = 31;

// Fills key with the name zero-padded to 32 bytes; false (key untouched) when the name is null or
// too long to fit.
inline bool RegistryName_ToKey(const char* name, int32_t (&key)[8])
{
    if (!name || std::strlen(name) > kMaxRegistryNameLength)
        return false;
    std::memset(key, 0, sizeof key);
    str4cpy(key, name);
    return true;
}
