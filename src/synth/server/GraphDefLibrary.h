#pragma once

// Getting SynthDefs into the World's SynthDef table and out of it. The readers only build lists
// of definitions (newest first, chained through mNext); GraphDef_Define puts a list into the
// table. A definition that synths still play is never freed under them: replacing or removing it
// drops only the table's reference, and its last synth frees it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct World;
struct GraphDef;

// Reads SynthDef bytes received in a message. On failure logs the reason, returns the list as it
// was and, when errorText is given, puts the reason there.
GraphDef* GraphDef_Recv(World* world, const char* bytes, size_t size, GraphDef* list, std::string* errorText);

// What the file loaders below found, so that a command that loaded nothing can say why: the
// path matched nothing, it matched no SynthDef file, or every SynthDef file failed.
struct GraphDefLoadReport {
    int32_t matched = 0;        // paths a pattern matched (GraphDef_LoadGlob)
    int32_t synthDefFiles = 0;  // SynthDef files read
    int32_t failed = 0;         // of them, files that added no definition
    std::string firstFailure;   // why the first of those failed
};

// Reads one SynthDef file. A file that can't be read is logged and adds nothing. A file that is
// no SynthDef, or holds none, counts as failed in the report, when one is given.
GraphDef* GraphDef_Load(World* world, const char* path, GraphDef* list, GraphDefLoadReport* report = nullptr);

// Reads every ".scsyndef" file that the path pattern matches; other matches are passed over.
GraphDef* GraphDef_LoadGlob(World* world, const char* pattern, GraphDef* list,
                            GraphDefLoadReport* report = nullptr);

// Reads every ".scsyndef" file in a directory tree, following directory links but never around
// a cycle, and leaving out the directories AL_Filesystem rules out. A file status that can't be
// read ends the walk with a std::filesystem::filesystem_error, after freeing what it had read.
GraphDef* GraphDef_LoadDir(World* world, const char* dir, GraphDef* list, GraphDefLoadReport* report = nullptr);

// Why a load that defined nothing failed, for its "/fail" and log line: the report's first
// failure (with how many more files failed), or that no SynthDef file was found.
std::string GraphDefLoadReport_Reason(const GraphDefLoadReport& report);

// How far below the directory it was given a tree walk descends.
constexpr int kMaxSynthDefDirDepth = 32;

// The whole file. Throws std::runtime_error "Could not open file: <path>" when it can't be read.
std::vector<char> load_file(const char* path);

// The names GraphDef_Define could not put into the table, in the order the list was read, so
// that the command that offered them can say which are missing and why.
struct GraphDefRefusals {
    std::vector<std::string> tableFull;  // definitions and variants refused by a full table
    std::vector<std::string> nameTaken;  // variants whose name another definition holds
    bool empty() const { return tableFull.empty() && nameTaken.empty(); }
};

// Puts every definition of the list into the table, each replacing a same-named one. Empties the
// list. When the list holds two definitions of one name, the one read first (the later in the
// chain) is defined last and wins. A definition the full table refuses is freed; it is logged
// and, with a variant the table refuses, named in `refused` when given.
void GraphDef_Define(World* world, GraphDef* list, GraphDefRefusals* refused = nullptr);

// The reason of a "/fail" for refused names: how many, why, and the names, its middle cut so that
// the text is at most `maxBytes` long. `capacity` is the table's.
std::string GraphDefRefusals_Reason(const GraphDefRefusals& refused, int32_t capacity, size_t maxBytes);

// Takes the named definition out of the table ("/d_free"). Returns 0, or the error of
// GraphDef_DeleteMsg when the definition was unused and is freed now.
int32_t GraphDef_Remove(World* world, int32_t* name);

// Frees a definition and tells every registered client "/d_removed" with its name. Returns 0, or
// 19 when the pool has no room for a client's copy of the notice (the remaining clients miss it).
int32_t GraphDef_DeleteMsg(World* world, GraphDef* def);
