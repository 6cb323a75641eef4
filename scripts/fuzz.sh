#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan) and runs each for a
# bounded time, starting from its seed corpus in fuzz/<name>_corpus. Exits non-zero when any target
# reports a finding (a crash, a sanitizer report, a leak, a timeout or running out of memory); the
# input that caused it is kept under the build folder and its path printed.
#
#   scripts/fuzz.sh                        # every target, 60 s each
#   scripts/fuzz.sh --seconds 3600 synthdef command_path
#   scripts/fuzz.sh --jobs 4 --seconds 600 ring   # 4 processes sharing one corpus
#
# New inputs the fuzzer finds go to build-fuzz/corpus/<name>, not into the repository; copy one
# into fuzz/<name>_corpus by hand when it should become a seed (a finding kept as a regression
# case, for instance: every file there is also replayed by `make test`).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi

BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
BUILD_JOBS=${JOBS:-$(nproc)}
bash scripts/install-deps.sh fuzz
# -O1 with line tables, as libFuzzer's own documentation builds its targets: fast enough to run,
# cheaper to build than -O2 -g.
FUZZ_FLAGS="-O1 -gline-tables-only -DNDEBUG"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAL_SANITIZE=address,undefined -DAL_FUZZ=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$FUZZ_FLAGS" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$FUZZ_FLAGS" >/dev/null
cmake --build "$BUILD_DIR" -j "$BUILD_JOBS" --target $(printf '%s_fuzz ' "${targets[@]}")

# Leaks are findings too; the allocator may return null instead of aborting on a huge request,
# since the code under test is expected to handle that.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:handle_abort=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for name in "${targets[@]}"; do
  corpus="$BUILD_DIR/corpus/$name"
  findings="$BUILD_DIR/findings/$name"
  rm -rf "$findings"
  mkdir -p "$corpus" "$findings"
  log="$BUILD_DIR/findings/$name.log"
  echo "== fuzzing $name for ${seconds} s (${jobs} job(s)); log in $log"
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -print_final_stats=1
           -artifact_prefix="$findings/")
  status=0
  if [ "$jobs" -gt 1 ]; then
    "$BUILD_DIR/${name}_fuzz" "${options[@]}" -jobs="$jobs" -workers="$jobs" \
      "$corpus" "fuzz/${name}_corpus" >"$log" 2>&1 || status=$?
    cat fuzz-*.log >>"$log" 2>/dev/null || true
    rm -f fuzz-*.log
  else
    "$BUILD_DIR/${name}_fuzz" "${options[@]}" "$corpus" "fuzz/${name}_corpus" >"$log" 2>&1 || status=$?
  fi
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added)' "$log" | sed 's/^/   /' || true
  # An input slower than 10 s is kept as slow-unit-* and noted; only the others are findings.
  for slow in "$findings"/slow-unit-*; do
    [ -e "$slow" ] && echo "   note: slow input kept as $slow"
  done
  if [ "$status" -ne 0 ] || ls "$findings"/{crash,leak,timeout,oom}-* >/dev/null 2>&1; then
    echo "!! $name: finding (status $status)"
    grep -E 'ERROR:|runtime error:|SUMMARY:|Test unit written to' "$log" | head -20 | sed 's/^/   /'
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs under $BUILD_DIR/findings)"
  exit 1
fi
echo "fuzzing: no findings in ${targets[*]}"
