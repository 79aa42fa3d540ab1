#!/usr/bin/env bash
# Installs, as root with apt-get, the Debian packages the build and the tests
# need and that are not installed yet. Usage: scripts/deps.sh build|test|bench
set -euo pipefail

build_pkgs=(g++ cmake ninja-build pkg-config libssl-dev libcrypt-dev)
test_pkgs=(libgtest-dev libgmock-dev python3-pytest curl wget netcat-openbsd nginx
           clang libclang-rt-14-dev dnsmasq tshark socat openssl oidentd vsftpd
           python3-pyftpdlib gophernicus wrk rsyslog iproute2)
bench_pkgs=(wrk apache2-utils nginx varnish trafficserver tinyproxy linux-perf valgrind sysstat)

want=("${build_pkgs[@]}")
case "${1:-build}" in
  build) ;;
  test) want+=("${test_pkgs[@]}") ;;
  bench) want+=("${test_pkgs[@]}" "${bench_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Servers installed for tests must not keep running as system services.
for svc in nginx dnsmasq oidentd.socket oidentd gophernicus.socket vsftpd rsyslog varnish trafficserver tinyproxy; do
  if command -v systemctl >/dev/null 2>&1; then systemctl stop "$svc" 2>/dev/null || true; fi
  if [ -x "/etc/init.d/$svc" ]; then "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
done
