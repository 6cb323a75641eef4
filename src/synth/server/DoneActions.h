#pragma once

// Done actions: how a unit that has finished (an envelope at its end, a sample played out) frees
// or pauses its synth and the synth's neighbours in its group.

struct Unit;

// Performs action 0 to 15 on the unit's synth; any other number does nothing. Ending a node is
// deferred to its next calculation, so a unit may end its own synth and its siblings from inside
// the block; emptying or deep-freeing a neighbour group happens at once and keeps the group.
void Unit_DoneAction(int action, Unit* unit);
