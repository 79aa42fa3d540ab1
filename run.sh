#!/usr/bin/env bash
# Installs what is missing, builds an optimised proxy and starts it in the
# foreground on the default configuration, with its files under var/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build

dir=out/release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKO_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

top=$PWD
mkdir -p var/etc var/logs var/cache
conf=var/etc/velko.conf
if [ ! -f "$conf" ]; then
  if [ -f "$dir/velko.conf.default" ]; then
    # The generated default, with cache, logs and pid file inside var/.
    sed -e "s#^\(cache_dir ufs \)cache#\1$top/var/cache#" \
        "$dir/velko.conf.default" > "$conf"
  else
    : > "$conf"
  fi
fi
export VELKO_DIRECTORY="$top/var"
cd var
first_run=
[ -e cache/00 ] || first_run=1
if [ -n "$first_run" ] && "$top/$dir/velko2" -h >/dev/null 2>&1; then :; fi
exec "$top/$dir/velko2" -N "$@"
