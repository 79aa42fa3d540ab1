#!/usr/bin/env bash
# Compares VELKO2 with the proxies users would pick instead, on 127.0.0.1:
# nginx proxy_cache (one worker), Varnish (accelerator), Apache Traffic
# Server (forward proxy, one exec thread) and tinyproxy (forward, no cache),
# all behind one nginx origin. For 1 KB, 100 KB and 10 MB objects it drives
# cache hits and misses with the same wrk load, first with every target
# pinned to one core, then unpinned. Disk hits (100 KB and 10 MB) run
# against a second configuration of each caching target whose memory cache
# cannot hold the objects, so that every hit reads its cache file. Each row
# also gives the CPU time the target's processes and threads spent per
# request. Then it fills VELKO2 with 100,000 1 KB objects and reports its
# peak resident memory, measures an idle VELKO2's CPU over 30 seconds, and
# prints one table and how each goal fares against the peers.
#
# Usage: bench/run.sh            (as root if peers must be installed)
# Knobs: BENCH_DURATION (seconds per load, default 3), BENCH_CONNS (50),
#        BENCH_OBJECTS (objects of the memory test, 100000),
#        BENCH_TARGETS (subset, e.g. "velko2 nginx"), BENCH_PHASES
#        ("pinned unpinned", or "none" for the memory test alone),
#        BENCH_SIZES ("1k 100k 10m"), BENCH_ROUNDS (1: with more, every
#        load runs once per round, targets taking turns, and the table
#        shows each figure's median round).
#        BENCH_CPU_BASE (0): first core of the layout (target on base+1,
#        origin base+2..4, wrk base+5 and up: BENCH_WRK_CORES, 8, cores,
#        one thread each). BENCH_IDLE (30): seconds of the
#        idle measurement (0 skips it).
#        BENCH_PROFILE=1 profiles VELKO2 alone on 1 KB hits and on 1 KB
#        misses instead (perf when its hardware counters work here, else
#        valgrind --tool=callgrind) and prints the busiest functions;
#        BENCH_PROFILE_SIZE=100k (or 10m) profiles that size instead;
#        BENCH_PROFILE_OUT=<folder> keeps the raw profiles there.
# Everything it writes goes to one temporary folder (removed at exit) and
# to out/release; every process it starts is stopped at exit.
set -uo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
# The machine's load before anything starts: the table shows it, so that a
# reader sees whether the run had the machine to itself.
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
BENCH=$SRC/bench
DUR=${BENCH_DURATION:-3}
CONNS=${BENCH_CONNS:-50}
OBJECTS=${BENCH_OBJECTS:-100000}
TARGETS=${BENCH_TARGETS:-"velko2 nginx varnish ats tinyproxy"}
PHASES=${BENCH_PHASES:-"pinned unpinned"}
ROUNDS=${BENCH_ROUNDS:-1}
[ "$PHASES" = none ] && PHASES=""  # only the memory test
SIZES=${BENCH_SIZES:-"1k 100k 10m"}
REL=$SRC/out/release

WORK=$(mktemp -d /tmp/velko-bench.XXXXXX)
# Peers that drop root (Varnish's worker, tinyproxy) must reach their files.
chmod 755 "$WORK"
RESULTS=$WORK/results.tsv
NOTES=$WORK/notes.txt
# Figures the goals are judged on (name, tab, value); .disk: what each
# target's disk configuration is.
GOALS=$WORK/goals.tsv
: >"$RESULTS"
: >"$NOTES"
: >"$GOALS"
: >"$GOALS.disk"
declare -A PID STATUS PORT

say() { echo "bench $(date -u +%H:%M:%S): $*" >&2; }

stop_pid() {  # pid [tenths of a second to wait before SIGKILL]
    local p=$1
    [ -n "$p" ] || return 0
    kill -TERM "$p" 2>/dev/null || return 0
    for _ in $(seq "${2:-50}"); do
        kill -0 "$p" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$p" 2>/dev/null || true
}

cleanup() {
    local n
    for n in "${!PID[@]}"; do stop_pid "${PID[$n]}"; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port seconds pid
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then return 1; fi
        if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    return 1
}

# CPU time (clock ticks) of a process tree: every process below the root
# counts with its threads, and with the children it has reaped (nginx's or
# Varnish's workers, Traffic Server's threads). Also the bytes the tree read
# through read, pread and sendfile calls, so that a disk row can tell
# whether its hits read their files.
CLK_TCK=$(getconf CLK_TCK)
tree_usage() {  # root pid -> "ticks read-bytes"
    python3 - "$1" <<'EOF'
import os, sys
root = int(sys.argv[1])
parent, ticks = {}, {}
for d in os.listdir("/proc"):
    if not d.isdigit():
        continue
    try:
        s = open(f"/proc/{d}/stat").read()
    except OSError:
        continue
    f = s[s.rindex(")") + 2:].split()
    parent[int(d)] = int(f[1])
    ticks[int(d)] = sum(int(x) for x in f[11:15])  # utime stime cutime cstime
tree, grew = {root}, True
while grew:
    more = {p for p, pp in parent.items() if pp in tree} - tree
    grew = bool(more)
    tree |= more
read = 0
for p in tree:
    try:
        read += int(next(l for l in open(f"/proc/{p}/io") if l.startswith("rchar:")).split()[1])
    except (OSError, StopIteration):
        pass
print(sum(ticks.get(p, 0) for p in tree), read)
EOF
}

