#pragma once

// The sound files "/b_write" leaves open in a buffer's record until a later command closes it
// ("/b_close", another write or read into the buffer, its freeing or replacing, the World's end).
// Each is written through a SoundFileOutput, as a file closed at once is: libsndfile sees the file
// as long as what it wrote, so that the sizes its header gets are the new file's also over a
// longer file written in place, and the closing cuts off what lies past them. The records are a
// fixed table beside the held-files table (HeldFiles.h), one for each of its slots, through which
// each file is held until it is closed: the buffer commands run on the audio thread, which
// allocates nothing.

#include <cstdint>

#include <sndfile.h>

struct SoundFileOutput;

// A record for a file buffer `bufnum` is about to write and keep open, with its held-file slot
// claimed; null when every slot is taken (kHeldFilesFull says so).
SoundFileOutput* KeptSoundFile_Claim(int32_t bufnum);

// Holds the file the record has open, once it took its place at the path, until it is closed.
void KeptSoundFile_Hold(SoundFileOutput* out);

// Gives back a claimed record whose write did not go through (its output closed by then).
void KeptSoundFile_Abandon(SoundFileOutput* out);

// Closes `file` when it is a kept sound file: libsndfile writes what it still holds, what lies past
// the file's end is cut off, and the file is let go. False, doing nothing, for any other handle (a
// file a read left open). Whether the closing's writes reached the disk is the log's to say: no
// command answers for them.
bool KeptSoundFile_Close(SNDFILE* file);
