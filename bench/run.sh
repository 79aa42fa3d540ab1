#!/usr/bin/env bash
# Compares VELKO2 with the proxies users would pick instead, on 127.0.0.1:
# nginx proxy_cache (one worker), Varnish (accelerator), Apache Traffic
# Server (forward proxy, one exec thread) and tinyproxy (forward, no cache),
# all behind one nginx origin. For 1 KB, 100 KB and 10 MB objects it drives
# cache hits and misses with the same wrk load, first with every target
# pinned to one core, then unpinned, and prints one table. Last it fills
# VELKO2 with 100,000 1 KB objects and reports its peak resident memory.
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
#        origin base+2..4, wrk base+5..8).
#        BENCH_PROFILE=1 profiles VELKO2 alone on 1 KB hits and on 1 KB
#        misses instead (perf when its hardware counters work here, else
#        valgrind --tool=callgrind) and prints the busiest functions;
#        BENCH_PROFILE_SIZE=100k (or 10m) profiles that size instead;
#        BENCH_PROFILE_OUT=<folder> keeps the raw profiles there.
# Everything it writes goes to one temporary folder (removed at exit) and
# to out/release; every process it starts is stopped at exit.
set -uo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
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
: >"$RESULTS"
: >"$NOTES"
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

# --- cores ---------------------------------------------------------------
NCPU=$(nproc)
# BENCH_CPU_BASE moves the whole layout (target, origin, wrk: 8 cores) up,
# so that two runs on a large machine do not share cores (0 and 8 on 15).
CB=${BENCH_CPU_BASE:-0}
if [ "$NCPU" -ge $((CB + 7)) ]; then
    TARGET_CPU=$((CB + 1))
    ORIGIN_CPUS=$((CB + 2))-$((CB + 4))
    WRK_CPUS=$((CB + 5))-$((NCPU > CB + 8 ? CB + 8 : NCPU - 1))
    WRK_THREADS=4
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
ninja -C "$REL" velko2 >/dev/null || { say "the release build failed"; exit 1; }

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
declare -A MODE=([velko2]=forward [nginx]=accel [varnish]=accel [ats]=forward [tinyproxy]=forward)
declare -A LABEL=([velko2]="VELKO2" [nginx]="nginx proxy_cache" [varnish]="Varnish" \
                  [ats]="Traffic Server" [tinyproxy]="tinyproxy (no cache)")

