"""Clients and origins that misbehave on purpose: each drove the proxy into
a crash or a memory error once. Scripted origins (a few lines each) say
exactly what a hostile server sends and when; raw sockets play the client.
Every test also asks the proxy for one more page afterwards, and fails on a
sanitizer report or an unexpected assertion in the cache log."""
import os
import socket
import struct
import threading
import time

import pytest

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]


class ScriptedOrigin:
    """A listening socket on 127.0.0.1; every connection runs script(conn,
    request_head) in its own thread. Connections stay open until the script
    returns or the test ends, so a script may stall as long as it likes.
    The head ends at head_end (a blank line; one line end for WHOIS)."""

    def __init__(self, script, head_end=b"\r\n\r\n"):
        self.script = script
        self.head_end = head_end
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.heads = []
        self.stop = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            head = read_head(conn, self.head_end)
            self.heads.append(head)
            self.script(conn, head)
        except OSError:
            pass

    def hold(self):
        """Stalls: waits for the end of the test with the connection open."""
        self.stop.wait(120)

    def close(self):
        self.stop.set()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
        self.sock.close()


def read_head(conn, end=b"\r\n\r\n"):
    """Reads up to the end of a header block; returns it."""
    data = b""
    while end not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def split_head(head):
    """(status line, headers as a dict, the bytes after the header block)."""
    top, _, rest = head.partition(b"\r\n\r\n")
    lines = top.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return lines[0], headers, rest


def read_reply(sock):
    """One whole reply on a connection the proxy may keep open: (status
    line, headers, body) framed by Content-Length."""
    line, headers, body = split_head(read_head(sock))
    n = int(headers.get("content-length", "0"))
    while len(body) < n:
        chunk = sock.recv(min(1 << 20, n - len(body)))
        if not chunk:
            break
        body += chunk
    return line, headers, body


