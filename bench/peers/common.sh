# Shared by the peer scripts (sourced, not run): the voice's settings, a scratch folder, the
# processor-time measure and the report line. POSIX sh, so that `sh script` runs them too.

RATE=48000
BLOCK=64

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

# The voice count and the seconds of audio, checked; RUNS (how many runs to take the best of)
# from an optional third argument, 1 without.
read_args() {
    [ $# -ge 2 ] || die "usage: $(basename "$0") VOICES SECONDS [RUNS]"
    VOICES=$1
    SECONDS_OF_AUDIO=$2
    RUNS=${3:-1}
    case $VOICES in '' | *[!0-9]*) die "VOICES must be a whole number: $VOICES" ;; esac
    case $SECONDS_OF_AUDIO in '' | *[!0-9]*) die "SECONDS must be a whole number: $SECONDS_OF_AUDIO" ;; esac
    case $RUNS in '' | *[!0-9]* | 0) die "RUNS must be a whole number above 0: $RUNS" ;; esac
    [ "$SECONDS_OF_AUDIO" -gt 0 ] || die "SECONDS must be above 0"
}

# A scratch folder for the generated files, removed when the script ends; nothing is written
# where the script is run from.
make_scratch() {
    SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/auralith-peers.XXXXXX") || die "no scratch folder"
    trap 'rm -rf "$SCRATCH"' EXIT
    trap 'exit 130' INT TERM
}

needs() {
    command -v "$1" >/dev/null 2>&1 ||
        die "$1 is not installed (apt-get install --no-install-recommends $2)"
}

# The processor seconds (user + system) that the command and its children took, read from the
# shell's own account of its children; nothing when the command failed. Its output is discarded.
cpu_of() {
    (
        "$@" >/dev/null 2>&1 || exit 1
        times
    ) | awk '
        function secs(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
        NR == 2 { printf "%.3f\n", secs($1) + secs($2) }'
}

# The least of the numbers on standard input.
least() {
    awk 'NR == 1 || $1 < best { best = $1 } END { if (NR) print best }'
}

# One line: the peer, the voices, the seconds of audio, the processor seconds and, with voices,
# ns of processor time per voice-sample.
report() {
    awk -v peer="$1" -v voices="$VOICES" -v seconds="$SECONDS_OF_AUDIO" -v cpu="$2" -v runs="$RUNS" -v rate="$RATE" 'BEGIN {
        best = runs > 1 ? sprintf(", best of %d", runs) : ""
        line = sprintf("%-22s %4d voices, %3d s of audio: %7.3f s CPU%s", peer, voices, seconds, cpu, best)
        if (voices > 0) line = line sprintf(", %.2f ns per voice-sample", cpu * 1e9 / (voices * seconds * rate))
        else line = line sprintf(", %.2f %% of a core", 100 * cpu / seconds)
        print line
    }'
}

# Voice i of n, spread over four octaves from 110 Hz as bench/VoiceWorld.h spreads them.
voice_frequency() {
    awk -v i="$1" -v n="$2" 'BEGIN { printf "%.6f", 110 * (1 + 15 * i / (n > 1 ? n : 1)) }'
}

# Pd's form of the voice, a patch at $1 with VOICES voices: [osc~ freq] times its own [line~],
# which rises from 0 to 0.01 in 10 ms when the patch loads, into both channels of [dac~]. DSP
# starts at load and the patch quits Pd after SECONDS of its own logical time.
write_pd_patch() {
    {
        echo "#N canvas 0 0 640 480 12;"
        echo "#X obj 10 10 loadbang;"
        echo "#X msg 10 40 \\; pd dsp 1;"
        echo "#X obj 10 70 delay $((SECONDS_OF_AUDIO * 1000));"
        echo "#X msg 10 100 \\; pd quit;"
        echo "#X msg 10 130 0 \\, 0.01 10;"
        echo "#X obj 10 160 dac~ 1 2;"
        i=0
        while [ "$i" -lt "$VOICES" ]; do
            echo "#X obj 200 10 osc~ $(voice_frequency "$i" "$VOICES");"
            echo "#X obj 200 40 line~;"
            echo "#X obj 200 70 *~;"
            i=$((i + 1))
        done
        echo "#X connect 0 0 1 0;"
        echo "#X connect 0 0 2 0;"
        echo "#X connect 2 0 3 0;"
        echo "#X connect 0 0 4 0;"
        i=0
        while [ "$i" -lt "$VOICES" ]; do
            osc=$((6 + 3 * i))
            echo "#X connect $((osc + 1)) 0 $((osc + 2)) 1;"
            echo "#X connect 4 0 $((osc + 1)) 0;"
            echo "#X connect $osc 0 $((osc + 2)) 0;"
            echo "#X connect $((osc + 2)) 0 5 0;"
            echo "#X connect $((osc + 2)) 0 5 1;"
            i=$((i + 1))
        done
    } >"$1"
}
