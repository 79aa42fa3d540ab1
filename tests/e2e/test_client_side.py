"""Client side end to end: early errors, access denial, TRACE, PURGE,
only-if-cached, pipelining, half-close and the access-log formats, with raw
sockets and curl against the real proxy and a small origin on 127.0.0.1."""
import http.server
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import serve_http

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]


class _Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    hits = []

    def do_GET(self):
        _Origin.hits.append(self.path)
        body = f"origin says {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = b"got " + self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def origin():
    _Origin.hits = []
    yield from serve_http(_Origin)


def raw(port, data, half_close=False, timeout=60):
    """Sends data, reads until the proxy closes; returns the bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        return out


def split_replies(data):
    """Splits a byte stream into (status, headers, body) by Content-Length."""
    replies = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        assert sep, data
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", len(rest)))
        replies.append((status, headers, rest[:n]))
        data = rest[n:]
    return replies


def access_lines(v, count, timeout=30):
    return v.access_lines(count, timeout)


@pytest.fixture
def proxy(make_velko):
    def start(lines=(), settings=None, before=None):
        v = make_velko(settings=settings, lines=list(lines))
        if before:
            before(v)
        v.start()
        return v
    return start


EARLY_ERRORS = [
    # request bytes, status, page, logged URL, logged tag
    (b"GET http://a.example/\r\n\r\n", 400, "ERR_INVALID_REQ", "error:missing-http-ident", "TCP_DENIED"),
    (b"FOO http://a.example/ HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_REQ",
     "error:unsupported-request-method", "TCP_DENIED"),
    (b"GET http://a.example/ HTTP/x.y\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-http-ident",
     "TCP_DENIED"),
    (b"GET http://a.example/ HTTP/1\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-http-ident",
     "TCP_DENIED"),
    (b"GET http://a.example/ HTTP/1.-1\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-http-ident",
     "TCP_DENIED"),
    (b"GET http://a.example/ HTTP/4294967297.0\r\n\r\n", 400, "ERR_INVALID_REQ", "error:invalid-http-ident",
     "TCP_DENIED"),
    (b"GET http://a.example/ HTTP/1.0\r\nHost: a\x00b\r\n\r\n", 400, "ERR_INVALID_REQ",
     "error:invalid-request", "TCP_DENIED"),
    (b"GET /relative HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_URL", "/relative", "TCP_DENIED"),
    (b"GET /rel\x01ative HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_URL", "/rel%01ative", "TCP_DENIED"),
    # a header block refused: the URL as it came, query and all
    (b"GET http://a.example/x?q HTTP/1.0\r\nContent-Length: 1, 2\r\n\r\n", 400, "ERR_INVALID_URL",
     "http://a.example/x?q", "TCP_DENIED"),
    (b"POST gopher://a.example/1 HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", 501, "ERR_UNSUP_REQ",
     "gopher://a.example/1", "TCP_DENIED"),
    (b"GET http://a.example/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 501, "ERR_UNSUP_REQ",
     "http://a.example/", "TCP_DENIED"),
    (b"POST http://a.example/ HTTP/1.0\r\n\r\n", 411, "ERR_INVALID_REQ", "http://a.example/", "TCP_DENIED"),
    (b"GET http://a.example/ HTTP/1.0\r\nContent-Length: 5\r\n\r\n", 411, "ERR_INVALID_REQ",
     "http://a.example/", "TCP_DENIED"),
    # the password of a login never reaches the log
    (b"GET http://u:secret@/x HTTP/1.0\r\n\r\n", 400, "ERR_INVALID_URL", "http://u:***@/x", "TCP_DENIED"),
    # a header block that never ends within request_header_max_size
    (b"GET http://a.example/ HTTP/1.0\r\nX-Long: " + b"a" * 3000, 413, "ERR_TOO_BIG",
     "error:request-too-large", "NONE"),
]


def test_early_errors_have_status_page_and_log_line(proxy):
    v = proxy(ALLOW_ALL, settings={"request_header_max_size": "2 KB"})
    for n, (data, status, page, url, tag) in enumerate(EARLY_ERRORS, 1):
        out = raw(v.http_port, data)
        (got, headers, body), = split_replies(out)
        assert got == status, (data, out[:200])
        assert headers.get("x-velko-error", "").startswith(page), (data, headers)
        assert b"<HTML>" in body.upper() or b"<html" in body
        fields = access_lines(v, n)[n - 1].split()
        assert fields[3] == f"{tag}/{status}", (data, fields)
        assert fields[6] == url, (data, fields)
    v.assert_clean_log()


def test_http_access_deny_uses_deny_info_page_and_allowed_reach_origin(proxy, origin):
    def page(v):
        (v.root / "etc" / "errors" / "ERR_TEST_DENY").write_text("<html>go away %U</html>\n")
    v = proxy(["acl all src 0.0.0.0/0.0.0.0",
               "acl badpath urlpath_regex ^/secret",
               "deny_info ERR_TEST_DENY badpath",
               "http_access deny badpath",
               "http_access allow all"], before=page)
    out = raw(v.http_port, f"GET http://127.0.0.1:{origin}/secret HTTP/1.0\r\n\r\n".encode())
    (status, headers, body), = split_replies(out)
    assert status == 403
    assert headers["x-velko-error"].startswith("ERR_TEST_DENY")
    assert b"go away" in body
    assert _Origin.hits == []
    out = raw(v.http_port, f"GET http://127.0.0.1:{origin}/open HTTP/1.0\r\n\r\n".encode())
    (status, headers, body), = split_replies(out)
    assert status == 200 and body == b"origin says /open\n"
    assert headers["x-cache"] == "MISS from velko-test.example"
    lines = access_lines(v, 2)
    assert lines[0].split()[3] == "TCP_DENIED/403"
    assert lines[1].split()[3] == "TCP_MISS/200"
    assert lines[1].split()[8] == "DIRECT/127.0.0.1"
    v.assert_clean_log()


def test_trace_with_max_forwards_zero_is_echoed(proxy, origin):
    v = proxy(ALLOW_ALL)
    req = (f"TRACE http://127.0.0.1:{origin}/t HTTP/1.0\r\nMax-Forwards: 0\r\n"
           "X-Probe: one two\r\n\r\n").encode()
    (status, headers, body), = split_replies(raw(v.http_port, req))
    assert status == 200
    assert headers["content-type"] == "text/plain"
    assert body == b"TRACE /t HTTP/1.0\r\nMax-Forwards: 0\r\nX-Probe: one two\r\n\r\n"
    assert int(headers["content-length"]) == len(body)
    assert _Origin.hits == []
    assert access_lines(v, 1)[0].split()[3] == "TCP_HIT/200"


def test_purge_needs_enable_purge(proxy):
    v = proxy(ALLOW_ALL)
    (status, headers, _), = split_replies(raw(v.http_port, b"PURGE http://a.example/x HTTP/1.0\r\n\r\n"))
    assert status == 403 and headers["x-velko-error"].startswith("ERR_ACCESS_DENIED")
    assert access_lines(v, 1)[0].split()[3] == "TCP_DENIED/403"
    v.stop()
    w = proxy(["acl all src 0.0.0.0/0.0.0.0", "acl purge method PURGE",
               "http_access allow purge", "http_access allow all"])
    (status, headers, body), = split_replies(raw(w.http_port, b"PURGE http://a.example/x HTTP/1.0\r\n\r\n"))
    assert status == 404 and body == b""
    assert headers["content-length"] == "0"
    assert access_lines(w, 1)[0].split()[3] == "TCP_MISS/404"


def test_only_if_cached_miss_is_504_without_contacting_the_origin(proxy, origin):
    v = proxy(ALLOW_ALL)
    r = subprocess.run(["curl", "-s", "-i", "--max-time", "60", "-x", f"http://127.0.0.1:{v.http_port}",
                        "-H", "Cache-Control: only-if-cached", f"http://127.0.0.1:{origin}/never"],
                       capture_output=True, timeout=70)
    assert r.stdout.startswith(b"HTTP/1.0 504"), r.stdout[:200]
    assert b"X-Velko-Error: ERR_ONLY_IF_CACHED_MISS" in r.stdout
    assert _Origin.hits == []
    assert access_lines(v, 1)[0].split()[3] == "TCP_MISS/504"


def test_two_pipelined_requests_are_answered_in_order(proxy, origin):
    v = proxy(ALLOW_ALL)
    data = (f"GET http://127.0.0.1:{origin}/first HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n"
            f"GET http://127.0.0.1:{origin}/second HTTP/1.0\r\n\r\n").encode()
    replies = split_replies(raw(v.http_port, data))
    assert [r[2] for r in replies] == [b"origin says /first\n", b"origin says /second\n"]
    assert replies[0][1]["proxy-connection"] == "keep-alive"
    assert replies[1][1]["proxy-connection"] == "close"


def read_reply(s):
    """One reply with a Content-Length from a kept connection."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        assert chunk, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    n = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    while len(rest) < n:
        chunk = s.recv(65536)
        assert chunk, rest
        rest += chunk
    assert len(rest) == n, "bytes after the reply"
    return head, rest


