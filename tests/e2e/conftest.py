"""Fixtures shared by the end-to-end tests: the built programs and free ports."""
import http.server
import os
import random
import socket
import subprocess
import pathlib
import tempfile
import time

import pytest

BUILD = pathlib.Path(os.environ.get("VELKO_BUILD_DIR", "out/tcpip32")).resolve()
SOURCE = pathlib.Path(os.environ.get("VELKO_SOURCE_DIR", ".")).resolve()
SOCKETS = os.environ.get("VELKO_SOCKETS", "TCPIP32")


@pytest.fixture
def velko2():
    path = BUILD / "velko2"
    assert path.exists(), f"{path} is not built"
    return path


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


_handed_out = set()

# Ports handed out by any test process on this machine in the last minutes.
# A port is checked free and then bound later by the program under test;
# tests running in parallel in other processes must not pick it in between.
_PORT_CLAIMS = pathlib.Path(tempfile.gettempdir()) / "velko-e2e-ports"
_CLAIM_LIFE = 15 * 60


def _claim(port):
    """True when no other test process claimed the port lately; claims it."""
    try:
        _PORT_CLAIMS.mkdir(mode=0o700, exist_ok=True)
    except OSError:
        return True
    mark = _PORT_CLAIMS / str(port)
    try:
        os.close(os.open(mark, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
        return True
    except FileExistsError:
        pass
    except OSError:
        return True
    try:
        if time.time() - mark.stat().st_mtime < _CLAIM_LIFE:
            return False
        # A stale claim: take it over, unless another process just did.
        stale = _PORT_CLAIMS / f"{port}.{os.getpid()}"
        stale.touch()
        os.rename(stale, mark)
        return True
    except OSError:
        return False


def free_port():
    """A loopback port free for TCP and UDP now, chosen at random outside the
    kernel's ephemeral range: a port picked there and released can be taken
    by any outgoing connection of a test running in parallel before the
    program under test binds it."""
    low, high = _ephemeral_range()
    lo, hi = (10000, low - 1) if low - 1 - 10000 > 2000 else (high + 1, 65535)
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randint(lo, hi)
        if port in _handed_out:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                 socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
        except OSError:
            continue
        _handed_out.add(port)
        if not _claim(port):
            continue
        return port
    raise RuntimeError("no free loopback port found")


def serve_http(handler_class, host="127.0.0.1", port=None):
    """A small threaded HTTP origin on a loopback address (127.0.0.x) and a
    free port (or the one given), for tests whose origin must misbehave or
    record what it saw; yields its port."""
    import http.server
    import threading
    server = http.server.ThreadingHTTPServer((host, port or free_port()), handler_class)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()


class OkHandler(http.server.BaseHTTPRequestHandler):
    """Answers every GET with 200 "ok"."""
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def ok_origin():
    """An origin on 127.0.0.1 answering every GET with 200 "ok"; its port."""
    yield from serve_http(OkHandler)


def read_http_reply(f):
    """Reads one reply from a binary file over a connection: (status,
    body), the body by its Content-Length (none without one)."""
    status = int(f.readline().split()[1])
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    return status, f.read(length)


def exchange(port, data, timeout=60, source="127.0.0.1"):
    """Sends raw request bytes to 127.0.0.1:port from the loopback address
    source; returns all it answers until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def run(args, timeout=30, **kw):
    return subprocess.run(args, capture_output=True, timeout=timeout, **kw)


def curl_request(port, url, *args, proxy=True, target=None, timeout=60):
    """One request with curl to the proxy on port, as a proxy request or
    straight to url; target, when given, is the request line's URL (for
    URLs such as cache_object:// that curl cannot take as its own).
    (status, headers with lower-case names, body bytes)"""
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        hdr = pathlib.Path(d) / "h"
        out = pathlib.Path(d) / "b"
        argv = ["curl", "-s", "-S", "--max-time", str(timeout), "-D", str(hdr), "-o", str(out)]
        if proxy:
            argv += ["-x", f"http://127.0.0.1:{port}"]
        if target:
            argv += ["--request-target", target]
        r = subprocess.run(argv + list(args) + [url], capture_output=True, timeout=timeout + 5)
        assert r.returncode == 0, r.stderr.decode()
        lines = hdr.read_bytes().decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, sep, val = line.partition(":")
            if sep:
                headers[k.strip().lower()] = val.strip()
        return status, headers, out.read_bytes() if out.exists() else b""


def manager_page(v, action):
    """The text of the cache-manager page action of proxy v, asked from
    127.0.0.1 (its http_access must let that in)."""
    status, _, body = curl_request(v.http_port, f"http://127.0.0.1:{v.http_port}/", proxy=False,
                                   target=f"cache_object://localhost/{action}")
    assert status == 200, action
    return body.decode("latin-1")


def manager_counters(v):
    """The counters page of proxy v: name -> value text."""
    return dict(line.split(" = ", 1) for line in manager_page(v, "counters").splitlines())


# ---------------------------------------------------------------------------
# A running proxy: VelkoInstance and the make_velko fixture.
#
#   def test_x(make_velko):
#       v = make_velko(settings={"shutdown_lifetime": "2 seconds"})
#       v.start()                   # waits for "Ready to serve requests."
#       v.wait_log("some line")     # bounded
#       v.signal(signal.SIGTERM); rc = v.wait_exit()
#
# Each instance has its own folder (etc/velko.conf, logs/, cache/), its own
# instance number and runtime directory, and a free HTTP port on 127.0.0.1.
# Whatever a test leaves running is killed at the end of the test.

import itertools
import re
import shutil
import signal as _signal
import tempfile
import time

_instance_numbers = itertools.count((os.getpid() * 7) % 90000 + 1000)


class VelkoInstance:
    def __init__(self, binary, root, settings=None, lines=None, runtime=None):
        self.binary = pathlib.Path(binary)
        self.root = pathlib.Path(root)
        self.instance = next(_instance_numbers) % 99999
        # Short and private: pipe sockets live here, and paths of Unix
        # sockets are short. Instances may share one to meet each other.
        self.own_runtime = runtime is None
        if runtime is None:
            runtime = tempfile.mkdtemp(prefix="vk-rt-", dir="/tmp")
            os.chmod(runtime, 0o700)
        self.runtime = pathlib.Path(runtime)
        self.http_port = free_port()
        for sub in ("etc/icons", "etc/errors", "logs", "cache"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        (self.root / "etc" / "mime.conf").touch()
        # The error-page templates the proxy loads at start.
        for page in (SOURCE / "etc" / "errors").glob("ERR_*"):
            shutil.copy(page, self.root / "etc" / "errors" / page.name)
        self.conf = self.root / "etc" / "velko.conf"
        self.cache_dir = self.root / "cache"
        for l1 in range(4):
            for l2 in range(4):
                (self.cache_dir / f"{l1:02X}" / f"{l2:02X}").mkdir(parents=True, exist_ok=True)
        self.cache_log = self.root / "logs" / "cache.log"
        self.pid_file = self.root / "logs" / "velko.pid"
        self.proc = None
        self.stdout_path = self.root / "stdout.txt"
        self.stderr_path = self.root / "stderr.txt"
        self.write_config(settings, lines)

    def base_settings(self):
        return {
            "http_port": f"127.0.0.1:{self.http_port}",
            "icp_port": "0",
            "visible_hostname": "velko-test.example",
            # The start-up DNS test must not need the outside world.
            "dns_testnames": "localhost",
            # Nor the host's resolver files: no query leaves loopback.
            "dns_nameservers": "127.0.0.1",
            "cache_log": str(self.cache_log),
            "pid_filename": str(self.pid_file),
            "shutdown_lifetime": "1 seconds",
            "UseANSI_stdout": "off",
            "UseBeepAtFatalError": "off",
            # A small tree, made below (as -z would) so that every start finds it.
            "cache_dir": f"ufs {self.cache_dir} 100 4 4",
        }

    def write_config(self, settings=None, lines=None):
        """settings: keyword -> value (None drops a base keyword);
        lines: extra raw configuration lines appended as they are."""
        merged = self.base_settings()
        merged.update(settings or {})
        text = "".join(f"{k} {v}\n" for k, v in merged.items() if v is not None)
        text += "".join(line.rstrip("\n") + "\n" for line in (lines or []))
        self.conf.write_text(text)

    def env(self):
        e = dict(os.environ)
        e["VELKO_DIRECTORY"] = str(self.root)
        e["VELKO_RUNTIME_DIR"] = str(self.runtime)
        e.pop("POSIXLY_CORRECT", None)
        # A fatal abort in a test must not leave core files behind.
        e.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        return e

    def argv(self, *args):
        return [str(self.binary), "-n", str(self.instance), *args]

    def start(self, *args, wait_ready=True, timeout=60):
        assert self.proc is None, "already started"
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(self.argv(*args), cwd=self.root, env=self.env(),
                                     stdout=self._out, stderr=self._err,
                                     preexec_fn=_no_core_dumps)
        if wait_ready:
            self.wait_log("Ready to serve requests.", timeout=timeout)
        return self

    def run(self, *args, timeout=30):
        """A second invocation with the same instance number, waited for."""
        return subprocess.run(self.argv(*args), cwd=self.root, env=self.env(),
                              capture_output=True, timeout=timeout,
                              preexec_fn=_no_core_dumps)

    def log_text(self):
        try:
            return self.cache_log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stderr_text(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=60, regex=False):
        """Waits until the cache log holds pattern; returns the log text."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log_text()
            if (re.search(pattern, text) if regex else pattern in text):
                return text
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(
                    f"velko2 ended ({self.proc.returncode}) before {pattern!r}:\n"
                    f"{text}\n--- stderr ---\n{self.stderr_text()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no {pattern!r} within {timeout}s:\n{text}")
            time.sleep(0.05)

    def access_lines(self, count, timeout=30):
        """The access log's lines once it holds count of them (bounded)."""
        path = self.root / "logs" / "access.log"
        deadline = time.monotonic() + timeout
        while True:
            lines = path.read_text().splitlines() if path.exists() else []
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.05)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=60):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"velko2 still running after {timeout}s:\n{self.log_text()}")

    def stop(self):
        """Ends the process however it is (SIGINT, then SIGKILL)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(_signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        for f in ("_out", "_err"):
            if hasattr(self, f):
                getattr(self, f).close()
        if self.own_runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)

    def assert_clean_log(self, allow=()):
        """No assertion, FATAL or lost-event line the test did not expect."""
        for line in self.log_text().splitlines():
            if "assertion failed" in line or "FATAL:" in line or "event not found" in line:
                assert any(a in line for a in allow), f"unexpected: {line}"


def _no_core_dumps():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


@pytest.fixture
def make_velko(velko2):
    made = []
    # Short folders: the TCPIP16 build's path buffers hold 80 bytes.
    top = pathlib.Path(tempfile.mkdtemp(prefix="vk-", dir="/tmp"))

    def make(settings=None, lines=None, name=None, runtime=None):
        root = top / (name or f"v{len(made)}")
        v = VelkoInstance(velko2, root, settings, lines, runtime)
        made.append(v)
        return v

    yield make
    # Instances sharing a runtime directory go before its owner.
    for v in reversed(made):
        v.stop()
    shutil.rmtree(top, ignore_errors=True)


# ---------------------------------------------------------------------------
# A network namespace of its own with only loopback up, for tests that feed
# hostile bytes to peer code or need fixed ports: yields the command prefix
# that runs a program inside it; skipped where it cannot be had.

import uuid


@pytest.fixture
def netns():
    if os.geteuid() != 0:
        pytest.skip("a network namespace of its own needs root")
    name = f"vk-{uuid.uuid4().hex[:10]}"
    r = subprocess.run(["ip", "netns", "add", name], capture_output=True, timeout=30)
    if r.returncode != 0:
        pytest.skip(f"no network namespace: {r.stderr.decode().strip()}")
    try:
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True, timeout=30)
        yield ["ip", "netns", "exec", name]
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)


def inside_netns(v, prefix):
    """Makes a VelkoInstance start inside the namespace of prefix."""
    v.argv = (lambda base: lambda *a: prefix + base(*a))(v.argv)
    return v


# One datagram out and the first one back, by a small program run through
# prefix (so inside a namespace too): it ends as soon as the answer is in,
# so an answer may take as long as a busy machine needs.
_UDP_EXCHANGE = r"""
import socket, sys
port, src, wait = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if src:
    s.bind((src, 0))
