#include "synth/common/FFTTables.h"

void InitializeFFTTables()
{
    // The spectral code that owns these tables is not part of the build yet; there is nothing
    // to precompute until it is.
}
