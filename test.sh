#!/usr/bin/env bash
# Installs what is missing, builds both socket variants and the fuzz targets,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test

# VELKO_JOBS caps the parallel compile and test jobs (default: every core).
jobs=${VELKO_JOBS:-$(nproc)}
status=0
failed_stages=()

# Runs one tree's tests; a failure is remembered by the tree's name, so the
# end of the output names every stage and test that failed, however long
# the output before it was.
run_stage() {
  local name=$1 dir=$2; shift 2
  echo "== tests: $name ($(date -u +%T))"
  if ! (cd "$dir" && "$@"); then
    status=1
    failed_stages+=("$dir")
  fi
}

# Fuzz targets: clang with libFuzzer, VELKO_FUZZ_SECONDS (60 unless set) each,
# side by side. Given every time, so a shorter run before does not stick.
dir=out/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELKO_FUZZ=ON -DVELKO_FUZZ_SECONDS="${VELKO_FUZZ_SECONDS:-60}" >/dev/null
cmake --build "$dir" -j "$jobs"
run_stage fuzz "$dir" ctest --output-on-failure -j "$jobs"

# Threads under ThreadSanitizer, in a tree of their own: the redirector
# server with its client, and the proxy with its pinger.
dir=out/tsan
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKO_TSAN=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target kotrserver koredir velko2
run_stage tsan "$dir" ctest --output-on-failure

for variant in tcpip32 tcpip16; do
  dir=out/$variant
  sanitize=OFF
  [ "$variant" = tcpip32 ] && sanitize=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELKO_SOCKETS="${variant^^}" -DVELKO_SANITIZE=$sanitize >/dev/null
  cmake --build "$dir" -j "$jobs"
  run_stage "$variant" "$dir" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
     UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs"
done

if [ $status -ne 0 ]; then
  echo "== failed"
  for dir in "${failed_stages[@]}"; do
    log=$dir/Testing/Temporary/LastTest.log
    failed=$dir/Testing/Temporary/LastTestsFailed.log
    echo "-- $dir: $(cut -d: -f2 "$failed" 2>/dev/null | tr '\n' ' ')"
    # the last lines of each failed test's output, from ctest's own log
    [ -f "$failed" ] && cut -d: -f2 "$failed" | while read -r test; do
      echo "---- $test"
      awk -v t="$test" '
        /^[0-9]+\/[0-9]+ Testing: / { on = ($3 == t); if (on) n = 0 }
        on { buf[n++ % 60] = $0 }
        END { for (i = (n > 60 ? n - 60 : 0); i < n; i++) print buf[i % 60] }
      ' "$log"
    done
  done
fi
exit $status
