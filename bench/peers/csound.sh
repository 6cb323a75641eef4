#!/bin/sh
# Csound's voice beside ours, rendered off-line: VOICES notes of one instrument, each a sine
# (oscili on Csound's own sine table) whose amplitude is its own envelope rising to 0.01 in 10 ms,
# into both channels, at 48 kHz with 64-sample control blocks (ksmps), for SECONDS of audio with
# no sound output (-n). Prints the processor time of the whole Csound process (start-up
# included), the best of RUNS runs, and ns per voice-sample.
#
#   bench/peers/csound.sh 200 20 3
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
read_args "$@"
needs csound csound
make_scratch

{
    cat <<CSD
<CsoundSynthesizer>
<CsOptions>
-n -d -m0
</CsOptions>
<CsInstruments>
sr = $RATE
ksmps = $BLOCK
nchnls = 2
0dbfs = 1
instr 1
  kenv linseg 0, 0.01, 0.01, p3, 0.01
  asig oscili kenv, p4
  outs asig, asig
endin
</CsInstruments>
<CsScore>
CSD
    i=0
    while [ "$i" -lt "$VOICES" ]; do
        echo "i 1 0 $SECONDS_OF_AUDIO $(voice_frequency "$i" "$VOICES")"
        i=$((i + 1))
    done
    echo "f 0 $SECONDS_OF_AUDIO"
    echo "e"
    echo "</CsScore>"
    echo "</CsoundSynthesizer>"
} >"$SCRATCH/voices.csd"

run=0
while [ "$run" -lt "$RUNS" ]; do
    cpu=$(cpu_of csound "$SCRATCH/voices.csd")
    [ -n "$cpu" ] || die "csound did not run the orchestra"
    echo "$cpu"
    run=$((run + 1))
done | least >"$SCRATCH/best"
[ -s "$SCRATCH/best" ] || exit 1
report "Csound" "$(cat "$SCRATCH/best")"
