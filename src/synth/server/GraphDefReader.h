#pragma once

// Turns SynthDef file bytes ("SCgf", versions 0 to 3) into GraphDef records. All numbers are
// big-endian; counts are 16 bits wide before version 2 and 32 bits from it. Every read is checked
// against the end of the data, and every count, rate and input reference against what the data
// and the earlier units can supply, so a damaged file is refused with a runtime error instead of
// being read out of bounds. The reader allocates from the general heap, never from the pool.

#include <cstddef>
#include <cstdint>

struct World;
struct GraphDef;
struct UnitSpec;
struct ParamSpec;
struct InputSpec;
struct OutputSpec;

// The text of the last "UGen '...' not installed." refusal; callers report it when the error
// they caught carries no text of its own. One process-wide string, used on the audio thread.
constexpr size_t kGraphDefErrorSize = 256;
extern char g_lastGraphDefError[kGraphDefErrorSize];

// Reads every definition in the bytes and puts each in front of the list (so they come out in
// reverse file order); returns the new head. Throws std::runtime_error on any fault, after
// freeing whatever it read from these bytes: a faulty input defines nothing.
GraphDef* GraphDefLib_Read(World* world, const char* bytes, size_t size, GraphDef* list);

// Reads one definition from cursor up to end and puts it in front of the list.
GraphDef* GraphDef_Read(World* world, const char*& cursor, const char* end, GraphDef* list, int32_t version);
void GraphDef_ReadVariant(World* world, const char*& cursor, const char* end, GraphDef* def, GraphDef* variant);
void UnitSpec_Read(UnitSpec* spec, const char*& cursor, const char* end, int32_t version);
void ParamSpec_Read(ParamSpec* spec, const char*& cursor, const char* end, int32_t version);
void InputSpec_Read(InputSpec* spec, const char*& cursor, const char* end, int32_t version);
void OutputSpec_Read(OutputSpec* spec, const char*& cursor, const char* end);

// A short name (at most 31 bytes) into 8 words, and a long one (at most 255) into 64 words.
void ReadName(const char*& cursor, const char* end, int32_t* name);
void ReadNodeDefName(const char*& cursor, const char* end, int32_t* name);

// A count: int16 before version 2, int32 from it.
int32_t readCount(const char*& cursor, const char* end, int32_t version);