start_velko2() {
    local d=$WORK/velko2 port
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
cache_mem ${VELKO_CACHE_MEM:-1024 MB}
maximum_object_size 16 MB
maximum_object_size_in_memory ${VELKO_MEM_OBJECT_MAX:-16 MB}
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
    rm -rf "$d"; mkdir -p "$d"
    port=$(free_port)
    PORT[varnish]=$port
    $1 varnishd -F -j none -n "$d/work" -a "127.0.0.1:$port" -b "127.0.0.1:${PORT[origin]}" \
        -T none -s malloc,2G -p thread_pools=1 >"$d/stdout" 2>"$d/stderr" &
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
           "$d/etc/records.config"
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

write_lua() {  # file request-target
    cat >"$1" <<EOF
wrk.path = "$2"
wrk.headers["Connection"] = "keep-alive"
wrk.headers["Proxy-Connection"] = "keep-alive"
EOF
}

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

# One load against one target; appends a row to RESULTS.
load() {  # phase name size kind
    local phase=$1 name=$2 size=$3 kind=$4 path lua out before after rps p50 p99 errs closes served note=""
    local dur=$DUR
    # 50 transfers of 10 MB take a while even on loopback: longer runs, so
    # that enough of them end inside the run.
    [ "$size" = 10m ] && dur=$((DUR * 3))
    path=/$size.bin
    [ "$kind" = miss ] && path=/nc/$size.bin
    lua=$WORK/$name-$size-$kind.lua
    write_lua "$lua" "$(target_url "$name" "$path")"
    if [ "$kind" = hit ]; then
        # Two priming fetches: the first fills the cache, the second finds it.
        for _ in 1 2; do fetch "$name" "$path"; done
    fi
    before=$(origin_requests)
    out=$(timeout $((dur + 30)) taskset -c "$WRK_CPUS" wrk -t "$WRK_THREADS" -c "$CONNS" -d "${dur}s" \
          --timeout 10s --latency -s "$lua" "http://127.0.0.1:${PORT[$name]}" 2>&1)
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
        # A hit run that reached the origin for most requests was no hit run.
        local upstream=$((after - before - 1))
        if [ "$kind" = hit ] && [ "$name" != tinyproxy ] && [ "${served:-0}" -gt 0 ] \
           && [ $((upstream * 10)) -gt "$served" ]; then
            note="$upstream of $served went to the origin"
            [ "$name" = velko2 ] && note="$note (no refresh rules yet: every hit is revalidated)"
        fi
        if [ "$kind" = miss ] && [ "${served:-0}" -gt 0 ] && [ $((upstream * 2)) -lt "$served" ]; then
            note="served from cache ($upstream of $served reached the origin)"
        fi
        [ "$errs" -gt 0 ] && note="${note:+$note; }$errs errors"
        [ "${closes:-0}" -gt 0 ] && note="${note:+$note; }$closes closed by the target"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$phase" "$size" "$kind" "$name" "$rps" "$p50" "$p99" "$note" >>"$RESULTS"
    say "$phase $size $kind $name: $rps req/s, p50 $p50 ms, p99 $p99 ms ${note:+($note)}"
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

for round in $(seq "$ROUNDS"); do
[ "$ROUNDS" -gt 1 ] && say "round $round of $ROUNDS"
for phase in $PHASES; do
    launcher=""
    [ "$phase" = pinned ] && launcher="taskset -c $TARGET_CPU"
    for name in $TARGETS; do
        say "$phase: starting $name"
        "start_$name" "$launcher"
        if [ "${STATUS[$name]}" != ok ]; then
            say "$name: ${STATUS[$name]}"
            for size in $SIZES; do for kind in hit miss; do
                printf '%s\t%s\t%s\t%s\t0\t-\t-\t%s\n' "$phase" "$size" "$kind" "$name" "${STATUS[$name]}" >>"$RESULTS"
            done; done
            stop_target "$name"
            continue
        fi
        for size in $SIZES; do
            for kind in hit miss; do load "$phase" "$name" "$size" "$kind"; done
        done
        stop_target "$name"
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
    awk -v b="$base" -v p="$peak" -v n="${served:-0}" -v want="$OBJECTS" 'BEGIN {
        if (n < want) printf "memory test: only %d of %d objects were fetched\n", n, want
        per = (p - b) * 1024 / (n > 0 ? n : 1)
        printf "VELKO2 peak resident memory after caching %d 1 KB objects: %.1f MB (%.1f MB at start)\n", n, p / 1024, b / 1024
        printf "per object: %.0f bytes, %.0f bytes beyond the 1024-byte body\n", per, per - 1024 }' >>"$NOTES"
    stop_target velko2
}
memory_test

# --- the table -------------------------------------------------------------
python3 - "$RESULTS" "$NOTES" "$TARGETS" "$DUR" "$CONNS" "$TARGET_CPU" "$ROUNDS" <<'EOF'
import sys
results, notes, targets, dur, conns, cpu, rounds = sys.argv[1:]
targets = targets.split()
label = {"velko2": "VELKO2", "nginx": "nginx proxy_cache", "varnish": "Varnish",
         "ats": "Traffic Server", "tinyproxy": "tinyproxy (no cache)"}
rows = [line.rstrip("\n").split("\t") for line in open(results) if line.strip()]
# With several rounds, each figure is the round of median requests per second.
runs = {}
for phase, size, kind, name, rps, p50, p99, note in rows:
    runs.setdefault((phase, size, kind, name), []).append((int(rps), p50, p99, note))
by = {k: sorted(v, key=lambda r: r[0])[(len(v) - 1) // 2] for k, v in runs.items()}
print(f"wrk, {conns} connections, {dur} s per load ({int(dur) * 3} s for 10 MB); "
      f"pinned = each target on core {cpu}; latencies in ms"
      + (f"; median of {rounds} rounds" if int(rounds) > 1 else ""))
print(f"{'run':9} {'size':5} {'kind':5} {'target':21} {'req/s':>9} {'p50 ms':>9} {'p99 ms':>9} {'VELKO2/x':>9}  note")
seen = []
for phase, size, kind, name, *_ in rows:
    if (phase, size, kind) not in seen:
        seen.append((phase, size, kind))
for phase, size, kind in seen:
    v = by.get((phase, size, kind, "velko2"))
    for name in targets:
        r = by.get((phase, size, kind, name))
        if r is None:
            continue
        rps, p50, p99, note = r
        ratio = "-"
        if name != "velko2" and v and v[0] > 0 and rps > 0:
            ratio = f"{v[0] / rps:.2f}x"
        shown = str(rps) if rps > 0 else "-"
        print(f"{phase:9} {size:5} {kind:5} {label[name]:21} {shown:>9} {p50:>9} {p99:>9} {ratio:>9}  {note}")
print()
sys.stdout.write(open(notes).read())
EOF
