/*
 * Pairs each held-file slot with an output record of the same index, so that claiming or finding a
 * slot also yields its record. A claimed record is either abandoned, or held and later closed
 * through its sound file handle.
 */
#include "synth/server/KeptSoundFiles.h"

#include "synth/common/AlLog.h"
#include "synth/server/HeldFiles.h"
#include "synth/server/SoundFileOutput.h"

namespace {

// The record of each held-file slot a buffer claims; a slot the recording claims leaves its
// record unused.
SoundFileOutput gOutputs[kHeldFilesCapacity];

int SlotOf(const SoundFileOutput* out) { return out ? static_cast<int>(out - gOutputs) : -1; }

} // namespace

SoundFileOutput* KeptSoundFile_Claim(int32_t bufnum)
{
    const int slot = HeldFiles_Claim(bufnum);
    return slot < 0 ? nullptr : &gOutputs[slot];
}

void KeptSoundFile_Hold(SoundFileOutput* out) { HeldFiles_Hold(SlotOf(out), out->file, out->fd); }

void KeptSoundFile_Abandon(SoundFileOutput* out) { HeldFiles_Release(SlotOf(out)); }

bool KeptSoundFile_Close(SNDFILE* file)
{
    const int slot = HeldFiles_SlotOf(file);
    if (slot < 0)
        return false;
    SoundFileOutput* out = &gOutputs[slot];
    if (!SoundFileOutput_Close(out))
        al_log("A file a buffer kept open was not written whole as it was closed: %s; it keeps %lld bytes.\n",
               SoundFileOutput_Failure(out), static_cast<long long>(out->bytesKept));
    // Released only after the close and the log line: from here another claim may take the slot
    // and reuse the record.
    HeldFiles_Release(slot);
    return true;
}