# Average size of the page-cache folios holding a target's cache files of
# the row's size (up to 64 files: a 10 MB row reads files of 1-32 MB, a
# 100 KB row those of 4 KB-1 MB, since a disk session holds both), in KB;
# empty when the kernel's page flags cannot be read (they need root). A
# sendfile from a file held in 4 KB folios walks the page cache once per
# page, so a disk row's CPU per hit depends on what the kernel could give
# when the files were written: large folios need free high-order memory.
cache_folio_kb() {  # cache folder, row size (100k or 10m)
    [ -r /proc/kpageflags ] || return 0
    local lo=4096 hi=$((1 << 20))
    [ "$2" = 10m ] && { lo=$((1 << 20)); hi=$((32 << 20)); }
    python3 - "$1" "$lo" "$hi" <<'EOF'
import mmap, os, struct, sys
lo, hi = int(sys.argv[2]), int(sys.argv[3])
files = []
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        if n.startswith("swap.state"):
            continue  # VELKO2's index, not an object
        p = os.path.join(root, n)
        try:
            if lo < os.path.getsize(p) <= hi:
                files.append(p)
        except OSError:
            pass
pages = folios = 0
try:
    pm = open("/proc/self/pagemap", "rb", buffering=0)
    kf = open("/proc/kpageflags", "rb", buffering=0)
    for p in sorted(files)[:64]:
        fd = os.open(p, os.O_RDONLY)
        size = os.fstat(fd).st_size
        m = mmap.mmap(fd, size, prot=mmap.PROT_READ)
        os.close(fd)
        view = memoryview(m)
        for off in range(0, size, 4096):
            view[off]  # map the page
        base = next(int(l.split("-")[0], 16) for l in open("/proc/self/maps")
                    if l.rstrip().endswith(" " + os.path.realpath(p)))
        n = (size + 4095) // 4096
        pm.seek(base // 4096 * 8)
        raw = pm.read(n * 8)
        for k in range(n):
            pfn = struct.unpack_from("<Q", raw, k * 8)[0] & ((1 << 55) - 1)
            kf.seek(pfn * 8)
            flags = struct.unpack("<Q", kf.read(8))[0]
            pages += 1
            folios += 0 if flags >> 16 & 1 else 1  # a tail page continues a folio
        view.release()
        m.close()
except (OSError, StopIteration, ValueError):
    sys.exit(0)
if folios and pages:
    print("%.0f" % (pages * 4 / folios))
EOF
}

# --- cores ---------------------------------------------------------------
NCPU=$(nproc)
# BENCH_CPU_BASE moves the whole layout (target, origin, wrk) up, so that
# two runs on a large machine do not share cores. BENCH_WRK_CORES (8) is
# how many cores wrk gets, one thread each, fewer where the machine ends:
# with four, wrk's receiving of 10 MB bodies filled its cores while the
# target's was not, so that row measured wrk rather than the target.
CB=${BENCH_CPU_BASE:-0}
if [ "$NCPU" -ge $((CB + 7)) ]; then
    TARGET_CPU=$((CB + 1))
    ORIGIN_CPUS=$((CB + 2))-$((CB + 4))
    WRK_LAST=$((CB + 4 + ${BENCH_WRK_CORES:-8}))
    [ "$WRK_LAST" -ge "$NCPU" ] && WRK_LAST=$((NCPU - 1))
    [ "$WRK_LAST" -le $((CB + 4)) ] && WRK_LAST=$((CB + 5))
    WRK_CPUS=$((CB + 5))-$WRK_LAST
    WRK_THREADS=$((WRK_LAST - CB - 4))
else
    TARGET_CPU=0
    ORIGIN_CPUS=1
    WRK_CPUS=0-$((NCPU - 1))
    WRK_THREADS=2
fi
[ "$NCPU" -lt 4 ] && ORIGIN_CPUS=0-$((NCPU - 1))

# --- tools ---------------------------------------------------------------
if ! "$SRC/scripts/deps.sh" bench; then
    say "some peers could not be installed; going on with what is here"
fi
for tool in wrk nginx curl python3 taskset; do
    command -v "$tool" >/dev/null || { say "$tool is missing; run scripts/deps.sh bench as root"; exit 1; }
done

say "building the optimised proxy in out/release"
cmake -S "$SRC" -B "$REL" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKO_TESTS=OFF \
      -DVELKO_SOCKETS=TCPIP32 -DVELKO_SANITIZE=OFF >/dev/null || exit 1
ninja -j "${VELKO_JOBS:-$NCPU}" -C "$REL" velko2 >/dev/null || { say "the release build failed"; exit 1; }

# --- origin --------------------------------------------------------------
O=$WORK/origin
mkdir -p "$O"/www/nc "$O"/logs "$O"/tmp
head -c 1024 /dev/urandom >"$O/www/1k.bin"
head -c $((100 * 1024)) /dev/urandom >"$O/www/100k.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$O/www/10m.bin"
PORT[origin]=$(free_port)
cat >"$O/nginx.conf" <<EOF
daemon off;
worker_processes 3;
pid $O/nginx.pid;
error_log $O/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $O/tmp;
    proxy_temp_path $O/tmp;
    fastcgi_temp_path $O/tmp;
    uwsgi_temp_path $O/tmp;
    scgi_temp_path $O/tmp;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 10000000;
    keepalive_timeout 60;
    open_file_cache max=200000 inactive=60s;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:${PORT[origin]} backlog=4096;
        root $O/www;
        # Cacheable objects: an hour of freshness.
        location / { expires 1h; }
        # The same objects, uncacheable everywhere.
        location /nc/ {
            alias $O/www/;
            expires off;
            etag off;
            add_header Cache-Control "no-store, no-cache, private";
        }
        # Any /m/<n> is a distinct cacheable 1 KB object (memory test).
        location /m/ { expires 1h; try_files /1k.bin =404; }
        location = /status { stub_status; }
    }
}
EOF
taskset -c "$ORIGIN_CPUS" nginx -p "$O" -c "$O/nginx.conf" 2>"$O/stderr" &
PID[origin]=$!
wait_port "${PORT[origin]}" 10 "${PID[origin]}" || { say "the origin did not start: $(cat "$O/stderr")"; exit 1; }
ORIGIN=http://127.0.0.1:${PORT[origin]}

