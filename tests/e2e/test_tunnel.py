"""CONNECT tunnels: curl through the proxy to openssl s_server completes its
TLS handshake and gets the body, directly and through a parent proxy; the
established line comes first, early client bytes reach the server, and a
host that does not resolve gives 404."""
import shutil
import socket
import subprocess
import time

import pytest

from conftest import free_port, manager_counters

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]
OPENSSL = shutil.which("openssl")
ESTABLISHED = b"HTTP/1.0 200 Connection established\r\n\r\n"


@pytest.fixture
def tls_origin(tmp_path):
    if not OPENSSL:
        pytest.skip("openssl is not installed")
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    www = tmp_path / "www"
    www.mkdir()
    (www / "hello.txt").write_text("hello through the tunnel\n" * 2000)
    port = free_port()
    proc = subprocess.Popen([OPENSSL, "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(cert),
                             "-key", str(key), "-WWW", "-quiet"], cwd=www,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert time.monotonic() < deadline and proc.poll() is None, "s_server did not listen"
            time.sleep(0.05)
    yield port
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def curl_tunnel(v, url, timeout=30):
    return subprocess.run(["curl", "-s", "-S", "-k", "--max-time", str(timeout), "-p",
                           "-x", f"http://127.0.0.1:{v.http_port}", url],
                          capture_output=True, timeout=timeout + 5)


def connect_raw(v, target, extra=b"", timeout=20):
    """Sends a CONNECT (and extra bytes in the same write); returns all that
    comes back until the proxy closes."""
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=timeout) as s:
        s.sendall(f"CONNECT {target} HTTP/1.0\r\n\r\n".encode() + extra)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def connect_lines(v, count, timeout=10):
    path = v.root / "logs" / "access.log"
    deadline = time.monotonic() + timeout
    while True:
        lines = [l.split() for l in (path.read_text().splitlines() if path.exists() else []) if " CONNECT " in l]
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def test_tls_through_the_proxy(make_velko, tls_origin):
    v = make_velko(lines=ALLOW_ALL).start()
    r = curl_tunnel(v, f"https://127.0.0.1:{tls_origin}/hello.txt")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout == b"hello through the tunnel\n" * 2000
    line = connect_lines(v, 1)[-1]
    assert line[3] == "TCP_MISS/200" and line[6] == f"127.0.0.1:{tls_origin}"
    assert line[8] == "DIRECT/127.0.0.1"
    # every byte the server sent was counted for the client
    assert int(line[4]) > 50000
    # and in the counters, as a server request of the "other" kind
    counters = manager_counters(v)
    assert counters["server.other.requests"] == "1" and counters["server.all.requests"] == "1", counters
    for name in ("server.other.kbytes_in", "server.all.kbytes_in", "client_http.kbytes_out"):
        assert int(counters[name]) >= 48, (name, counters)
    v.assert_clean_log()


def test_established_line_first_and_early_bytes_carried(make_velko, make_nginx):
    n = make_nginx()
    (n.www / "a.txt").write_text("plain origin\n")
    v = make_velko(lines=ALLOW_ALL).start()
    out = connect_raw(v, f"127.0.0.1:{n.port}", b"GET /a.txt HTTP/1.0\r\nHost: x\r\n\r\n")
    assert out.startswith(ESTABLISHED + b"HTTP/1.1 200 OK\r\n"), out[:200]
    assert out.endswith(b"plain origin\n")
    v.assert_clean_log()


def test_tls_through_a_parent(make_velko, tls_origin):
    parent = make_velko(lines=ALLOW_ALL, name="parent").start()
    child = make_velko(lines=ALLOW_ALL + [f"cache_peer 127.0.0.1 parent {parent.http_port} 0 no-query",
                                          "never_direct allow all"], name="child").start()
    r = curl_tunnel(child, f"https://127.0.0.1:{tls_origin}/hello.txt")
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout == b"hello through the tunnel\n" * 2000
    assert connect_lines(child, 1)[-1][8] == "FIRST_UP_PARENT/127.0.0.1"
    assert connect_lines(parent, 1)[-1][8] == "DIRECT/127.0.0.1"
    # the client sees the parent's answer only: one established line
    with socket.create_connection(("127.0.0.1", child.http_port), timeout=20) as s:
        s.sendall(f"CONNECT 127.0.0.1:{tls_origin} HTTP/1.0\r\n\r\n".encode())
        out = b""
        while len(out) < len(ESTABLISHED):
            chunk = s.recv(65536)
            assert chunk, out
            out += chunk
        # the TLS server waits for a hello: nothing more may come
        s.settimeout(1)
        with pytest.raises(socket.timeout):
            out += s.recv(65536)
    assert out == ESTABLISHED
    for v in (parent, child):
        v.assert_clean_log()


def test_unresolvable_host_gives_404(make_velko):
    v = make_velko(settings={"dns_timeout": "3 seconds", "dns_retransmit_interval": "1 seconds"},
                   lines=ALLOW_ALL + ["acl local dst 127.0.0.0/8"]).start()
    out = connect_raw(v, "no-such-host.invalid:443", timeout=60)
    assert out.startswith(b"HTTP/1.0 404 "), out[:200]
    assert connect_lines(v, 1)[-1][3] == "TCP_MISS/404"
    # a refused connection is 503
    out = connect_raw(v, f"127.0.0.1:{free_port()}")
    assert out.startswith(b"HTTP/1.0 503 "), out[:200]
    v.assert_clean_log()
