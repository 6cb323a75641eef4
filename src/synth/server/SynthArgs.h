#pragma once

// The control settings that "/s_new" and "/s_newargs" pass to a new synth, after its target.
//
// Pairs ("/n_set" form), while at least 8 bytes remain: a control (a name, or an index), then a
// value, a bus mapping text, or a bracketed array whose elements go to consecutive controls. Runs
// ("/n_setn" form), while arguments remain: a control, a count n, then up to n values or bus
// mapping texts.
//
// Indices and counts are read by the integer rule, values by the float rule of the argument
// reader: a number of any type ('i', 'f', 'd', 'h') by its value, an argument of another type
// passed over whole as 0, so that what follows it is read in step with its bytes.
// A bus mapping text is "c" (control bus) or "a" (audio bus) followed by the bus number's
// leading decimal digits: the letter alone ends the mapping, a non-digit after it gives bus 0.
// Controls, names and buses that don't exist are passed over. The end of the tags ends the
// reading, inside an array too, so every loop ends with the arguments.

#include <cstdint>

struct Graph;
struct al_msg_iter;

void SynthArgs_Apply(Graph* graph, al_msg_iter& args, bool pairs);

// The bus number of a mapping text's digits (after its letter): -1 for none, 0 when the first
// character is not a digit; saturates instead of overflowing.
int32_t SynthArgs_BusNumber(const char* digits);
