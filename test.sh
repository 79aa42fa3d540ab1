#!/usr/bin/env bash
# Installs what is missing, builds both socket variants and the fuzz targets,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test

# VELKO_JOBS caps the parallel compile and test jobs (default: every core).
jobs=${VELKO_JOBS:-$(nproc)}
status=0

# Fuzz targets: clang with libFuzzer, VELKO_FUZZ_SECONDS (60 unless set) each,
# side by side. Given every time, so a shorter run before does not stick.
dir=out/fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELKO_FUZZ=ON -DVELKO_FUZZ_SECONDS="${VELKO_FUZZ_SECONDS:-60}" >/dev/null
cmake --build "$dir" -j "$jobs"
echo "== tests: fuzz"
(cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1

# Threads under ThreadSanitizer, in a tree of their own: the redirector
# server with its client, and the proxy with its pinger.
dir=out/tsan
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKO_TSAN=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target kotrserver koredir velko2
echo "== tests: tsan"
(cd "$dir" && ctest --output-on-failure) || status=1

for variant in tcpip32 tcpip16; do
  dir=out/$variant
  sanitize=OFF
  [ "$variant" = tcpip32 ] && sanitize=ON
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELKO_SOCKETS="${variant^^}" -DVELKO_SANITIZE=$sanitize >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $variant"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
     UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs") || status=1
done
exit $status
