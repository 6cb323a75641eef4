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
rm -rf "$dir/test-results"
ctest --test-dir "$dir" --output-on-failure --timeout 300 -L jack --repeat until-pass:2 >"$jack_log" 2>&1 &
jack_pid=$!
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 -LE jack
others=$?
wait "$jack_pid"
jack=$?
echo "== the tests on a JACK dummy server"
cat "$jack_log"
# CTest runs most programs in parts, and a part passes when its tests pass or are skipped (a test
# that needs what the machine lacks skips itself): the skipped ones are named here, from the parts'
# reports, so that none passes for run unseen.
skipped=$(cat "$dir"/test-results/*.xml 2>/dev/null |
  sed -n 's/.*<testcase name="\([^"]*\)".*result="skipped".*classname="\([^"]*\)".*/\2.\1/p')
if [ -n "$skipped" ]; then
  echo "== skipped (the machine lacks what they need)"
  echo "$skipped"
fi
[ "$others" -eq 0 ] && [ "$jack" -eq 0 ]
