#!/usr/bin/env bash
# Runs test programs of a ThreadSanitizer build, then the tests of the real program on a JACK
# dummy server and a short JACK chaos run of it, and fails when any test fails or the sanitizer
# reports anything that concerns the program (tests/tools/tsan-suppressions.txt names what is left
# to libraries; scripts/tsan-reports.py sets apart the races libjack makes between its own threads).
#
#   scripts/tsan-test.sh build-thread osc_net_tests bridge_tests host_tests midi_tests
#
# The programs named run all at once (they mostly wait on each other's threads and sockets). The
# OSC networking and bridge programs run whole: transports, stream server, rings and lanes, the
# ring reader (the gateway), the scheduler, the engine heap. Of the engine host's program run the
# tests of the transports and their subscriber set, the egress, the sample loader, the recorder,
# the headless driver, the clock with the callbacks of Link's thread, the answers owed to clients
# while devices are read, the engine itself with its gateway, JUCE's JACK driver as the engine
# owns it and the engine's retirement of a lost JACK device (HOST_SUITES below); of the MIDI
# program the registry of the process's JACK clients. Set TSAN_ALL=1 to run every test of them.
#
# Then, after them (they play in real time): scripts/jack-device-stress.py for its `devices` and
# `term` scenarios (STRESS_CYCLES each, seeds STRESS_SEED and the next one): servers halted,
# stopped, killed and started again and ports connected by others while the program reopens,
# switches and answers, each "/status" of a client that asks every 0.2 s within a second. A run whose end waits on a lock of the sanitizer's own runtime, which a
# thread libjack cancelled asynchronously inside it took with it, is made again (twice at most).
# The stress needs a network and mount namespace of its own (root) and
# jackd; elsewhere it is left out, and said so. With TSAN_JACK_E2E=1 (by hand; the Makefile then
# builds e2e_tests too) the tests of the program on a JACK dummy server run before it (labelled
# "jack": the device, its switches and losses, JACK MIDI), as scripts/run-tests.sh runs them.
# TSAN_JACK=0 leaves out both.
#
# Reports go to <build>/tsan/<name>.<pid> (the programs the tests start write there too); a
# program's own output to <build>/tsan/<name>.out.
set -uo pipefail
cd "$(dirname "$0")/.."
build="$1"
shift
logs="$build/tsan"
rm -rf "$logs"
mkdir -p "$logs"

# allocator_may_return_null: the engine heap's tests ask for 4 TiB to see the refusal reach the
# caller; the sanitizer's allocator would otherwise stop the program on such a request.
# exitcode=0: a program's exit status is its own; what the sanitizer says is judged from its
# report files (a race libjack makes between its own threads would otherwise fail the program).
export TSAN_OPTIONS="suppressions=$PWD/tests/tools/tsan-suppressions.txt second_deadlock_stack=1 halt_on_error=0 allocator_may_return_null=1 exitcode=0 ${TSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"

# gtest patterns; parameterised suites carry a prefix ("BothKinds/StreamTransportTest").
HOST_SUITES='*Transport*.*:*UdsDgram*:SubscriberSet.*:OscEgressTest.*:OscEgressLaneRoom.*:EgressOverUdp.*:SampleLoader*:Recorder.*:RecordWriter.*'
HOST_SUITES+=':RecordFrameFifo.*:SpscSlotRing.*:HeadlessDriver*:BootQueue.*'
HOST_SUITES+=':AuralithEngine.*:AuralithEngineOnStack.*:EngineHooksTest.*:AuralithClock.*:LinkSession.*'
HOST_SUITES+=':OwedAnswers.*'
HOST_SUITES+=':GuardedJackDriver.*:JuceJackDevice.*:JackDeviceLoss.*:LinuxRunLoop.*:PumpUntil.*'
HOST_SUITES+='-DeviceTransport.*'
MIDI_SUITES='JackClients.*'
# Of the tests labelled "jack", those of the program itself, but for the count of the MIDI clock
# ticks a beat sends in real time, which the sanitizer's slowing of the program makes it miss.
JACK_TESTS='^(AudioDevices|ControlBridgesE2e)\.'
JACK_TESTS_LEFT_OUT='ClockFromAJackPortDrivesItsTimelineAndABeatsTicksReachThePort'

failed=0
# Report files of one name: the named program's and those of the programs it started.
reports_of() { ls "$logs/$1".[0-9]* 2>/dev/null | wc -l; }
show_reports() {
  for report in "$logs/$1".[0-9]*; do
    [ -e "$report" ] && head -60 "$report"
  done
}
# Whether any report of one name concerns the program: races that libjack's own threads make
# between themselves, both sides inside libjack, do not (scripts/tsan-reports.py says why), and
# are listed all the same.
reports_concern() {
  local reports=("$logs/$1".[0-9]*)
  [ -e "${reports[0]}" ] || return 1
  # The sorter's status is 0 when none concerns the program: true here only when one does (or the
  # sorter itself failed).
  ! python3 scripts/tsan-reports.py "${reports[@]}"
}