origin_requests() {
    curl -s "$ORIGIN/status" | awk 'NR==3 {print $3}'
}

# --- targets -------------------------------------------------------------
# Each start_<name> starts one target with the given launcher prefix
# (taskset or nothing), records PID[name] and PORT[name], and sets
# STATUS[name] to "ok" or to the reason it is not there.
# MODE[name]: forward (absolute URLs) or accel (origin paths).
# With DISK=1 a caching target starts in its disk configuration: a memory
# cache too small for 100 KB and 10 MB objects, so that every hit reads its
# cache file (warm in the page cache). DISK_NOTE says what that is for each.
DISK=0
declare -A DISK_NOTE=(
    [velko2]="cache_mem 1 MB, maximum_object_size_in_memory 64 KB: hits read their swap files"
    [nginx]="the same configuration as its hit rows: proxy_cache always serves from its files"
    [varnish]="file storage: a mapped file, so a hit reads the page cache without a read call"
    [ats]="RAM cache off (ram_cache.size 0): hits read its cache file")
declare -A MODE=([velko2]=forward [nginx]=accel [varnish]=accel [ats]=forward [tinyproxy]=forward)
declare -A LABEL=([velko2]="VELKO2" [nginx]="nginx proxy_cache" [varnish]="Varnish" \
                  [ats]="Traffic Server" [tinyproxy]="tinyproxy (no cache)")

start_velko2() {
    local d=$WORK/velko2 port mem="${VELKO_CACHE_MEM:-1024 MB}" mem_max="${VELKO_MEM_OBJECT_MAX:-16 MB}"
    [ "$DISK" = 1 ] && { mem="1 MB"; mem_max="64 KB"; }
    rm -rf "$d"; mkdir -p "$d"/etc/errors "$d"/etc/icons "$d"/logs "$d"/cache "$d"/run
    chmod 700 "$d/run"
    cp "$SRC"/etc/errors/ERR_* "$d/etc/errors/" 2>/dev/null
    touch "$d/etc/mime.conf"
    port=$(free_port)
    PORT[velko2]=$port
    cat >"$d/etc/velko.conf" <<EOF
http_port 127.0.0.1:$port
icp_port 0
visible_hostname velko-bench.example
dns_testnames localhost
dns_nameservers 127.0.0.1
cache_log $d/logs/cache.log
cache_access_log $d/logs/access.log
pid_filename $d/logs/velko.pid
shutdown_lifetime 1 seconds
UseANSI_stdout off
UseBeepAtFatalError off
cache_mem $mem
maximum_object_size 16 MB
maximum_object_size_in_memory $mem_max
cache_dir ufs $d/cache ${VELKO_CACHE_DIR_MB:-4096} 16 256
acl all src 0.0.0.0/0.0.0.0
http_access allow all
EOF
    # Relative paths of the configuration (etc/mime.conf ...) start at its folder.
    # -z creates the swap directories and ends.
    if ! (cd "$d" && VELKO_DIRECTORY=$d VELKO_RUNTIME_DIR=$d/run "$REL/velko2" -z >"$d/stdout" 2>"$d/stderr"); then
        STATUS[velko2]="swap directories not created: $(tail -n 2 "$d/logs/cache.log" "$d/stderr" 2>/dev/null | tr '\n' ' ' | cut -c1-120)"
        return
    fi
    (cd "$d" && VELKO_DIRECTORY=$d VELKO_RUNTIME_DIR=$d/run exec $1 "$REL/velko2" \
        -n $((RANDOM % 90000 + 1000)) >"$d/stdout" 2>"$d/stderr") &
    PID[velko2]=$!
    local deadline=$((SECONDS + 15))
    while [ $SECONDS -lt $deadline ]; do
        if grep -q "Ready to serve requests." "$d/logs/cache.log" 2>/dev/null; then
            STATUS[velko2]=ok; return
        fi
        kill -0 "${PID[velko2]}" 2>/dev/null || break
        sleep 0.1
    done
    STATUS[velko2]="did not start: $(tail -n 2 "$d/logs/cache.log" "$d/stderr" 2>/dev/null | tr '\n' ' ' | cut -c1-120)"
}

start_nginx() {
    local d=$WORK/nginx port
    command -v nginx >/dev/null || { STATUS[nginx]="not installed"; return; }
    rm -rf "$d"; mkdir -p "$d"/logs "$d"/tmp "$d"/cache
    port=$(free_port)
    PORT[nginx]=$port
    cat >"$d/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $d/nginx.pid;
error_log $d/logs/error.log warn;
events { worker_connections 4096; }
http {
    # nginx's default, as VELKO2's: a line per request, written at once
    access_log $d/logs/access.log;
    client_body_temp_path $d/tmp;
    proxy_temp_path $d/tmp;
    fastcgi_temp_path $d/tmp;
    uwsgi_temp_path $d/tmp;
    scgi_temp_path $d/tmp;
    sendfile on;
    keepalive_requests 10000000;
    proxy_cache_path $d/cache levels=1:2 keys_zone=bench:64m max_size=4g inactive=1h use_temp_path=off;
    upstream origin { server 127.0.0.1:${PORT[origin]}; keepalive 64; }
    server {
        listen 127.0.0.1:$port backlog=4096;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_cache bench;
        }
    }
}
EOF
    $1 nginx -p "$d" -c "$d/nginx.conf" 2>"$d/stderr" &
    PID[nginx]=$!
    if wait_port "$port" 10 "${PID[nginx]}"; then STATUS[nginx]=ok
    else STATUS[nginx]="did not start: $(head -c 120 "$d/stderr")"; fi
}

