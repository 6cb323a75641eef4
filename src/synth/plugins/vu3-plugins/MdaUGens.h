#pragma once

// The sample table of the MdaPiano unit. The engine host reads it from a file and hands it over
// once at start-up; the unit plays silence without it.

#include <cstddef>
#include <cstdint>

// The fewest samples a piano table holds: the fifteen keygroups end at sample 586,347.
inline constexpr size_t kPianoTableSamples = 586348;

// Installs `samples` as the piano table when `count` is at least kPianoTableSamples, else
// removes any table. The samples are not copied: the caller keeps them alive and unchanged
// while a synth may run, and removes them (a null pointer) before freeing them.
void auralith_set_piano_wavetable(const int16_t* samples, size_t count);

// The installed table, or null.
const int16_t* auralith_piano_wavetable();
