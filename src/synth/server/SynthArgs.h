#pragma once

// The control settings that "/s_new" and "/s_newargs" pass to a new synth, after its target.
//
// Pairs ("/n_set" form), while at least 8 bytes remain: a control (a name, or an index; a float is
// truncated), then a value, a bus mapping text, or a bracketed array whose elements go to
// consecutive controls. Runs ("/n_setn" form), while arguments remain: a control, a count n, then
// up to n values (int, float, double; a blob sets 0) or bus mapping texts.
//
// A bus mapping text is "c" (control bus) or "a" (audio bus) followed by the bus number's
// leading decimal digits: the letter alone ends the mapping, a non-digit after it gives bus 0.
// Controls, names and buses that don't exist are passed over. The arguments come from clients:
// an argument of a type its place does not take ends the reading, so no argument is read twice or
// read out of step with its bytes, and every loop ends with the arguments.

#include <cstdint>

struct Graph;
struct al_msg_iter;

void SynthArgs_Apply(Graph* graph, al_msg_iter& args, bool pairs);

// The bus number of a mapping text's digits (after its letter): -1 for none, 0 when the first
// character is not a digit; saturates instead of overflowing.
int32_t SynthArgs_BusNumber(const char* digits);