def test_kept_connection_waits_for_each_next_request(proxy, origin):
    # every next request arrives after its reply, when nothing is buffered;
    # a slow one and the client's end on an idle connection as well
    v = proxy(ALLOW_ALL)
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=60) as s:
        for i, pause in enumerate([0, 0, 0.5, 0]):
            time.sleep(pause)
            s.sendall(f"GET http://127.0.0.1:{origin}/k{i} HTTP/1.0\r\n"
                      "Proxy-Connection: keep-alive\r\n\r\n".encode())
            head, body = read_reply(s)
            assert body == f"origin says /k{i}\n".encode()
            assert b"Proxy-Connection: keep-alive" in head
        s.shutdown(socket.SHUT_WR)
        assert s.recv(65536) == b""
    assert len(access_lines(v, 4)) == 4


def test_half_closed_client_gets_its_reply(proxy, origin):
    v = proxy(ALLOW_ALL)
    out = raw(v.http_port, f"GET http://127.0.0.1:{origin}/half HTTP/1.0\r\n\r\n".encode(), half_close=True)
    (status, _, body), = split_replies(out)
    assert status == 200 and body == b"origin says /half\n"


def test_half_close_inside_a_request_closes(proxy):
    v = proxy(ALLOW_ALL)
    assert raw(v.http_port, b"GET http://a.example/ HTTP/1.0\r\nX-Partial", half_close=True) == b""