start_varnish() {
    local d=$WORK/varnish port
    command -v varnishd >/dev/null || { STATUS[varnish]="not installed"; return; }
    local storage=malloc,2G
    rm -rf "$d"; mkdir -p "$d"
    [ "$DISK" = 1 ] && storage=file,$d/storage.bin,2G
    port=$(free_port)
    PORT[varnish]=$port
    $1 varnishd -F -j none -n "$d/work" -a "127.0.0.1:$port" -b "127.0.0.1:${PORT[origin]}" \
        -T none -s "$storage" -p thread_pools=1 >"$d/stdout" 2>"$d/stderr" &
    PID[varnish]=$!
    if wait_port "$port" 20 "${PID[varnish]}"; then STATUS[varnish]=ok
    else STATUS[varnish]="did not start: $(tail -n 3 "$d/stderr" | tr '\n' ' ' | cut -c1-120)"; fi
}

start_ats() {
    local d=$WORK/ats port
    command -v traffic_server >/dev/null || { STATUS[ats]="not installed"; return; }
    [ -d /etc/trafficserver ] || { STATUS[ats]="no configuration in /etc/trafficserver"; return; }
    rm -rf "$d"; mkdir -p "$d"/etc "$d"/run "$d"/log "$d"/cache
    cp -r /etc/trafficserver/. "$d/etc/"
    port=$(free_port)
    PORT[ats]=$port
    cat >"$d/runroot.yaml" <<EOF
prefix: /usr
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: $d/etc
datadir: $d/cache
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: $d/run
runtimedir: $d/run
logdir: $d/log
cachedir: $d/cache
EOF
    echo "$d/cache 1G" >"$d/etc/storage.config"
    : >"$d/etc/remap.config"
    sed -i -e '/proxy.config.http.server_ports/d' -e '/proxy.config.exec_thread/d' \
           -e '/proxy.config.url_remap.remap_required/d' -e '/proxy.config.admin.user_id/d' \
           -e '/proxy.config.reverse_proxy.enabled/d' -e '/proxy.config.log.logging_enabled/d' \
           -e '/proxy.config.cache.ram_cache.size/d' "$d/etc/records.config"
    cat >>"$d/etc/records.config" <<EOF
CONFIG proxy.config.http.server_ports STRING $port
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT 1
CONFIG proxy.config.exec_thread.affinity INT 0
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.admin.user_id STRING #-1
CONFIG proxy.config.log.logging_enabled INT 0
CONFIG proxy.config.http.keep_alive_enabled_out INT 1
CONFIG proxy.config.cache.ram_cache.size INT $([ "$DISK" = 1 ] && echo 0 || echo -1)
EOF
    $1 traffic_server --run-root="$d/runroot.yaml" >"$d/stdout" 2>"$d/stderr" &
    PID[ats]=$!
    if wait_port "$port" 30 "${PID[ats]}"; then STATUS[ats]=ok
    else STATUS[ats]="did not start: $(tail -n 3 "$d/stderr" | tr '\n' ' ' | cut -c1-120)"; fi
}

start_tinyproxy() {
    local d=$WORK/tinyproxy port
    command -v tinyproxy >/dev/null || { STATUS[tinyproxy]="not installed"; return; }
    rm -rf "$d"; mkdir -p "$d"; chmod 777 "$d"
    port=$(free_port)
    PORT[tinyproxy]=$port
    cat >"$d/tinyproxy.conf" <<EOF
Port $port
Listen 127.0.0.1
Timeout 60
LogFile "$d/tinyproxy.log"
LogLevel Critical
PidFile "$d/tinyproxy.pid"
MaxClients 256
Allow 127.0.0.1
ViaProxyName "tinyproxy"
EOF
    [ "$(id -u)" -eq 0 ] && printf 'User nobody\nGroup nogroup\n' >>"$d/tinyproxy.conf"
    $1 tinyproxy -d -c "$d/tinyproxy.conf" >"$d/stdout" 2>"$d/stderr" &
    PID[tinyproxy]=$!
    if wait_port "$port" 10 "${PID[tinyproxy]}"; then STATUS[tinyproxy]=ok
    else STATUS[tinyproxy]="did not start: $(tail -n 3 "$d/stderr" | tr '\n' ' ' | cut -c1-120)"; fi
}

stop_target() {
    stop_pid "${PID[$1]:-}"
    wait "${PID[$1]:-0}" 2>/dev/null
    unset "PID[$1]"
}

# The URL a target is asked for, and the wrk script that asks for it.
target_url() {  # name path
    if [ "${MODE[$1]}" = forward ]; then echo "$ORIGIN$2"; else echo "$2"; fi
}

write_lua() {  # file request-target [objects: cycle over target?d=1..objects]
    cat >"$1" <<EOF
wrk.path = "$2"
wrk.headers["Connection"] = "keep-alive"
wrk.headers["Proxy-Connection"] = "keep-alive"
EOF
    [ -n "${3:-}" ] && cat >>"$1" <<EOF
local n = 0
request = function()
    n = n % $3 + 1
    return wrk.format(nil, "$2?d=" .. n)
end
EOF
}

# Disk rows cycle over several objects of a size, so that no target can
# answer them all from the copy it read last (Traffic Server keeps one).
declare -A DISK_OBJECTS=([100k]=64 [10m]=8)

fetch() {  # name path: one request through the target, body dropped
    if [ "${MODE[$1]}" = forward ]; then
        curl -s -o /dev/null --max-time 20 -x "127.0.0.1:${PORT[$1]}" "$ORIGIN$2"
    else
        curl -s -o /dev/null --max-time 20 "http://127.0.0.1:${PORT[$1]}$2"
    fi
}

# wrk's latency figures come in us, ms or s; the table shows ms.
to_ms() {
    awk -v v="$1" 'BEGIN {
        n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
        if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
        printf "%.2f", n }'
}

