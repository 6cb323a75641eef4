#!/bin/sh
# Pd playing the same voices in real time, as a server plays them: VOICES sines (0 for an idle
# Pd with DSP on), no audio device, Pd's scheduler pacing the blocks by the clock, for SECONDS.
# Prints the processor time of the whole Pd process and ns per voice-sample (with no voices, the
# share of a core). `server_cost --pd bench/peers/pd_realtime.sh` runs it beside each figure.
#
#   bench/peers/pd_realtime.sh 200 30
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
read_args "$@"
needs pd puredata-core
make_scratch
write_pd_patch "$SCRATCH/voices.pd"
cpu=$(cpu_of pd -nogui -noaudio -nomidi -r "$RATE" -open "$SCRATCH/voices.pd")
[ -n "$cpu" ] || die "pd did not run the patch"
report "Pd (real time)" "$cpu"
