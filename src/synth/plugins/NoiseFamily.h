#pragma once

// The noise family is spread over several sources; Noise_Load registers all of it, each source's
// part through the function below, which also keeps the table for that source.

#include "synth/server/InterfaceTable.h"

// Hasher and MantissaMask.
void BitUnits_Define(InterfaceTable* table);
// LFClipNoise, LFNoise0, LFNoise1 and LFNoise2.
void SteppedNoise_Define(InterfaceTable* table);
// Rand, IRand, TRand, TExpRand, TIRand, NRand, LinRand, ExpRand, CoinGate, RandSeed and RandID.
void RandomValues_Define(InterfaceTable* table);
