#pragma once

// Result codes of the synthesis commands and their texts.

#include <cstdint>

enum : int32_t {
    kAL_Err_None = 0,
    kAL_Err_Failed = 1,
    kAL_Err_NodeNotFound = 2,
    kAL_Err_TargetNodeNotFound = 3,
    kAL_Err_GroupNotFound = 4,
    kAL_Err_SynthDefNotFound = 5,
    kAL_Err_NoSuchCommand = 6,
    kAL_Err_WrongArgType = 7,
    kAL_Err_IndexOutOfRange = 8,
    kAL_Err_AccessDenied = 9,
    kAL_Err_NoReplyPort = 10,
    kAL_Err_InvalidControlIndex = 11,
    kAL_Err_AlreadyLoggedIn = 12,
    kAL_Err_NotLoggedIn = 13,
    kAL_Err_TooManyUsers = 14,
    kAL_Err_TooManyNodes = 15,
    kAL_Err_DuplicateNodeID = 16,
    kAL_Err_ReservedNodeID = 17,
    kAL_Err_ReplaceRootGroup = 18,
    kAL_Err_OutOfRealTimeMemory = 19,
    kAL_Err_UnsupportedHeaderFormat = 20,
    kAL_Err_UnsupportedSampleFormat = 21,
    kAL_Err_BufGenNotFound = 22,
};

// Size of the text buffer that AL_ErrorString fills.
constexpr int kAL_ErrorStringSize = 128;

// Node ID of the last node lookup made by a command; the node error texts name it. Written and
// read on the audio thread only.
extern int32_t gMissingNodeID;

// Writes the code's text into buf (kAL_ErrorStringSize bytes).
void AL_ErrorString(int32_t code, char* buf);
