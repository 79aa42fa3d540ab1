"""Message framing against hostile peers: clients that smuggle a second
request in a body, origins that send more or less than they announce, and
the connections that must survive (or not) what came before. Scripted
origins and raw clients on 127.0.0.1, since curl and nginx never send such
bytes."""
import email.utils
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
    head = f"HTTP/1.0 {status}\r\nDate: {email.utils.formatdate(usegmt=True)}\r\n"
    head += "".join(h + "\r\n" for h in headers)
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


# ---------------------------------------------------------------------------
# Replies that carry more, or less, than they announce


def test_bytes_past_the_length_never_reach_the_next_reply(make_velko, make_origin):
    evil = b"helloHTTP/1.1 200 OK\r\nX-Smuggled: yes\r\nContent-Length: 6\r\n\r\nEVIL!"
    first = make_origin(lambda req, n, i: (b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n" + evil, "close"))
    no_body = make_origin(lambda req, n, i: (
        (b"HTTP/1.0 304 Not Modified\r\n\r\n" if b"/304" in req else b"HTTP/1.0 204 No Content\r\n\r\n")
        + b"HTTP/1.0 200 OK\r\nX-Smuggled: yes\r\nContent-Length: 5\r\n\r\nEVIL!", "close"))
    honest = make_origin(lambda req, n, i: (reply(b"honest"), "close"))
    v = make_velko(lines=ALLOW_ALL).start()
    for url in (f"http://127.0.0.1:{first.port}/a", f"http://127.0.0.1:{no_body.port}/304",
                f"http://127.0.0.1:{no_body.port}/204"):
        with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\n{KEEP}\r\n".encode())
            got, rest = read_replies(s, 1)
            assert len(got) == 1, got
            s.sendall(f"GET http://127.0.0.1:{honest.port}/b HTTP/1.0\r\n{KEEP}\r\n".encode())
            more, rest2 = read_replies(s, 1)
        status, headers, body = got[0]
        assert "x-smuggled" not in headers
        assert body in (b"hello", b""), body
        assert rest == b"", rest
        assert more and more[0][2] == b"honest" and "x-smuggled" not in more[0][1], (more, rest2)
        assert b"EVIL" not in rest2
    v.assert_clean_log()


def head(extra=""):
    """A cachable reply header without a length: the reply ends at the close."""
    return (f"HTTP/1.0 200 OK\r\nDate: {email.utils.formatdate(usegmt=True)}\r\n"
            f"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nCache-Control: max-age=3600\r\n{extra}\r\n").encode()


def _truncated_twice(v, o, path):
    url = f"http://127.0.0.1:{o.port}{path}"
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
            read_all(s)
    return [line for line in v.access_lines(2) if path in line]


def test_a_reply_cut_by_a_reset_is_never_served_from_the_cache(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (head() + b"x" * 30000, "reset"))
    v = make_velko(lines=ALLOW_ALL).start()
    lines = _truncated_twice(v, o, "/reset")
    assert len(o.requests) == 2, lines
    assert not any("HIT" in line for line in lines), lines


def test_a_chunked_reply_cut_inside_a_chunk_is_never_served_from_the_cache(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (head("Transfer-Encoding: chunked\r\n") + b"1000\r\n" + b"y" * 100, "close"))
    v = make_velko(lines=ALLOW_ALL).start()
    lines = _truncated_twice(v, o, "/chunked")
    assert len(o.requests) == 2, lines
    assert not any("HIT" in line for line in lines), lines


# ---------------------------------------------------------------------------
# The client's connection after each kind of reply


@pytest.mark.parametrize("denial", [
    ["acl post method POST", "http_access deny post"],
    ["request_body_max_size 3 bytes"],
])
def test_an_unread_body_is_discarded_before_the_next_request(make_velko, make_origin, denial):
    o = make_origin(lambda req, n, i: (reply(b"got " + req.split(b" ", 2)[1]), "keep"))
    v = make_velko(lines=denial + ALLOW_ALL).start()
    base = f"http://127.0.0.1:{o.port}"
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall((f"POST {base}/p HTTP/1.0\r\n{KEEP}Content-Length: 5\r\n\r\nhello"
                   f"GET {base}/after HTTP/1.0\r\n{KEEP}\r\n").encode())
        got, _ = read_replies(s, 2, timeout=20)
    assert [g[0] for g in got] in ([403, 200], [413, 200]), got
    assert got[1][2] == b"got /after"
    assert o.paths() == ["/after"]


def test_without_keep_alive_the_unread_body_is_read_before_closing(make_velko):
    v = make_velko(lines=["acl post method POST", "http_access deny post"] + ALLOW_ALL).start()
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(b"POST http://127.0.0.1:9/p HTTP/1.0\r\nContent-Length: 5\r\n\r\nhel")
        got, _ = read_replies(s, 1)
        assert got and got[0][0] == 403
        # the connection waits for the rest of the body, then ends in order
        s.settimeout(1)
        with pytest.raises(socket.timeout):
            assert s.recv(100) != b""
        s.sendall(b"lo")
        assert read_all(s) == b""


def test_a_partial_range_from_the_cache_keeps_the_connection(make_velko, make_origin):
    data = bytes(range(256)) * 4
    o = make_origin(lambda req, n, i: (reply(data, headers=[
        "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT", "Cache-Control: max-age=3600"]), "close"))
    v = make_velko(lines=ALLOW_ALL).start()
    url = f"http://127.0.0.1:{o.port}/obj"
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        read_all(s)
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall((f"GET {url} HTTP/1.0\r\n{KEEP}Range: bytes=100-199\r\n\r\n"
                   f"GET {url} HTTP/1.0\r\n{KEEP}Range: bytes=0-9,20-29\r\n\r\n"
                   f"GET {url} HTTP/1.0\r\n{KEEP}\r\n").encode())
        got, _ = read_replies(s, 3)
    assert [g[0] for g in got] == [206, 206, 200], got
    assert got[0][2] == data[100:200] and got[2][2] == data
    assert got[0][1]["proxy-connection"] == "keep-alive"
    lines = v.access_lines(4)
    assert "TCP_MEM_HIT/206" in lines[1] and "TCP_MEM_HIT/206" in lines[2], lines
    assert len(o.requests) == 1


def test_every_complete_pipelined_request_is_answered_after_a_half_close(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (reply(b"r" + req.split(b" ", 2)[1]), "keep"))
    v = make_velko(lines=ALLOW_ALL).start()
    base = f"http://127.0.0.1:{o.port}"
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=30) as s:
        s.sendall("".join(f"GET {base}/{k} HTTP/1.0\r\n{KEEP}\r\n" for k in range(50)).encode())
        s.shutdown(socket.SHUT_WR)
        got, rest = read_replies(s, 50, timeout=30)
    assert [g[2] for g in got] == [f"r/{k}".encode() for k in range(50)], (len(got), rest[:200])


def test_a_half_close_in_the_middle_of_a_pipelined_request_still_closes(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (reply(b"ok"), "keep"))
    v = make_velko(lines=ALLOW_ALL).start()
    base = f"http://127.0.0.1:{o.port}"
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(f"GET {base}/1 HTTP/1.0\r\n{KEEP}\r\nGET {base}/2 HTTP/1.0\r\nX-Part".encode())
        s.shutdown(socket.SHUT_WR)
        got, rest = read_replies(s, 2, timeout=10)
    assert len(got) == 1 and rest == b"", (got, rest)


# ---------------------------------------------------------------------------
# The accelerator


def test_a_long_accelerated_path_is_refused_not_cut(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (reply(b"ok"), "close"))
    v = make_velko(settings={"httpd_accel_host": "127.0.0.1", "httpd_accel_port": str(o.port),
                             "httpd_accel_single_host": "on"}, lines=ALLOW_ALL).start()
    path = "/" + "a" * 4070 + "/secret-suffix"
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        got = read_all(s)
    assert got.startswith(b"HTTP/1.0 400"), got[:100]
    assert o.requests == []


# ---------------------------------------------------------------------------
# The logs


def test_a_client_cannot_write_lines_into_the_logs(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (reply(b"ok"), "close"))
    v = make_velko(settings={"uri_whitespace": "allow", "emulate_httpd_log": "on"}, lines=ALLOW_ALL).start()
    forged = "99 2026/12/26 00:00:00|FATAL: forged line from a client"
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(f"GET http://127.0.0.1:{o.port}/x HTTP/1.0\r\nGarbage\r\n{forged}\r\n\r\n".encode())
        assert read_all(s).startswith(b"HTTP/1.0 400")
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as s:
        s.sendall(f'GET http://127.0.0.1:{o.port}/a "quoted" b HTTP/1.0\r\n\r\n'.encode())
        assert read_all(s).startswith(b"HTTP/1.0 200")
    lines = v.access_lines(2)
    v.wait_log("Failed to parse request headers")
    assert not any(line.startswith("99 ") for line in v.log_text().splitlines()), v.log_text()
    assert forged in v.log_text(), "logged escaped, on the line that reports it"
    common = re.compile(r'^\S+ \S+ \S+ \[[^]]+\] "(\S+) (\S+) HTTP/\d\.\d" \d+ \d+ \S+$')
    assert all(common.match(line) for line in lines), lines
    assert '/a%20%22quoted%22%20b' in lines[1], lines


# ---------------------------------------------------------------------------
# Addresses


def test_a_wrapped_dotted_address_is_a_name_not_the_address_it_wraps_to(make_velko, make_origin):
    o = make_origin(lambda req, n, i: (reply(b"reached"), "close"))
    # 4294967423 is 2^32 + 127: read with wrapping, the host is 127.0.0.1.
    v = make_velko(settings={"dns_timeout": "2 seconds", "dns_retransmit_interval": "1 seconds"},
                   lines=ALLOW_ALL).start()
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=60) as s:
        s.sendall(f"GET http://4294967423.0.0.1:{o.port}/ HTTP/1.0\r\n\r\n".encode())
        got = read_all(s, timeout=60)
    assert got.startswith(b"HTTP/1.0 503") and b"ERR_DNS_FAIL" in got, got[:300]
    assert o.requests == []
