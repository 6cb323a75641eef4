#!/bin/sh
# The peers side by side: the voice of bench/VoiceWorld.h (a sine times its own 10 ms attack
# envelope, amplitude 0.01, into both channels; 48 kHz, 64-frame blocks) in Faust's compiled C++,
# Pd and Csound, each rendering SECONDS of audio off-line as fast as it can, the best of three
# runs. A peer that is not installed is named and passed over.
#
#   sh bench/peers/run.sh 200 20
#   apt-get install --no-install-recommends faust puredata-core csound     # the peers
#
# Figures move from run to run on a shared machine: take ours in the same sitting, pinned to the
# same core, and compare ratios taken in one sitting, never figures from different ones:
#   taskset -c 5 build/synth_bench --benchmark_filter='synths:200/block:64' --benchmark_repetitions=5
#   taskset -c 5 sh bench/peers/run.sh 200 20
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || {
    echo "usage: $(basename "$0") VOICES SECONDS" >&2
    exit 1
}
status=0
for peer in faust pd csound; do
    sh "$here/$peer.sh" "$1" "$2" 3 || status=1
done
exit "$status"
