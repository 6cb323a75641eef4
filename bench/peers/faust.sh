#!/bin/sh
# Faust's compiled voice beside ours: VOICES sines (os.osc), each times its own envelope that
# rises linearly to 1 in 10 ms while its gate is open (open from the start) and then holds, times
# 0.01, all summed to stereo in one Faust program. Compiled by faust to C++ and by g++ with the
# flags Faust's own build scripts use where they do not tune for the machine (-Ofast), then
# rendered for SECONDS of audio at 48 kHz in 64-frame blocks. Prints the processor time of the
# rendering alone, the best of RUNS runs, and ns per voice-sample.
#
#   bench/peers/faust.sh 200 20 3
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
read_args "$@"
needs faust faust
needs g++ g++
make_scratch

# A gate per voice keeps the voices' envelopes apart: faust computes once any signal it can prove
# equal, and the voices of the other engines each run their own.
cat >"$SCRATCH/voices.dsp" <<DSP
import("stdfaust.lib");
n = $VOICES;
freq(i) = 110.0 * (1.0 + 15.0 * i / max(1, n));
gate(i) = checkbox("gate %i");
attack(g) = (+(g) ~ _) / (0.01 * ma.SR) : min(1.0);
voice(i) = os.osc(freq(i)) * attack(gate(i)) * 0.01;
process = par(i, n, voice(i)) :> _ <: _, _;
DSP
faust -a "$here/faust_voices_main.cpp" -cn voices -o "$SCRATCH/voices.cpp" "$SCRATCH/voices.dsp" ||
    die "faust could not compile the voices"
g++ -std=c++17 -Ofast -o "$SCRATCH/voices" "$SCRATCH/voices.cpp" ||
    die "g++ could not compile the voices"

run=0
while [ "$run" -lt "$RUNS" ]; do
    "$SCRATCH/voices" "$SECONDS_OF_AUDIO" || die "the voices did not run"
    run=$((run + 1))
done | least >"$SCRATCH/best"
[ -s "$SCRATCH/best" ] || exit 1
report "Faust (compiled)" "$(cat "$SCRATCH/best")"