# One load against one target; appends a row to RESULTS. Kinds: hit (from
# memory where the target keeps one), disk (the target started in its disk
# configuration) and miss.
load() {  # phase name size kind
    local phase=$1 name=$2 size=$3 kind=$4 path lua out before after rps p50 p99 errs closes served note=""
    local use0 use1 cpu=- logged=0 i
    local dur=$DUR
    # 50 transfers of 10 MB take a while even on loopback: longer runs, so
    # that enough of them end inside the run.
    [ "$size" = 10m ] && dur=$((DUR * 3))
    path=/$size.bin
    [ "$kind" = miss ] && path=/nc/$size.bin
    lua=$WORK/$name-$size-$kind.lua
    # Two priming fetches: the first fills the cache, the second finds it.
    if [ "$kind" = disk ]; then
        write_lua "$lua" "$(target_url "$name" "$path")" "${DISK_OBJECTS[$size]}"
        for _ in 1 2; do
            for i in $(seq "${DISK_OBJECTS[$size]}"); do fetch "$name" "$path?d=$i"; done
        done
    else
        write_lua "$lua" "$(target_url "$name" "$path")"
        [ "$kind" = hit ] && for _ in 1 2; do fetch "$name" "$path"; done
    fi
    [ "$name" = velko2 ] && logged=$(velko2_log_lines)
    before=$(origin_requests)
    use0=$(tree_usage "${PID[$name]}")
    out=$(timeout $((dur + 30)) taskset -c "$WRK_CPUS" wrk -t "$WRK_THREADS" -c "$CONNS" -d "${dur}s" \
          --timeout 10s --latency -s "$lua" "http://127.0.0.1:${PORT[$name]}" 2>&1)
    use1=$(tree_usage "${PID[$name]}")
    after=$(origin_requests)
    rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
    p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    served=$(awk '/requests in/ {print $1}' <<<"$out")
    # Read errors are mostly connections the target closed after a reply
    # (tinyproxy does so always); wrk reconnects, so they are counted apart.
    errs=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $8 + $10} END {print n + 0}' <<<"$out")
    closes=$(awk '/Socket errors/ {gsub(/,/, ""); print $6 + 0}' <<<"$out")
    if [ -z "$rps" ]; then
        note="wrk failed: $(tail -n 1 <<<"$out" | cut -c1-60)"; rps=0; p50=-; p99=-
    else
        p50=$(to_ms "$p50"); p99=$(to_ms "$p99")
        if [ "${served:-0}" -gt 0 ]; then
            cpu=$(awk -v a="${use0% *}" -v b="${use1% *}" -v hz="$CLK_TCK" -v n="$served" \
                  'BEGIN {printf "%.1f", (b - a) * 1e6 / hz / n}')
        fi
        # A hit run that reached the origin for most requests was no hit run.
        local upstream=$((after - before - 1))
        if [ "$kind" != miss ] && [ "$name" != tinyproxy ] && [ "${served:-0}" -gt 0 ] \
           && [ $((upstream * 10)) -gt "$served" ]; then
            note="$upstream of $served went to the origin"
            [ "$name" = velko2 ] && note="$note (no refresh rules yet: every hit is revalidated)"
        fi
        if [ "$kind" = miss ] && [ "${served:-0}" -gt 0 ] && [ $((upstream * 2)) -lt "$served" ]; then
            note="served from cache ($upstream of $served reached the origin)"
        fi
        [ "$errs" -gt 0 ] && note="${note:+$note; }$errs errors"
        [ "${closes:-0}" -gt 0 ] && note="${note:+$note; }$closes closed by the target"
        if [ "$kind" = disk ] && [ "${served:-0}" -gt 0 ]; then
            local read
            read=$(awk -v a="${use0#* }" -v b="${use1#* }" -v n="$served" 'BEGIN {printf "%.0f", (b - a) / n}')
            # Read and sendfile calls count, a mapped file does not: a hit
            # that read its file shows the body's size or more.
            note="${note:+$note; }$((read / 1024)) KB read per request"
            local folio=""
            [ -d "$WORK/$name/cache" ] && folio=$(cache_folio_kb "$WORK/$name/cache" "$size")
            [ -n "$folio" ] && note="$note, cache files in page-cache folios of $folio KB on average"
        fi
        if [ "$name" = velko2 ] && [ "$kind" != miss ]; then
            local tags
            tags=$(velko2_hit_tags "$logged" "$path" "$kind" "$served")
            [ -n "$tags" ] && note="${note:+$note; }$tags"
        fi
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$phase" "$size" "$kind" "$name" "$rps" "$p50" "$p99" "$cpu" "$note" >>"$RESULTS"
    say "$phase $size $kind $name: $rps req/s, p50 $p50 ms, p99 $p99 ms, $cpu us CPU/req ${note:+($note)}"
}

# VELKO2's access log tells memory hits (TCP_MEM_HIT) from hits read from
# their swap files (TCP_HIT). The log may hold its lines back a while: it is
# read once it has a line for every request served, or after 10 seconds.
velko2_log_lines() {
    wc -l <"$WORK/velko2/logs/access.log" 2>/dev/null || echo 0
}
velko2_hit_tags() {  # lines-before path kind served -> a note when the hits were not of the kind
    local log=$WORK/velko2/logs/access.log want=TCP_MEM_HIT
    [ "$3" = disk ] && want=TCP_HIT
    for _ in $(seq 50); do
        [ "$(velko2_log_lines)" -ge $(($1 + $4)) ] && break
        sleep 0.2
    done
    tail -n +$(($1 + 1)) "$log" | awk -v path="$2" -v want="$want" '
        index($7, path) { n++; tag = $4; sub(/\/.*/, "", tag); if (tag == want) w++; else other[tag]++ }
        END {
            if (n == 0) { print "no access-log lines for these requests"; exit }
            if (w * 100 >= n * 99) exit
            s = ""
            for (t in other) s = s (s == "" ? "" : ", ") other[t] " " t
            printf "only %d of %d logged %s (%s)\n", w, n, want, s
        }'
}