NATIVE = re.compile(r"^(\d+)\.(\d{3}) +(\d+) (\S+) (\S+)/(\d{3}) (\d+) (\S+) (\S+) (\S+) (\S+)/(\S+) (\S+)$")
COMMON = re.compile(r'^(\S+) (\S+) (\S+) \[(\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] '
                    r'"(\S+) (\S+) HTTP/(\d)\.(\d)" (\d+) (\d+) (\S+):(\S+)$')


def test_access_log_native_line(proxy, origin):
    v = proxy(ALLOW_ALL)
    url = f"http://127.0.0.1:{origin}/native"
    out = raw(v.http_port, f"GET {url} HTTP/1.0\r\n\r\n".encode())
    line = access_lines(v, 1)[0]
    m = NATIVE.match(line)
    assert m, line
    assert abs(int(m.group(1)) - time.time()) < 60
    assert line.split(" ", 1)[1][:7] == m.group(3).rjust(6) + " ", "elapsed in six columns"
    assert m.group(4) == "127.0.0.1"
    assert (m.group(5), m.group(6)) == ("TCP_MISS", "200")
    assert int(m.group(7)) == len(out)
    assert (m.group(8), m.group(9), m.group(10)) == ("GET", url, "-")
    assert (m.group(11), m.group(12), m.group(13)) == ("DIRECT", "127.0.0.1", "text/plain")


def test_access_log_common_line_and_headers(proxy, origin):
    v = proxy(ALLOW_ALL, settings={"emulate_httpd_log": "on", "log_mime_hdrs": "on"})
    url = f"http://127.0.0.1:{origin}/common"
    out = raw(v.http_port, f"GET {url} HTTP/1.0\r\nX-Tag: [x]\r\nAuthorization: Basic c2VjcmV0\r\n\r\n".encode())
    line = access_lines(v, 1)[0]
    m = COMMON.match(line[:line.index(" [", line.index('"'))])
    assert m, line
    assert m.group(1, 2, 3) == ("127.0.0.1", "-", "-")
    assert m.group(5, 6, 7, 8) == ("GET", url, "1", "0")
    assert m.group(9) == "200" and int(m.group(10)) == len(out)
    assert m.group(11, 12) == ("TCP_MISS", "DIRECT")
    assert "X-Tag: %5bx%5d\\r\\n" in line
    assert "c2VjcmV0" not in line


@pytest.fixture
def file_origin(tmp_path):
    """An origin serving files, with Last-Modified and If-Modified-Since."""
    root = tmp_path / "www"
    root.mkdir()
    (root / "obj.txt").write_bytes(b"0123456789abcdefghij")
    # Modified ten days ago: a fresh file would count as stale at once
    # under the last-modified factor, whatever the minimum says.
    old = time.time() - 10 * 86400
    os.utime(root / "obj.txt", (old, old))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=str(root), **kw)

        def log_message(self, *args):
            pass

    yield from serve_http(Quiet)


