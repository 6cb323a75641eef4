#pragma once

// Files that a write holds open past its command: the running recording's, and those "/b_write"
// left open in a buffer's record until a later command closes it. Another write onto one of them
// would put a new file at its path (or write over it) while the holder goes on into a file no
// longer there, lost when it is closed; that write is refused instead, whoever holds the file. A
// file is known by its device and inode, so that every path that leads to it (links, mounts)
// names it.
//
// The recorder holds its file on its own thread while the audio thread's buffer commands hold
// theirs and ask: a fixed table of slots, without locks or allocation. A writer claims its slot
// before it touches the path, so that a file is never written that could not be held: when every
// slot is taken the write is refused (kHeldFilesFull), the path left as it was.

#include <cstddef>
#include <cstdint>

// The holder number of the running recording; a buffer's file is held by its buffer number.
inline constexpr int32_t kHeldByRecording = -1;

// Files held at once, at most. Every held file holds a descriptor, and each buffer one file: a
// limit met only by a client that keeps thousands of buffers' files open.
inline constexpr int kHeldFilesCapacity = 4096;

// Why a write is refused when every slot is taken.
inline constexpr const char* kHeldFilesFull =
    "4096 files are held open for writing already (\"/b_close\" closes one a buffer keeps open)";

// Claims a slot for a file that `holder` is about to write: its index, or -1 when every slot is
// taken. The slot names no file until HeldFiles_Hold; HeldFiles_Release gives it back.
int HeldFiles_Claim(int32_t holder);

// Marks the file open on `fd` as held through the claimed `slot` until HeldFiles_Release; `key` is
// what the holder closes the file through (its sound file handle, its writer), by which
// HeldFiles_SlotOf finds the slot again. (fstat, which tells the file, does not fail on a
// descriptor that is open.)
void HeldFiles_Hold(int slot, const void* key, int fd);

// Lets go of a claimed slot and of the file it holds, if any; nothing for -1.
void HeldFiles_Release(int slot);

// The slot that holds a file through `key`, or -1.
int HeldFiles_SlotOf(const void* key);

// Why a write onto a file `holder` holds is refused, as the reply's reason: "a recording is being
// written to it", or that buffer N holds it open.
void HeldFiles_DescribeHolder(int32_t holder, char* why, size_t whyCapacity);

// Whether the file at `path` (links followed) is held, and by whom. A path naming no file names
// none that is held.
bool HeldFiles_HolderOf(const char* path, int32_t* holder);