# --- profiling ---------------------------------------------------------------
profile_pass() {
    local kind tool=callgrind out path lua event=cpu-clock
    # perf samples real time (the cpu-clock event works without hardware
    # counters); callgrind counts each "rep stos" step as an instruction, so
    # it overstates memset and memcpy.
    if perf record -e cpu-clock -o /dev/null true >/dev/null 2>&1; then
        tool=perf
        perf stat -e instructions true 2>&1 | grep -q 'not supported' || event=cycles
    fi
    [ $tool = callgrind ] && ! command -v valgrind >/dev/null && { say "neither perf counters nor valgrind here"; return 1; }
    say "profiling with $tool"; [ $tool = perf ] && say "perf event: $event"
    local size=${BENCH_PROFILE_SIZE:-1k}
    for kind in hit miss; do
        out=$WORK/profile-$size-$kind
        path=/$size.bin
        [ "$kind" = miss ] && path=/nc/$size.bin
        lua=$WORK/profile-$kind.lua
        write_lua "$lua" "$ORIGIN$path"
        if [ $tool = callgrind ]; then
            start_velko2 "valgrind --tool=callgrind --callgrind-out-file=$out.cg"
        else
            start_velko2 ""
        fi
        [ "${STATUS[velko2]}" = ok ] || { say "velko2 ${STATUS[velko2]}"; return 1; }
        fetch velko2 "$path"
        if [ $tool = perf ]; then
            perf record -e "$event" -g -o "$out.perf" -p "${PID[velko2]}" -- sleep "$DUR" >/dev/null 2>&1 &
            PID[perf]=$!
        fi
        timeout $((DUR + 30)) wrk -t 2 -c 8 -d "${DUR}s" --timeout 10s -s "$lua" \
            "http://127.0.0.1:${PORT[velko2]}" | grep -E 'requests in|Requests/sec' >&2
        [ $tool = perf ] && wait "${PID[perf]}"
        # callgrind writes its counts when the proxy ends.
        stop_pid "${PID[velko2]}" 600
        wait "${PID[velko2]}" 2>/dev/null
        unset "PID[velko2]"
        # BENCH_PROFILE_OUT keeps the raw profiles for a closer look.
        [ -n "${BENCH_PROFILE_OUT:-}" ] && cp "$out".* "$BENCH_PROFILE_OUT"/ 2>/dev/null
        echo "== $size $kind path: busiest functions by own cost =="
        if [ $tool = perf ]; then
            perf report -i "$out.perf" --no-children --stdio -g none 2>/dev/null | grep '%' | head -n 30
        else
            callgrind_annotate "$out.cg" 2>/dev/null | sed -n '/^-* *$/,$p' | grep -v '^--' | head -n 40
        fi
    done
}
if [ "${BENCH_PROFILE:-0}" = 1 ]; then
    profile_pass
    exit
fi

# One session: the target started (in its disk configuration for the
# disk kind), then a load per size and kind.
session() {  # phase launcher name sizes kinds
    local phase=$1 name=$3 size kind
    local what=$name
    if [ "$DISK" = 1 ]; then
        what="$name (disk configuration)"
        printf '%s\t%s\n' "$name" "${DISK_NOTE[$name]}" >>"$GOALS.disk"
    fi
    say "$phase: starting $what"
    "start_$name" "$2"
    if [ "${STATUS[$name]}" != ok ]; then
        say "$name: ${STATUS[$name]}"
        for size in $4; do for kind in $5; do
            printf '%s\t%s\t%s\t%s\t0\t-\t-\t-\t%s\n' "$phase" "$size" "$kind" "$name" "${STATUS[$name]}" >>"$RESULTS"
        done; done
    else
        for size in $4; do
            for kind in $5; do load "$phase" "$name" "$size" "$kind"; done
        done
    fi
    stop_target "$name"
}

# Disk hits are measured where a memory cache could otherwise hold the object.
DISK_SIZES=$(tr ' ' '\n' <<<"$SIZES" | grep -xE '100k|10m' | tr '\n' ' ')
for round in $(seq "$ROUNDS"); do
[ "$ROUNDS" -gt 1 ] && say "round $round of $ROUNDS"
for phase in $PHASES; do
    launcher=""
    [ "$phase" = pinned ] && launcher="taskset -c $TARGET_CPU"
    for name in $TARGETS; do
        DISK=0 session "$phase" "$launcher" "$name" "$SIZES" "hit miss"
        if [ -n "${DISK_NOTE[$name]:-}" ] && [ -n "$DISK_SIZES" ]; then
            DISK=1 session "$phase" "$launcher" "$name" "$DISK_SIZES" disk
        fi
    done
done
done

