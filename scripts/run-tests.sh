#!/usr/bin/env bash
# Runs every test of a build folder through CTest: scripts/run-tests.sh <build folder> <jobs>,
# where jobs is the number of cores to fill.
# Most tests drive the real program and spend much of their time waiting on it (a reply, a
# rendered block, a timer), so half as many again as there are cores keeps the cores busy.
# The tests on a JACK dummy server of their own (label "jack") play in real time, after the others:
# beside them, which fill every core, the dummy server finds its clients late in cycle after cycle
# and such a test cannot judge anything. On their own they take under half a core each: two run at
# once where there are two cores (one at a time where CTest's lock says they must), each with a
# core to wake on. A loaded machine can still make one miss a cycle, so one that fails gets a
# second run. A test that fails twice, or any other test that fails, fails the whole.
set -uo pipefail
dir="$1"
jobs="$2"
others_jobs=$(( jobs + jobs / 2 ))
jack_jobs=$(( jobs < 2 ? jobs : 2 ))
rm -rf "$dir/test-results"
ctest --test-dir "$dir" --output-on-failure -j "$others_jobs" --timeout 300 -LE jack
others=$?
echo "== the tests on a JACK dummy server"
ctest --test-dir "$dir" --output-on-failure -j "$jack_jobs" --timeout 300 -L jack --repeat until-pass:2
jack=$?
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
