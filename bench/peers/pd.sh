#!/bin/sh
# Pd's voice beside ours, rendered off-line: VOICES sines, each times its own envelope rising to
# 0.01 in 10 ms, summed into both channels, at 48 kHz in Pd's 64-sample blocks, as fast as Pd
# can (-batch) for SECONDS of audio. Prints the processor time of the whole Pd process (start-up
# included, a few milliseconds), the best of RUNS runs, and ns per voice-sample.
#
#   bench/peers/pd.sh 200 20 3
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
read_args "$@"
needs pd puredata-core
make_scratch
write_pd_patch "$SCRATCH/voices.pd"

run=0
while [ "$run" -lt "$RUNS" ]; do
    cpu=$(cpu_of pd -batch -nogui -noaudio -nomidi -r "$RATE" -open "$SCRATCH/voices.pd")
    [ -n "$cpu" ] || die "pd did not run the patch"
    echo "$cpu"
    run=$((run + 1))
done | least >"$SCRATCH/best"
[ -s "$SCRATCH/best" ] || exit 1
report "Pd (batch)" "$(cat "$SCRATCH/best")"