# --- memory per cached object ---------------------------------------------
memory_test() {
    grep -qw velko2 <<<"$TARGETS" || return
    VELKO_CACHE_MEM="1024 MB" start_velko2 ""
    if [ "${STATUS[velko2]}" != ok ]; then
        echo "memory test: VELKO2 ${STATUS[velko2]}" >>"$NOTES"; return
    fi
    local pid=${PID[velko2]} base peak lua=$WORK/fill.lua served
    base=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    # Distinct URLs /m/1 .. /m/N, one thread so the counter is unique.
    cat >"$lua" <<EOF
local n, done = 0, 0
request = function()
    n = n + 1
    return wrk.format("GET", "$ORIGIN/m/" .. n, {["Proxy-Connection"] = "keep-alive"})
end
response = function()
    done = done + 1
    if done >= $OBJECTS then wrk.thread:stop() end
end
EOF
    # wrk keeps its clock running after the last request: the count of
    # access-log lines tells when the objects are in, and wrk is ended then.
    taskset -c "$WRK_CPUS" wrk -t 1 -c 8 -d 300s --timeout 10s -s "$lua" \
        "http://127.0.0.1:${PORT[velko2]}" >/dev/null 2>&1 &
    PID[fill]=$!
    local deadline=$((SECONDS + 300)) log=$WORK/velko2/logs/access.log
    served=0
    while [ $SECONDS -lt $deadline ] && kill -0 "${PID[fill]}" 2>/dev/null; do
        served=$(wc -l <"$log" 2>/dev/null || echo 0)
        [ "$served" -ge "$OBJECTS" ] && break
        sleep 0.5
    done
    stop_target fill
    served=$(grep -c 'TCP_MISS/200' "$log" 2>/dev/null || echo 0)
    sleep 1
    peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
    awk -v b="$base" -v p="$peak" -v n="${served:-0}" -v want="$OBJECTS" -v goals="$GOALS" 'BEGIN {
        if (n < want) printf "memory test: only %d of %d objects were fetched\n", n, want
        per = (p - b) * 1024 / (n > 0 ? n : 1)
        printf "VELKO2 peak resident memory after caching %d 1 KB objects: %.1f MB (%.1f MB at start)\n", n, p / 1024, b / 1024
        printf "per object: %.0f bytes, %.0f bytes beyond the 1024-byte body\n", per, per - 1024
        if (n > 0) printf "memory\t%.0f\nobjects\t%d\n", per - 1024, n >>goals }' >>"$NOTES"
    # Every object also went to a swap file: a count far below the objects
    # means the disk side of the test did not happen.
    local files
    files=$(find "$WORK/velko2/cache" -type f -name '[0-9A-F]*' 2>/dev/null | wc -l)
    echo "swap files written: $files" >>"$NOTES"
    stop_target velko2
}
memory_test

