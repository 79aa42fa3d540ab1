#!/usr/bin/env bash
# Installs what is missing, builds an optimised proxy and starts it in the
# foreground on port 3128, with its configuration, logs and cache under var/.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build

dir=out/release
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKO_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

top=$PWD
var=$top/var
mkdir -p "$var/etc/icons" "$var/etc/errors" "$var/logs" "$var/cache"
# The MIME table, icons and error pages, from the source tree when it has them.
for d in icons errors; do
  if [ -d "$top/etc/$d" ]; then cp -rn "$top/etc/$d/." "$var/etc/$d/"; fi
done
if [ ! -s "$var/etc/mime.conf" ]; then
  if [ -f "$top/etc/mime.conf" ]; then cp "$top/etc/mime.conf" "$var/etc/mime.conf"
  else : > "$var/etc/mime.conf"; fi
fi

conf=$var/etc/velko.conf
if [ ! -f "$conf" ]; then
  if [ -f "$dir/velko.conf.default" ]; then
    cp "$dir/velko.conf.default" "$conf"
  else
    : > "$conf"
  fi
  {
    echo
    echo "# Added by run.sh: everything the proxy writes stays inside var/."
    echo "http_port 3128"
    echo "cache_dir ufs $var/cache 100 16 256"
    echo "cache_log $var/logs/cache.log"
    echo "cache_access_log $var/logs/access.log"
    echo "cache_store_log $var/logs/store.log"
    echo "pid_filename $var/logs/velko.pid"
    echo "mime_table $var/etc/mime.conf"
    echo "icon_directory $var/etc/icons"
    echo "error_directory $var/etc/errors"
    # The start-up DNS test needs one name that resolves; offline, the
    # local one has to do.
    if ! getent ahostsv4 example.com >/dev/null 2>&1; then
      echo "dns_testnames localhost"
    fi
    # The proxy needs a fully qualified name for itself.
    case "$(hostname -f 2>/dev/null || hostname)" in
      *.*) ;;
      *) echo "visible_hostname localhost.localdomain" ;;
    esac
  } >> "$conf"
fi

export VELKO_DIRECTORY=$var
cd "$var"
# First run: create the swap directories (-z ends the process). When that
# fails, say why: the proxy's own last warning or fatal line.
if [ ! -e cache/00 ]; then
  if ! out=$("$top/$dir/velko2" -z 2>&1); then
    printf '%s\n' "$out" >&2
    reason=$(printf '%s\n' "$out" | { grep -E 'WARNING|FATAL' || true; } | tail -n 1 | sed 's/^[^|]*|//')
    echo "run.sh: swap directories not created: ${reason:-velko2 -z ended with an error}" >&2
  elif [ -n "$out" ]; then
    printf '%s\n' "$out"
  fi
fi
exec "$top/$dir/velko2" -N "$@"
