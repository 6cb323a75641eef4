#!/usr/bin/env bash
# Runs every test of a build folder through CTest: scripts/run-tests.sh <build folder> <jobs>.
# The tests on a JACK dummy server of their own (label "jack") play in real time, one at a time;
# they run beside the others in a CTest of their own that gives a failed one a second run, since
# a loaded machine makes the dummy server miss cycles. A test that fails twice, or any other test
# that fails, fails the whole.
set -uo pipefail
dir="$1"
jobs="$2"
jack_log="$dir/jack-tests.log"
# The test lists are made when CTest first starts after a build; made by two CTests at once they
# would be written twice over. One listing first leaves both nothing to make.
ctest --test-dir "$dir" -N >/dev/null
ctest --test-dir "$dir" --output-on-failure --timeout 300 -L jack --repeat until-pass:2 >"$jack_log" 2>&1 &
jack_pid=$!
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE jack
others=$?
wait "$jack_pid"
jack=$?
echo "== the tests on a JACK dummy server"
cat "$jack_log"
[ "$others" -eq 0 ] && [ "$jack" -eq 0 ]
