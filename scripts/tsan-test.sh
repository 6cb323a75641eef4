#!/usr/bin/env bash
# Runs test programs of a ThreadSanitizer build, all at once (they mostly wait on each other's
# threads and sockets), and fails when any program fails or the sanitizer reports anything.
#
#   scripts/tsan-test.sh build-thread osc_net_tests bridge_tests host_tests
#
# The OSC networking and bridge programs run whole: transports, stream server, rings and lanes,
# the ring reader (the gateway), the scheduler, the engine heap. Of the engine host's program run
# the tests of the transports and their subscriber set, the egress, the sample loader, the
# recorder, the headless driver, the clock with the callbacks of Link's thread, the answers owed
# to clients while devices are read, and the engine itself with its gateway (HOST_SUITES below);
# set TSAN_ALL=1 to run every test.
#
# Reports go to <build>/tsan/<program>.<pid>; a program's own output to <build>/tsan/<program>.out.
set -uo pipefail
cd "$(dirname "$0")/.."
build="$1"
shift
logs="$build/tsan"
rm -rf "$logs"
mkdir -p "$logs"

# allocator_may_return_null: the engine heap's tests ask for 4 TiB to see the refusal reach the
# caller; the sanitizer's allocator would otherwise stop the program on such a request.
export TSAN_OPTIONS="suppressions=$PWD/tests/tools/tsan-suppressions.txt second_deadlock_stack=1 halt_on_error=0 allocator_may_return_null=1 ${TSAN_OPTIONS:-}"

# gtest patterns; parameterised suites carry a prefix ("BothKinds/StreamTransportTest").
HOST_SUITES='*Transport*.*:*UdsDgram*:SubscriberSet.*:OscEgressTest.*:OscEgressLaneRoom.*:EgressOverUdp.*:SampleLoader*:Recorder.*:RecordWriter.*'
HOST_SUITES+=':RecordFrameFifo.*:SpscSlotRing.*:HeadlessDriver*:BootQueue.*'
HOST_SUITES+=':AuralithEngine.*:AuralithEngineOnStack.*:EngineHooksTest.*:AuralithClock.*:LinkSession.*'
HOST_SUITES+=':OwedAnswers.*'
HOST_SUITES+='-DeviceTransport.*'

pids=()
for program in "$@"; do
  filter=()
  if [ "$program" = host_tests ] && [ "${TSAN_ALL:-0}" != 1 ]; then
    filter=(--gtest_filter="$HOST_SUITES")
  fi
  # A program that hangs fails the step after 20 minutes instead of holding CI up. Each runs in a
  # /dev/shm of its own, as under CTest (tests/tools/own_shm.cpp says why).
  TSAN_OPTIONS="$TSAN_OPTIONS log_path=$PWD/$logs/$program" \
    timeout --kill-after=30 1200 "$build/own_shm" "$build/$program" "${filter[@]}" >"$logs/$program.out" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  program="${*:i+1:1}"
  if wait "${pids[$i]}"; then status=0; else status=$?; fi
  reports=$(ls "$logs/$program".[0-9]* 2>/dev/null | wc -l)
  summary=$(grep -E '^\[  (PASSED|FAILED)  \]' "$logs/$program.out" | tr '\n' ' ')
  echo "tsan: $program exit $status, $reports report file(s); $summary"
  if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ]; then
    failed=1
    for report in "$logs/$program".[0-9]*; do
      [ -e "$report" ] && head -60 "$report"
    done
    grep -E '^\[  FAILED  \]' "$logs/$program.out" | head -20
  fi
done
exit "$failed"
