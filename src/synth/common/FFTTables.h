#pragma once

// Precomputes the window and cosine tables of the spectral code once per process; the World
// calls it before any unit can ask for an FFT plan.
void InitializeFFTTables();
