#pragma once

// Files that a write holds open past its command: the running recording's, and those "/b_write"
// left open in a buffer's record until "/b_close". Another write onto one of them would put a new
// file at its path (or write over it) while the holder goes on into a file no longer there, lost
// when it is closed; that write is refused instead. A file is known by its device and inode, so
// that every path that leads to it (links, mounts) names it.
//
// The recorder holds its file on its own thread while the audio thread's buffer commands hold
// theirs and ask: a fixed table of slots, without locks or allocation.

#include <cstdint>

// The holder number of the running recording; a buffer's file is held by its buffer number.
inline constexpr int32_t kHeldByRecording = -1;

// Marks the file open on `fd` as held by `holder` until HeldFiles_Release(key); `key` is what the
// holder closes the file through (its sound file handle, its writer). False, holding nothing,
// when the file cannot be known (fstat fails) or every slot is taken.
bool HeldFiles_Hold(const void* key, int fd, int32_t holder);

// Lets go of what `key` holds; nothing when it holds nothing.
void HeldFiles_Release(const void* key);

// Whether the file at `path` (links followed) is held, and by whom. A path naming no file names
// none that is held.
bool HeldFiles_HolderOf(const char* path, int32_t* holder);