pids=()
for program in "$@"; do
  filter=()
  if [ "${TSAN_ALL:-0}" != 1 ]; then
    case "$program" in
      host_tests) filter=(--gtest_filter="$HOST_SUITES") ;;
      midi_tests) filter=(--gtest_filter="$MIDI_SUITES") ;;
    esac
  fi
  # A program that hangs fails the step after 20 minutes instead of holding CI up. Each runs in a
  # /dev/shm of its own, as under CTest (tests/tools/own_shm.cpp says why).
  TSAN_OPTIONS="$TSAN_OPTIONS log_path=$PWD/$logs/$program" \
    timeout --kill-after=30 1200 "$build/own_shm" "$build/$program" "${filter[@]}" >"$logs/$program.out" 2>&1 &
  pids+=($!)
done

for i in "${!pids[@]}"; do
  program="${*:i+1:1}"
  if wait "${pids[$i]}"; then status=0; else status=$?; fi
  reports=$(reports_of "$program")
  summary=$(grep -E '^\[  (PASSED|FAILED)  \]' "$logs/$program.out" | tr '\n' ' ')
  echo "tsan: $program exit $status, $reports report file(s); $summary"
  if [ "$status" -ne 0 ] || reports_concern "$program"; then
    failed=1
    show_reports "$program"
    grep -E '^\[  FAILED  \]' "$logs/$program.out" | head -20
  fi
done

if [ "${TSAN_JACK:-1}" = 1 ]; then
  if [ "${TSAN_JACK_E2E:-0}" = 1 ]; then
    # As scripts/run-tests.sh runs them: two at a time, and one that fails gets a second run (a
    # loaded machine can make a real-time test miss its cycles); a report fails the step whichever
    # run it came from.
    TSAN_OPTIONS="$TSAN_OPTIONS log_path=$PWD/$logs/jack" \
      ctest --test-dir "$build" --output-on-failure -j 2 --timeout 600 --repeat until-pass:2 \
      -L jack -R "$JACK_TESTS" -E "$JACK_TESTS_LEFT_OUT" >"$logs/jack.out" 2>&1
    status=$?
    reports=$(reports_of jack)
    echo "tsan: the tests on a JACK dummy server exit $status, $reports report file(s); $(grep -E 'tests passed' "$logs/jack.out")"
    if [ "$status" -ne 0 ] || reports_concern jack; then
      failed=1
      show_reports jack
      grep -E 'Failed|\*\*\*' "$logs/jack.out" | head -20
    fi
  else
    echo "tsan: the end-to-end tests on a JACK dummy server are left out (TSAN_JACK_E2E=1 runs them)"
  fi

  if [ "$(id -u)" -eq 0 ] && command -v jackd >/dev/null && command -v unshare >/dev/null; then
    export STRESS_BINARY="$build/auralith" STRESS_LOGS="$logs" STRESS_CYCLES="${STRESS_CYCLES:-10}"
    export STRESS_SEED="${STRESS_SEED:-1}"
    # Link stays off in the stress's program; the namespace keeps its servers and their files away
    # from every other JACK program of the machine.
    TSAN_OPTIONS="$TSAN_OPTIONS log_path=$PWD/$logs/stress" unshare -nm --propagation private bash -c '
      mount -t tmpfs tmpfs /dev/shm && ip link set lo up || exit 1
      run() {
        python3 scripts/jack-device-stress.py --binary "$STRESS_BINARY" --fresh-shm --term-within 30 \
          --cycles "$STRESS_CYCLES" --sanitizer-reruns 2 "$@"
      }
      run --scenario devices --seed "$STRESS_SEED" --workdir "$STRESS_LOGS/stress-devices" &&
        run --scenario term --seed "$((STRESS_SEED + 1))" --workdir "$STRESS_LOGS/stress-term"' \
      >"$logs/stress.out" 2>&1
    status=$?
    reports=$(reports_of stress)
    echo "tsan: the JACK stress (devices and term, $STRESS_CYCLES cycles each, seeds $STRESS_SEED and $((STRESS_SEED + 1))) exit $status, $reports report file(s)"
    if [ "$status" -ne 0 ] || reports_concern stress; then
      failed=1
      show_reports stress
      tail -40 "$logs/stress.out"
    fi
  else
    echo "tsan: the JACK stress is left out: it needs root (a network and mount namespace of its own), unshare and jackd"
  fi
fi
exit "$failed"