s.connect(("127.0.0.1", port))
s.send(sys.stdin.buffer.read())
s.settimeout(wait)
try:
    sys.stdout.buffer.write(s.recv(65536))
except (socket.timeout, ConnectionRefusedError):
    pass
"""


def udp_exchange(prefix, port, data, src="", wait=60):
    """Sends data as one datagram to 127.0.0.1:port (from the address src
    when given); the first datagram that comes back within wait seconds,
    or b"" when none does."""
    import sys
    r = subprocess.run(prefix + [sys.executable, "-c", _UDP_EXCHANGE, str(port), src, str(wait)],
                       input=data, capture_output=True, timeout=wait + 30)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


# ---------------------------------------------------------------------------
# tshark on loopback: capture(prefix, bpf_filter, pcap_path) starts one
# (prefix runs it inside a network namespace) and returns once it captures;
# .decode(...) stops it and reads the packets back. Every capture a test
# started is ended and reaped after the test, however the test ended.

TSHARK = shutil.which("tshark")


class Capture:
    def __init__(self, prefix, bpf, path):
        self.path = path
        self.proc = subprocess.Popen(prefix + [TSHARK, "-q", "-i", "lo", "-f", bpf, "-w", str(path)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait_started(self, timeout=30):
        # "Capturing on" comes before the capture runs; "Capture started" after
        deadline = time.monotonic() + timeout
        line = b""
        while b"Capture started" not in line:
            assert time.monotonic() < deadline and self.proc.poll() is None, "tshark did not start"
            line = self.proc.stderr.readline()

    def stop(self):
        if self.proc.poll() is None:
            end_process(self.proc)
        self.proc.stderr.close()

    def decode(self, display, names, decode_as=()):
        """Stops the capture; the rows of the packets matching display, one
        field per name, numbers as decimal text whatever base tshark prints."""
        time.sleep(0.5)
        self.stop()
        r = subprocess.run([TSHARK, "-r", str(self.path), *sum((["-d", d] for d in decode_as), []),
                            "-Y", display, "-T", "fields", "-E", "separator=|"] + sum((["-e", n] for n in names), []),
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        rows = [line.split("|") for line in r.stdout.splitlines() if line]
        return [[str(int(f, 0)) if f[:2] == "0x" else f for f in row] for row in rows]


@pytest.fixture
def capture():
    if not TSHARK:
        pytest.skip("tshark is needed (scripts/deps.sh test)")
    started = []

    def start(prefix, bpf, path):
        c = Capture(prefix, bpf, path)
        started.append(c)
        c.wait_started()
        return c

    yield start
    for c in started:
        c.stop()


# ---------------------------------------------------------------------------
# nginx as an origin server: make_nginx(extra_locations="") starts one on a
# free loopback port with its own prefix, pid file, logs and temporary
# paths, run as the current user in the foreground, and stops it after the
# test. Its access log lines are
#   "<uri> <status> <connection> <connection_requests> <body file or ->"
# (log_lines), a second log holds what each request came with (seen_lines):
#   '<uri> <client address> "<User-Agent>" "<Referer>" "<X-Velko-Test>"'
# and bodies of POST/PUT requests to /upload are kept in files.

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class NginxOrigin:
    def __init__(self, root, extra_locations="", addr="127.0.0.1", port=None):
        self.root = pathlib.Path(root)
        self.addr = addr
        self.port = port or free_port()
        self.www = self.root / "www"
        for sub in ("www", "logs", "tmp/body", "tmp/proxy", "tmp/fcgi", "tmp/uwsgi", "tmp/scgi"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        self.access_log = self.root / "logs" / "access.log"
        self.conf = self.root / "nginx.conf"
        r = self.root
        self.conf.write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {r}/nginx.pid;
error_log {r}/logs/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format fwd '$request_uri $status $connection $connection_requests $request_body_file';
    access_log {r}/logs/access.log fwd;
    log_format seen '$request_uri $remote_addr "$http_user_agent" "$http_referer" "$http_x_velko_test"';
    access_log {r}/logs/seen.log seen;
    client_body_temp_path {r}/tmp/body;
    proxy_temp_path {r}/tmp/proxy;
    fastcgi_temp_path {r}/tmp/fcgi;
    uwsgi_temp_path {r}/tmp/uwsgi;
    scgi_temp_path {r}/tmp/scgi;
    keepalive_timeout 30;
    server {{
        listen {addr}:{self.port};
        root {self.www};
        location /upload {{
            client_body_in_file_only on;
            client_max_body_size 10m;
            proxy_pass http://127.0.0.1:{self.port}/sink;
        }}
        location /sink {{ return 200 "stored\\n"; }}
        {extra_locations}
    }}
}}
""")
        self.proc = None

    def start(self, timeout=60):
        self._err = open(self.root / "stderr.txt", "wb")
        self.proc = subprocess.Popen([NGINX, "-p", str(self.root), "-c", str(self.conf)],
                                     stdout=subprocess.DEVNULL, stderr=self._err)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("nginx ended: " + (self.root / "stderr.txt").read_text()
                                     + (self.root / "logs" / "error.log").read_text())
            try:
                socket.create_connection((self.addr, self.port), timeout=1).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("nginx did not listen")

    def log_lines(self, count=0, timeout=30, log=None):
        log = log or self.access_log
        deadline = time.monotonic() + timeout
        while True:
            lines = log.read_text().splitlines() if log.exists() else []
            if len(lines) >= count or time.monotonic() > deadline:
                return [line.split(" ") for line in lines]
            time.sleep(0.05)

    def seen_lines(self, count=0, timeout=30):
        return [" ".join(words) for words in self.log_lines(count, timeout, self.root / "logs" / "seen.log")]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(_signal.SIGQUIT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        if hasattr(self, "_err"):
            self._err.close()


@pytest.fixture
def make_nginx():
    if not os.path.exists(NGINX):
        pytest.skip("nginx is not installed (scripts/deps.sh test)")
    made = []
    top = pathlib.Path(tempfile.mkdtemp(prefix="vk-ngx-", dir="/tmp"))

    def make(extra_locations="", addr="127.0.0.1", port=None):
        n = NginxOrigin(top / f"n{len(made)}", extra_locations, addr, port)
        made.append(n)
        return n.start()

    yield make
    for n in made:
        n.stop()
    shutil.rmtree(top, ignore_errors=True)


def lock_holders(lock_path):
    """Processes holding a file open: for the named lock of a runtime folder,
    the redirector server (and nothing else) that a test started."""
    lock = str(lock_path)
    pids = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            for fd in (proc / "fd").iterdir():
                if os.readlink(fd) == lock:
                    pids.append(int(proc.name))
                    break
        except OSError:
            continue
    return pids


# ---------------------------------------------------------------------------
# dnsmasq as the proxy's name server: dnsmasq_on_53(*records) starts one on
# a loopback address of its own at port 53 (the port the proxy asks; needs
# root), answering for .test and 127.in-addr.arpa from the records given
# (such as "--host-record=web.test,127.0.0.1,120" or
# "--ptr-record=5.0.0.127.in-addr.arpa,five.test") and with "no such name"
# for the rest of them; yields its address.

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


def dns_query(name, qtype=1):
    """A minimal query for name (type A unless given)."""
    import struct
    q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", qtype, 1)


def free_loopback(port, sock_type=socket.SOCK_DGRAM):
    """A loopback address 127.0.0.x on which port is free for sock_type, or
    None: servers on fixed ports (DNS 53, ident 113) each take their own."""
    for x in random.sample(range(100, 250), 40):
        addr = f"127.0.0.{x}"
        with socket.socket(socket.AF_INET, sock_type) as s:
            try:
                s.bind((addr, port))
            except OSError:
                continue
        return addr
    return None


def wait_listening(host, port, proc, name, timeout=30):
    """Waits (bounded) until a partner started as proc accepts on host:port."""
    deadline = time.monotonic() + timeout
    while True:
        assert proc.poll() is None, f"{name} ended"
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            assert time.monotonic() < deadline, f"{name} does not listen"
            time.sleep(0.05)


def end_process(proc):
    """Terminates a partner a test started, killing it when it lingers."""
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


def dnsmasq_on_53(*records):
    if os.geteuid() != 0:
        pytest.skip("a name server on port 53 needs root")
    if not os.access(DNSMASQ, os.X_OK):
        pytest.skip("dnsmasq is not installed (scripts/deps.sh test)")
    addr = free_loopback(53)
    if addr is None:
        pytest.skip("no free loopback address for port 53")
    proc = subprocess.Popen(
        [DNSMASQ, "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
         f"--listen-address={addr}", "--bind-interfaces", "--port=53", "--pid-file=",
         "--user=root", "--local=/test/", "--local=/127.in-addr.arpa/",
         "--log-facility=/dev/null", *records],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.1)
            while True:
                assert proc.poll() is None, "dnsmasq ended"
                assert time.monotonic() < deadline, "dnsmasq does not answer"
                s.sendto(dns_query("probe.test"), (addr, 53))
                try:
                    s.recv(512)
                    break
                except socket.timeout:
                    pass
        yield addr
    finally:
        end_process(proc)


# ---------------------------------------------------------------------------
# A scripted server for protocols without a packaged one (WHOIS, WAIS) and
# for exact request lines: line_server(answer, end=b"\r\n").

import threading


class LineServer:
    """Accepts connections on a loopback port, keeps what each one sends up
    to the end marker (its first CR LF, or the empty line ending an HTTP
    header) and answers with the canned bytes, then closes."""

    def __init__(self, answer, end=b"\r\n"):
        self.answer = answer
        self.end = end
        self.lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", free_port()))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                data = b""
                try:
                    conn.settimeout(30)
                    while self.end not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    conn.sendall(self.answer)
                except OSError:
                    pass
                self.lines.append(data)

    def close(self):
        self.stopping = True
        self.thread.join(timeout=10)
        self.sock.close()


@pytest.fixture
def line_server():
    made = []

    def make(answer, end=b"\r\n"):
        s = LineServer(answer, end)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def curl_through(v, url, *extra):
    """curl asking the proxy v for url, any scheme (curl itself would tunnel
    a non-HTTP URL through CONNECT, so the URL goes as the request target):
    (status, header text, body)."""
    r = run(["curl", "-s", "-S", "--max-time", "60", "-D", "-", "--request-target", url, *extra,
             f"http://127.0.0.1:{v.http_port}/"], timeout=90)
    assert r.returncode == 0, r.stderr.decode()
    if not r.stdout.startswith(b"HTTP/"):
        return 0, "", r.stdout  # an answer without a header (--http0.9)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head.decode("latin-1"), body
