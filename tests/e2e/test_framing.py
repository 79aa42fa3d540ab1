"""Message framing against hostile peers: clients that smuggle a second
request in a body, origins that send more or less than they announce, and
the connections that must survive (or not) what came before. Scripted
origins and raw clients on 127.0.0.1, since curl and nginx never send such
bytes."""
import re
import socket
import threading
import time

import pytest

from conftest import free_port

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]


class ScriptedOrigin:
    """An origin that answers each request with the bytes its script gives.

    script(request, conn_no, req_no) -> (reply bytes, then) where then is
    "keep" (read the next request on the connection), "close" or "reset"
    (close with a TCP reset). Every request head seen is kept in requests,
    as (conn_no, head) pairs."""

    def __init__(self, script):
        self.script = script
        self.requests = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", free_port()))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = 0
        self.open = []
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns += 1
                n = self.conns
                self.open.append(c)
            threading.Thread(target=self._serve, args=(c, n), daemon=True).start()

    def _read_request(self, c, buf):
        while b"\r\n\r\n" not in buf:
            chunk = c.recv(65536)
            if not chunk:
                return None, buf
            buf += chunk
        head, _, rest = buf.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", head)
        need = int(m.group(1)) if m else 0
        while len(rest) < need:
            chunk = c.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n" + rest[:need], rest[need:]

    def _serve(self, c, n):
        c.settimeout(30)
        buf = b""
        req_no = 0
        try:
            while True:
                req, buf = self._read_request(c, buf)
                if req is None:
                    return
                req_no += 1
                with self.lock:
                    self.requests.append((n, req))
                reply, then = self.script(req, n, req_no)
                if reply:
                    c.sendall(reply)
                if then == "reset":
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    return
                if then == "close":
                    return
        except OSError:
            return
        finally:
            c.close()

    def paths(self):
        with self.lock:
            return [r.split(b" ", 2)[1].decode("latin-1") for _, r in self.requests]

    def close(self):
        self.stopping = True
        self.sock.close()
        with self.lock:
            for c in self.open:
                try:
                    c.close()
                except OSError:
                    pass


@pytest.fixture
def make_origin():
    made = []

    def make(script):
        o = ScriptedOrigin(script)
        made.append(o)
        return o
    yield make
    for o in made:
        o.close()


def reply(body=b"hello", status="200 OK", headers=()):
    head = f"HTTP/1.0 {status}\r\n" + "".join(h + "\r\n" for h in headers)
    if not any(h.lower().startswith("content-length") for h in headers):
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def read_replies(s, count, timeout=20):
    """Reads count replies framed by Content-Length from a socket; returns
    [(status, headers, body)] and whatever followed them."""
    data = b""
    out = []
    deadline = time.monotonic() + timeout
    s.settimeout(1)
    while len(out) < count and time.monotonic() < deadline:
        while b"\r\n\r\n" in data:
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            n = int(headers.get("content-length", "0"))
            if len(rest) < n:
                break
            out.append((int(lines[0].split()[1]), headers, rest[:n]))
            data = rest[n:]
            if len(out) == count:
                return out, data
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
    return out, data


def read_all(s, timeout=20):
    """Everything the peer sends until it closes (bounded)."""
    s.settimeout(timeout)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (socket.timeout, ConnectionResetError):
        return out


KEEP = "Proxy-Connection: keep-alive\r\n"


# ---------------------------------------------------------------------------
# Content-Length that is not one decimal number


@pytest.mark.parametrize("length", ["47, 0", "5abc", "0x5", "+5", "47,", ""])
def test_request_with_a_malformed_content_length_is_refused(make_velko, make_origin, length):
    o = make_origin(lambda req, n, i: (reply(b"ok"), "keep"))
    v = make_velko(lines=["acl blkpath urlpath_regex ^/secret", "http_access deny blkpath"] + ALLOW_ALL).start()
    inner = f"GET /secret HTTP/1.0\r\nHost: 127.0.0.1:{o.port}\r\n\r\n".encode()
    assert len(inner) <= 47
    inner = inner.ljust(47, b"\n")
    req = (f"POST http://127.0.0.1:{o.port}/post HTTP/1.0\r\nContent-Length: {length}\r\n\r\n").encode() + inner
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(req)
        got = read_all(s)
    assert got.startswith(b"HTTP/1.0 400"), got[:200]
    time.sleep(0.3)
    assert o.paths() == [], "nothing of the request reached the origin"
    v.assert_clean_log()


def test_repeated_content_length_goes_on_as_one(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (reply(b"got it"), "close"))
    v = make_velko(lines=ALLOW_ALL).start()
    req = (f"POST http://127.0.0.1:{o.port}/post HTTP/1.0\r\nContent-Length: 5, 5\r\n\r\nhello").encode()
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(req)
        got = read_all(s)
    assert got.startswith(b"HTTP/1.0 200") and got.endswith(b"got it"), got[:200]
    (_, seen), = o.requests
    assert re.search(rb"(?im)^content-length: 5\r$", seen) and seen.endswith(b"\r\n\r\nhello"), seen


@pytest.mark.parametrize("length", ["5, 6", "5abc", "-5", "0x5"])
def test_reply_with_a_malformed_content_length_is_not_relayed(make_velko, make_origin, length):
    o = make_origin(lambda req, n, i: (reply(b"hello", headers=[f"Content-Length: {length}"]), "close"))
    v = make_velko(lines=ALLOW_ALL).start()
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(f"GET http://127.0.0.1:{o.port}/x HTTP/1.0\r\n\r\n".encode())
        got = read_all(s)
    assert got.startswith(b"HTTP/1.0 502"), got[:200]
    assert b"ERR_INVALID_RESP" in got