# --- idle CPU ----------------------------------------------------------------
# A proxy with nothing to do should not use the processor: its CPU time over
# BENCH_IDLE seconds (by pidstat too when it is installed), its wake-ups
# (voluntary context switches of all its threads), and, when it used any,
# the events it had queued.
wakeups() {  # pid
    cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches:/ {n += $2} END {print n + 0}'
}
idle_test() {
    local secs=${BENCH_IDLE:-30} pid use0 use1 w0 w1 pidstat_cpu="" pct events
    grep -qw velko2 <<<"$TARGETS" && [ "$secs" -gt 0 ] || return
    DISK=0 start_velko2 ""
    if [ "${STATUS[velko2]}" != ok ]; then
        echo "idle test: VELKO2 ${STATUS[velko2]}" >>"$NOTES"; return
    fi
    pid=${PID[velko2]}
    say "idle: VELKO2 sits idle for $secs s"
    sleep 2  # the start-up work (reading the cache directory) ends first
    use0=$(tree_usage "$pid"); w0=$(wakeups "$pid")
    if command -v pidstat >/dev/null; then
        # The %CPU column of pidstat's average line.
        pidstat_cpu=$(pidstat -p "$pid" "$secs" 1 2>/dev/null | awk '
            /%CPU/ && !c { for (i = 1; i <= NF; i++) if ($i == "%CPU") c = i }
            /^Average:/ && c && $c ~ /^[0-9.]+$/ { print $c }')
    else
        sleep "$secs"
    fi
    use1=$(tree_usage "$pid"); w1=$(wakeups "$pid")
    pct=$(awk -v a="${use0% *}" -v b="${use1% *}" -v hz="$CLK_TCK" -v s="$secs" \
          'BEGIN {printf "%.2f", (b - a) * 100 / hz / s}')
    {
        printf 'idle CPU over %s s: %s %%' "$secs" "$pct"
        [ -n "$pidstat_cpu" ] && printf ' (pidstat: %s %%)' "$pidstat_cpu"
        printf '; %s wake-ups\n' "$((w1 - w0))"
        if [ "$pct" != 0.00 ] || [ "${pidstat_cpu:-0.00}" != 0.00 ]; then
            events=$(curl -s --max-time 5 --request-target cache_object://localhost/events \
                     "http://127.0.0.1:${PORT[velko2]}/" | awk -F'\t' '$2 ~ / seconds$/ {
                         sub(/ seconds$/, "", $2); printf "%s%s (next in %.1f s)", s, $1, $2; s = ", " }')
            echo "events queued: ${events:-none listed}"
        fi
    } >>"$NOTES"
    printf 'idle\t%s\n' "${pidstat_cpu:-$pct}" >>"$GOALS"
    stop_target velko2
}
idle_test
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

# --- the table -------------------------------------------------------------
python3 - "$RESULTS" "$NOTES" "$GOALS" "$TARGETS" "$DUR" "$CONNS" "$TARGET_CPU" "$ROUNDS" \
        "$LOAD_START" "$LOAD_END" "$SIZES" "${DISK_OBJECTS[100k]}" "${DISK_OBJECTS[10m]}" <<'EOF'
import statistics, sys
(results, notes, goals, targets, dur, conns, cpu, rounds, load0, load1, sizes,
 disk_100k, disk_10m) = sys.argv[1:]
targets = targets.split()
label = {"velko2": "VELKO2", "nginx": "nginx proxy_cache", "varnish": "Varnish",
         "ats": "Traffic Server", "tinyproxy": "tinyproxy (no cache)"}
rows = [line.rstrip("\n").split("\t") for line in open(results) if line.strip()]
# With several rounds, each figure is the round of median requests per
# second; CPU per request is the median of its own rounds.
runs = {}
for phase, size, kind, name, rps, p50, p99, cpu_us, note in rows:
    runs.setdefault((phase, size, kind, name), []).append((int(rps), p50, p99, cpu_us, note))
by, cpu_of = {}, {}
for k, v in runs.items():
    by[k] = sorted(v, key=lambda r: r[0])[(len(v) - 1) // 2]
    c = [float(r[3]) for r in v if r[3] != "-" and r[0] > 0]
    cpu_of[k] = statistics.median(c) if c else None
print(f"load average (1, 5, 15 min) at the start: {load0}; at the end: {load1}")
# A core's worth of other work before the run makes every figure suspect.
if float(load0.split()[0]) >= 1.0:
    print("the machine was not idle at the start: compare CPU us/req rather than req/s")
if rows:
    print(f"wrk, {conns} connections, {dur} s per load ({int(dur) * 3} s for 10 MB); "
          f"pinned = each target on core {cpu}; latencies in ms"
          + (f"; median of {rounds} rounds" if int(rounds) > 1 else ""))
    print("CPU us/req: CPU time of the target's processes and threads over the requests served"
          + ("; the median of its own rounds" if int(rounds) > 1 else ""))
    print(f"{'run':9} {'size':5} {'kind':5} {'target':21} {'req/s':>9} {'p50 ms':>9} {'p99 ms':>9} "
          f"{'CPU us/req':>10} {'VELKO2/x':>9}  note")
# Rows in a fixed order: phase as run, size as given, then hit, disk, miss.
phases = list(dict.fromkeys(r[0] for r in rows))
kinds = ["hit", "disk", "miss"]
for phase in phases:
    for size in sizes.split():
        for kind in kinds:
            v = by.get((phase, size, kind, "velko2"))
            for name in targets:
                r = by.get((phase, size, kind, name))
                if r is None:
                    continue
                rps, p50, p99, _, note = r
                c = cpu_of[(phase, size, kind, name)]
                ratio = "-"
                if name != "velko2" and v and v[0] > 0 and rps > 0:
                    ratio = f"{v[0] / rps:.2f}x"
                shown = str(rps) if rps > 0 else "-"
                cs = f"{c:.1f}" if c is not None else "-"
                print(f"{phase:9} {size:5} {kind:5} {label[name]:21} {shown:>9} {p50:>9} {p99:>9} "
                      f"{cs:>10} {ratio:>9}  {note}")
print()
if any(r[2] == "disk" for r in rows):
    print("disk rows: each target restarted with a memory cache that cannot hold the objects; "
          f"the load cycles over {disk_100k} objects of 100 KB or {disk_10m} of 10 MB, each fetched twice first:")
    disk_notes = dict(line.split("\t", 1) for line in open(goals + ".disk").read().splitlines())
    for name in targets:
        if name in disk_notes:
            print(f"  {label[name]}: {disk_notes[name]}")
    print()
sys.stdout.write(open(notes).read())

# The goals: VELKO2's median requests per second over the peer's on the
# pinned rows, 1.0x or more to meet them.
measured = dict(line.rstrip("\n").split("\t") for line in open(goals) if "\t" in line)
print()
print("goals (pinned rows, medians of the rounds; VELKO2 over the peer, met at 1.00x or more):")
def ratio_goal(title, size, kind, peers):
    v = by.get(("pinned", size, kind, "velko2"))
    for peer in peers:
        r = by.get(("pinned", size, kind, peer))
        if not v or not r or v[0] == 0 or r[0] == 0:
            print(f"- {title} vs {label[peer]}: not measured")
            continue
        x = v[0] / r[0]
        cv, cp = cpu_of[("pinned", size, kind, "velko2")], cpu_of[("pinned", size, kind, peer)]
        cpu_txt = f"; CPU {cv:.1f} vs {cp:.1f} us/req" if cv is not None and cp is not None else ""
        print(f"- {title} vs {label[peer]}: {x:.2f}x, {'met' if x >= 1.0 else 'not met'}"
              f" ({v[0]} vs {r[0]} req/s{cpu_txt})")
# The best peer on the 1 KB hit row: the caching one with the most requests.
best = max((n for n in targets if n not in ("velko2", "tinyproxy") and by.get(("pinned", "1k", "hit", n), (0,))[0] > 0),
           key=lambda n: by[("pinned", "1k", "hit", n)][0], default=None)
if best:
    ratio_goal("1 KB memory hits", "1k", "hit", [best])
else:
    print("- 1 KB memory hits vs the best peer: not measured")
ratio_goal("100 KB memory hits", "100k", "hit", ["nginx"])
ratio_goal("10 MB memory hits", "10m", "hit", ["nginx"])
ratio_goal("100 KB disk hits", "100k", "disk", ["nginx", "ats"])
ratio_goal("10 MB disk hits", "10m", "disk", ["nginx", "ats"])
ratio_goal("1 KB misses", "1k", "miss", ["nginx"])
ratio_goal("100 KB misses", "100k", "miss", ["nginx"])
if "memory" in measured:
    m = float(measured["memory"])
    # Pools and tables grow in large steps: a small fill overstates the figure.
    few = int(measured["objects"]) < 100000
    print(f"- memory per cached 1 KB object <= 4096 bytes beyond the body: {m:.0f}, "
          f"{'met' if m <= 4096 else 'not met'}"
          + (f" (over only {measured['objects']} objects; judge it on 100000)" if few else ""))
else:
    print("- memory per cached 1 KB object: not measured")
if "idle" in measured:
    i = float(measured["idle"])
    # One clock tick in 30 s is 0.03 %: 0.0 % at one decimal counts as none.
    print(f"- idle CPU 0 %: {i:.2f} % ({i:.1f} % at one decimal), {'met' if i < 0.05 else 'not met'}")
else:
    print("- idle CPU: not measured")
EOF