def test_cached_object_hit_range_and_local_304(proxy, file_origin):
    # A ten-day-old file stays fresh for two days under the default rule:
    # hits, ranges and the 304 come from memory.
    v = proxy(ALLOW_ALL)
    url = f"http://127.0.0.1:{file_origin}/obj.txt"

    def get(*headers):
        req = f"GET {url} HTTP/1.0\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
        (reply,) = split_replies(raw(v.http_port, req.encode()))
        return reply

    status, h, body = get()
    assert (status, body, h["x-cache"]) == (200, b"0123456789abcdefghij", "MISS from velko-test.example")
    lastmod = h["last-modified"]
    status, h, body = get()
    assert (status, body, h["x-cache"]) == (200, b"0123456789abcdefghij", "HIT from velko-test.example")
    status, h, body = get("Range: bytes=2-5")
    assert status == 206 and body == b"2345"
    assert h["content-range"] == "bytes 2-5/20" and h["content-length"] == "4"
    assert "etag" not in h
    status, h, body = get("Range: bytes=0-1,18-")
    assert status == 206 and h["content-type"].startswith("multipart/byteranges; boundary=")
    assert int(h["content-length"]) == len(body)
    assert b"Content-Range: bytes 0-1/20\r\n\r\n01" in body and b"Content-Range: bytes 18-19/20\r\n\r\nij" in body
    status, h, body = get(f"If-Modified-Since: {lastmod}")
    assert status == 304 and body == b""
    tags = [line.split()[3] for line in access_lines(v, 5)]
    # the range replies are logged with the status the client got
    assert tags == ["TCP_MISS/200", "TCP_MEM_HIT/200", "TCP_MEM_HIT/206", "TCP_MEM_HIT/206",
                    "TCP_IMS_HIT/304"], tags
    v.assert_clean_log()


@pytest.mark.parametrize("size", [10, 50000])
def test_request_body_reaches_the_origin(proxy, origin, size):
    v = proxy(ALLOW_ALL)
    payload = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    head = f"POST http://127.0.0.1:{origin}/post HTTP/1.0\r\nContent-Length: {len(payload)}\r\n\r\n"
    (status, _, body), = split_replies(raw(v.http_port, head.encode() + payload))
    assert status == 200 and body == b"got " + payload
    assert access_lines(v, 1)[0].split()[3] == "TCP_MISS/200"


def test_request_body_over_request_body_max_size_is_413(proxy, origin):
    v = proxy(ALLOW_ALL, settings={"request_body_max_size": "1 KB"})
    head = f"POST http://127.0.0.1:{origin}/post HTTP/1.0\r\nContent-Length: 2000\r\n\r\n"
    (status, h, _), = split_replies(raw(v.http_port, head.encode() + b"z" * 2000))
    assert status == 413 and h["x-velko-error"].startswith("ERR_TOO_BIG")
    assert _Origin.hits == []


def test_accelerator_rewrites_and_refuses_proxy_requests(proxy, origin):
    v = proxy(ALLOW_ALL, settings={"httpd_accel_host": "127.0.0.1", "httpd_accel_port": str(origin),
                                   "httpd_accel_with_proxy": "off"})
    (status, h, body), = split_replies(raw(v.http_port, b"GET /inside HTTP/1.0\r\n\r\n"))
    assert status == 200 and body == b"origin says /inside\n"
    assert h["connection"] == "close" and "proxy-connection" not in h
    (status, h, _), = split_replies(raw(v.http_port, f"GET http://127.0.0.1:{origin}/outside HTTP/1.0\r\n\r\n".encode()))
    assert status == 403 and h["x-velko-error"].startswith("ERR_ACCESS_DENIED")
    assert _Origin.hits == ["/inside"]
    lines = access_lines(v, 2)
    assert lines[0].split()[6] == f"http://127.0.0.1:{origin}/inside"
    assert lines[1].split()[3] == "TCP_DENIED/403"


def test_http_reply_access_deny_replaces_the_reply(proxy, origin):
    v = proxy(["acl all src 0.0.0.0/0.0.0.0", "acl texty rep_mime_type ^text/plain",
               "http_access allow all", "http_reply_access deny texty", "http_reply_access allow all"])
    (status, h, body), = split_replies(raw(v.http_port, f"GET http://127.0.0.1:{origin}/r HTTP/1.0\r\n\r\n".encode()))
    assert status == 403 and h["x-velko-error"].startswith("ERR_ACCESS_DENIED")
    assert b"origin says" not in body
    assert access_lines(v, 1)[0].split()[3] == "TCP_DENIED/403"
    v.assert_clean_log()


def test_urls_with_control_characters_are_logged_escaped(proxy, origin):
    """The escaped log form of such URLs comes from a buffer the codec
    reuses: several in a row, growing, must all log and leave the proxy up."""
    v = proxy(ALLOW_ALL)
    paths = ["/a\x01b", "/c\x02d" + "e" * 200, "/f\x7fg" + "h" * 2000]
    for p in paths:
        raw(v.http_port, f"GET http://127.0.0.1:{origin}{p} HTTP/1.0\r\n\r\n".encode("latin-1"))
    lines = access_lines(v, len(paths))
    assert len(lines) == len(paths), lines
    for line, esc in zip(lines, ["/a%01b", "/c%02d", "/f%7fg"]):
        assert esc in line, line
    out = raw(v.http_port, f"GET http://127.0.0.1:{origin}/plain HTTP/1.0\r\n\r\n".encode())
    assert out.startswith(b"HTTP/1.0 200"), out[:100]
    v.assert_clean_log()
