// Whole-storage-block operations on the three rings, and the exported map and base.
#pragma once

#include <cstdint>

// Empties the three rings and restarts their sequence numbers: the IN ring under the ingest lock,
// the NRT lane under its lock, the OUT ring under the log lock (its audio-thread writer must not
// be running), and forgets the answers and notices held for the OUT ring. Does nothing before the
// storage globals are bound.
void al_lanes_reset_rings();

// Whether the OUT ring or the NRT egress lane holds records not drained yet. Any thread; false
// before the storage globals are bound.
bool al_lanes_egress_pending();

// Forgets the last sequence number seen by the OUT and NRT drains.
void al_lanes_reset_drains();

const uint32_t* al_lanes_layout();
uint8_t* al_lanes_base();