def reset(sock):
    """Closes with a reset instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def wait_until(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        time.sleep(0.02)


def connect(v, timeout=60):
    return socket.create_connection(("127.0.0.1", v.http_port), timeout=timeout)


def get(v, url, extra=""):
    with connect(v) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n{extra}\r\n".encode())
        return read_reply(s)


@pytest.fixture
def scripted():
    made = []

    def make(script, **kwargs):
        o = ScriptedOrigin(script, **kwargs)
        made.append(o)
        return o
    yield make
    for o in made:
        o.close()


@pytest.fixture
def plain_origin(scripted):
    """An ordinary origin: 200 and the path back; its port."""
    def plain(conn, head):
        body = b"plain " + head.split(b" ")[1] + b"\n"
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        conn.close()
    return scripted(plain).port


def stalling(scripted, data):
    """An origin that sends data on every connection and then stalls."""
    def script(conn, head):
        conn.sendall(data)
        origin.hold()
    origin = scripted(script)
    return origin


def assert_survived(v, plain_origin):
    """Still running, still serving, and nothing went wrong inside."""
    assert v.proc.poll() is None, v.stderr_text()[-3000:]
    line, _, body = get(v, f"http://127.0.0.1:{plain_origin}/after")
    assert " 200 " in line and body == b"plain /after\n", (line, body)
    err = v.stderr_text()
    assert "AddressSanitizer" not in err and "runtime error" not in err, err[-3000:]
    v.assert_clean_log()


def test_waiting_hit_whose_client_resets(make_velko, scripted, plain_origin):
    # A 503 may go to another server, so the entry holds its header back and
    # the second client's hit waits for it; that client resets meanwhile.
    origin = stalling(scripted, b"HTTP/1.0 503 Busy\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
    v = make_velko(settings={"debug_options": "ALL,1 33,3"}, lines=ALLOW_ALL).start()
    url = f"http://127.0.0.1:{origin.port}/stall"
    first = connect(v)
    first.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
    wait_until(lambda: origin.heads)
    second = connect(v)
    second.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
    v.wait_log("clientProcessRequest2: default HIT")
    reset(second)
    v.wait_log("clientCacheHit: request aborted")
    first.close()
    assert_survived(v, plain_origin)


def test_client_leaving_mid_body_with_client_side_debugging(make_velko, scripted, plain_origin):
    origin = stalling(scripted, b"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"y" * 5000)
    v = make_velko(settings={"debug_options": "ALL,1 33,5"}, lines=ALLOW_ALL).start()
    s = connect(v)
    s.sendall(f"GET http://127.0.0.1:{origin.port}/big HTTP/1.0\r\n\r\n".encode())
    got = b""
    while len(got) < 5000:
        got += s.recv(65536)
    reset(s)
    v.wait_log("clientSendMoreData: request aborted")
    assert_survived(v, plain_origin)


def test_origin_answering_before_the_body_is_in(make_velko, scripted, plain_origin):
    # The client promises 100 bytes and sends 5; the origin does not wait.
    def early(conn, head):
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
        conn.close()
    origin = scripted(early)
    v = make_velko(lines=ALLOW_ALL).start()
    with connect(v) as s:
        s.sendall(f"POST http://127.0.0.1:{origin.port}/a.txt HTTP/1.0\r\n"
                  "Content-Length: 100\r\n\r\nhello".encode())
        line, _, body = read_reply(s)
    assert " 200 " in line and body == b"ok", (line, body)
    assert_survived(v, plain_origin)


def test_if_range_when_the_reply_lists_its_etag_in_connection(make_velko, scripted, plain_origin):
    def hop_by_hop_etag(conn, head):
        conn.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: 10\r\nETag: "x"\r\n'
                     b"Connection: ETag\r\n\r\n0123456789")
        conn.close()
    origin = scripted(hop_by_hop_etag)
    v = make_velko(lines=ALLOW_ALL).start()
    line, headers, body = get(v, f"http://127.0.0.1:{origin.port}/r",
                              'Range: bytes=0-1\r\nIf-Range: "x"\r\n')
    # the ETag is the hop's own and goes: nothing matches, the whole reply comes
    assert " 200 " in line and body == b"0123456789", (line, body)
    assert "etag" not in headers
    assert_survived(v, plain_origin)


@pytest.mark.parametrize("pad", [2039, 4087])
def test_logged_request_header_that_fills_its_buffer(make_velko, plain_origin, pad):
    # "X-Pad: " + pad + CRLF is exactly 2048 or 4096 bytes
    v = make_velko(settings={"log_mime_hdrs": "on"}, lines=ALLOW_ALL).start()
    line, _, _ = get(v, f"http://127.0.0.1:{plain_origin}/p", "X-Pad: " + "a" * pad + "\r\n")
    assert " 200 " in line
    # the line is written once the request has ended
    path = v.root / "logs" / "access.log"
    def logged():
        text = path.read_text() if path.exists() else ""
        return text if "X-Pad" in text and text.endswith("\n") else None
    wait_until(logged)
    log = logged()
    assert f" [X-Pad: {'a' * pad}\\r\\n] [" in log, log[-300:]
    assert_survived(v, plain_origin)


def drain_reply(sock, buf):
    """read_reply for large bodies, read into a scratch buffer: (status
    line, headers, body length)."""
    line, headers, rest = split_head(read_head(sock))
    n = int(headers.get("content-length", "0"))
    got = len(rest)
    view = memoryview(buf)
    while got < n:
        r = sock.recv_into(view[:min(len(buf), n - got)])
        if r == 0:
            break
        got += r
    return line, headers, got


def test_more_than_two_gigabytes_on_one_connection(make_velko, make_nginx, plain_origin):
    # Hits of a 4 MiB object on one keep-alive connection: 513 of them are
    # past 2^31 bytes written to one descriptor.
    n = make_nginx()
    size = 4 << 20
    (n.www / "four.bin").write_bytes(bytes(range(256)) * (size // 256))
    old = time.time() - 10 * 86400  # fresh for two days by the default rule
    os.utime(n.www / "four.bin", (old, old))
    # The object with its header is above the default largest object.
    v = make_velko(settings={"maximum_object_size_in_memory": "8 MB", "cache_mem": "64 MB",
                             "maximum_object_size": "8 MB"}, lines=ALLOW_ALL).start()
    url = f"http://127.0.0.1:{n.port}/four.bin"
    buf = bytearray(1 << 20)
    total = 0
    with connect(v) as s:
        for i in range(513):
            s.sendall(f"GET {url} HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n".encode())
            line, headers, got = drain_reply(s, buf)
            assert " 200 " in line and got == size, (i, line, got)
            assert headers.get("proxy-connection") == "keep-alive", (i, headers)
            total += got
    assert total > 1 << 31
    assert len(n.log_lines(1)) == 1, "every later request was a hit"
    assert_survived(v, plain_origin)


@pytest.mark.parametrize("pools", ["off", "on"])
def test_origin_answering_a_large_post_before_reading_it(make_velko, scripted, plain_origin, pools):
    # The origin takes the header, lets the body pile up, answers keep-alive
    # and only then reads. The proxy must not park that connection for the
    # next request while the body is still going out on it.
    def answer_first(conn, head):
        if head.startswith(b"POST"):
            time.sleep(1)  # the proxy's writes back up meanwhile
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nthanx")
            while conn.recv(1 << 20):
                pass
        else:
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nget")
            conn.close()
    origin = scripted(answer_first)
    # A small window at the origin, and a body far beyond what the proxy's
    # send buffer can take (4 MB at most here), so that the body backs up
    # however fast the proxy forwards it.
    origin.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    v = make_velko(settings={"memory_pools": pools}, lines=ALLOW_ALL).start()
    url = f"http://127.0.0.1:{origin.port}/upload"
    body = b"b" * (16 << 20)
    with connect(v) as s:
        s.sendall(f"POST {url} HTTP/1.0\r\nContent-Length: {len(body)}\r\n\r\n".encode())
        sender = threading.Thread(target=lambda: s.sendall(body), daemon=True)
        sender.start()
        line, _, reply = read_reply(s)
        assert " 200 " in line and reply == b"thanx", (line, reply)
        sender.join(60)
    # the next request to that origin is answered, on a connection of its own
    line, _, reply = get(v, f"http://127.0.0.1:{origin.port}/next")
    assert " 200 " in line and reply == b"get", (line, reply)
    assert_survived(v, plain_origin)


@pytest.mark.parametrize("ending, queries", [("close", 1), ("reset", 2)])
def test_whois_answer_cut_by_a_reset_is_not_kept(make_velko, scripted, plain_origin, ending, queries):
    # A reset is the server gone, not a pause: read as one, the next read's
    # end of connection made the cut answer look whole, and it was kept.
    def answer(conn, head):
        conn.sendall(b"domain: example\n")
        if ending == "reset":
            time.sleep(0.2)  # the proxy has the text before the reset
            reset(conn)
        else:
            conn.close()
    origin = scripted(answer, head_end=b"\r\n")
    v = make_velko(lines=ALLOW_ALL + ["refresh_pattern ^whois: 60 20% 60"]).start()
    url = f"whois://127.0.0.1:{origin.port}/example"
    for _ in range(2):
        with connect(v) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        assert data == b"domain: example\n", data
    # kept when it ended cleanly, asked again when it was cut
    assert len(origin.heads) == queries, origin.heads
    assert_survived(v, plain_origin)
