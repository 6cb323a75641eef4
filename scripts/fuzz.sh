#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and runs each for a
# bounded time, starting from its seed corpus in fuzz/<name>_corpus. Exits non-zero when any target
# reports a finding (a crash, a sanitizer report, a leak, a timeout or running out of memory); the
# input that caused it is kept under the build folder and its path printed.
#
#   scripts/fuzz.sh                        # every target, 60 s each
#   scripts/fuzz.sh --seconds 3600 synthdef command_path
#   scripts/fuzz.sh --jobs 4 --seconds 600 ring   # 4 processes sharing one corpus
#   scripts/fuzz.sh --build-only           # build, run nothing (--no-build: run what is built)
#
# Targets run side by side, one per core (--parallel N sets how many; fewer when memory is short),
# each for the full time: the same fuzzing as one after the other, in a fraction of the wall time.
# New inputs the fuzzer finds go to build-fuzz/corpus/<name>, not into the repository; copy one
# into fuzz/<name>_corpus by hand when it should become a seed (a finding kept as a regression
# case, for instance: every file there is also replayed by `make test`).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=1
parallel=""
build=1
run=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

BUILD_DIR=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
BUILD_JOBS=${JOBS:-$(nproc)}
if [ "$build" = 1 ]; then
  bash scripts/install-deps.sh fuzz
  # A sanitizer build is -O1 with line tables (CMakeLists.txt), as libFuzzer's own documentation
  # builds its targets: fast enough to run, cheap to build.
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAL_SANITIZE=address,undefined -DAL_FUZZ=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$BUILD_JOBS" --target $(printf '%s_fuzz ' "${targets[@]}")
fi
[ "$run" = 1 ] || exit 0

# Leaks are findings too; the allocator may return null instead of aborting on a huge request,
# since the code under test is expected to handle that.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target for the given time; its summary (and any finding) goes to <findings>/<name>.summary.
fuzz_one() {
  local name="$1"
  local corpus="$BUILD_DIR/corpus/$name"
  local findings="$BUILD_DIR/findings/$name"
  local log="$BUILD_DIR/findings/$name.log"
  local summary="$BUILD_DIR/findings/$name.summary"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  local options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
                 -artifact_prefix="$findings/")
  local status=0
  if [ "$jobs" -gt 1 ]; then
    # libFuzzer writes its workers' logs (fuzz-<n>.log) into the folder it runs in.
    local workdir="$BUILD_DIR/findings/$name.workers"
    mkdir -p "$workdir"
    (cd "$workdir" && "$BUILD_DIR/${name}_fuzz" "${options[@]}" -jobs="$jobs" -workers="$jobs" \
      "$corpus" "$OLDPWD/fuzz/${name}_corpus") >"$log" 2>&1 || status=$?
    cat "$workdir"/fuzz-*.log >>"$log" 2>/dev/null || true
    rm -rf "$workdir"
  else
    "$BUILD_DIR/${name}_fuzz" "${options[@]}" "$corpus" "fuzz/${name}_corpus" >"$log" 2>&1 || status=$?
  fi
  {
    echo "== $name: ${seconds} s (${jobs} job(s)); log in $log"
    grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$log" | sed 's/^/   /' || true
    # An input slower than 10 s is kept as slow-unit-* and noted; only the others are findings.
    for slow in "$findings"/slow-unit-*; do
      [ -e "$slow" ] && echo "   note: slow input kept as $slow"
    done
    if [ "$status" -ne 0 ] || ls "$findings"/{crash,leak,timeout,oom}-* >/dev/null 2>&1; then
      echo "!! $name: finding (status $status)"
      grep -E 'ERROR:|runtime error:|SUMMARY:|Test unit written to' "$log" | head -20 | sed 's/^/   /' || true
    fi
  } >"$summary"
}

# One target per core, and no more at once than the memory holds at each one's limit (2.5 GB).
if [ -z "$parallel" ]; then
  cores=$(nproc)
  available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
  parallel=$(( cores / jobs ))
  [ "$parallel" -gt $(( available_mb / (2560 * jobs) )) ] && parallel=$(( available_mb / (2560 * jobs) ))
fi
[ "$parallel" -ge 1 ] || parallel=1
echo "fuzzing ${#targets[@]} target(s) for ${seconds} s each, ${parallel} at a time"

running=0
for name in "${targets[@]}"; do
  rm -f "$BUILD_DIR/findings/$name.summary"
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$name" &
  running=$((running + 1))
done
wait || true

failed=()
for name in "${targets[@]}"; do
  summary="$BUILD_DIR/findings/$name.summary"
  if [ -f "$summary" ]; then
    cat "$summary"
    grep -q '^!! ' "$summary" && failed+=("$name")
  else
    echo "!! $name: the run left no summary"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs under $BUILD_DIR/findings)"
  exit 1
fi
echo "fuzzing: no findings in ${targets[*]}"
