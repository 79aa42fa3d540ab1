"""Access lists end to end: the closing default without an "all" ACL and
the reply check's opening one, a
rule table over source, destination, port and method through the real proxy
to a small origin on 127.0.0.1, and the refusal of proxy_auth ACLs without
a configured authentication scheme."""
import http.server
import socket
import time

import pytest

from conftest import free_port, serve_http


class _Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    hits = []

    def do_GET(self):
        _Origin.hits.append(self.path)
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_HEAD = do_GET

    def log_message(self, *args):
        pass


@pytest.fixture
def origin():
    _Origin.hits = []
    yield from serve_http(_Origin)


def status_of(port, request, timeout=60):
    """Sends one request and reads the status line; -1 when none came."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request.encode())
        out = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and b"\r\n" not in out:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
    if not out.startswith(b"HTTP/"):
        return -1
    return int(out.split()[1])


def test_missing_all_acl_still_closes_the_proxy(make_velko, origin):
    # The conditional default "http_access deny all" names an ACL that this
    # file never defines: the proxy must stay closed, not open.
    v = make_velko(lines=[])
    v.start()
    assert status_of(v.http_port, f"GET http://127.0.0.1:{origin}/x HTTP/1.0\r\n\r\n") == 403
    assert _Origin.hits == []
    assert "deny line contains no known ACL's: it denies every request" in v.log_text() + v.stderr_text()
    v.assert_clean_log()


def test_replies_pass_without_an_all_acl(make_velko, origin):
    # The built-in "http_reply_access allow all" must not turn into a
    # denial of every reply when no ACL is named "all".
    v = make_velko(lines=["acl me src 127.0.0.1", "http_access allow me",
                          "deny_info ERR_CACHE_ACCESS_DENIED me"])
    v.start()
    assert status_of(v.http_port, f"GET http://127.0.0.1:{origin}/x HTTP/1.0\r\n\r\n") == 200
    assert _Origin.hits == ["/x"]
    v.assert_clean_log()


@pytest.mark.parametrize("entries", ["127.0.0.5-127.0.0.9 127.0.0.1-127.0.0.6",
                                     "127.0.0.0/255.0.0.255 127.0.0.1"])
def test_overlapping_deny_entries_keep_every_address(make_velko, origin, entries):
    v = make_velko(lines=[f"acl blocked src {entries}", "acl all src all",
                          "http_access deny blocked", "http_access allow all"])
    v.start()
    assert status_of(v.http_port, f"GET http://127.0.0.1:{origin}/x HTTP/1.0\r\n\r\n") == 403
    assert _Origin.hits == []


def test_rule_table(make_velko, origin):
    other = free_port()
    v = make_velko(lines=[
        "acl all src 0.0.0.0/0.0.0.0",
        "acl me src 127.0.0.1",
        "acl lan src 10.0.0.0/8",
        "acl here dst 127.0.0.0/8",
        f"acl safe port {origin}",
        "acl head method HEAD",
        "acl secret urlpath_regex -i ^/secret",
        "http_access deny !safe",
        "http_access deny secret",
        "http_access allow lan",
        "http_access deny head",
        "http_access allow me here",
        "http_access deny all",
    ])
    v.start()
    cases = [
        (f"GET http://127.0.0.1:{origin}/open HTTP/1.0\r\n\r\n", 200),
        (f"GET http://127.0.0.1:{origin}/SECRET/x HTTP/1.0\r\n\r\n", 403),
        (f"GET http://127.0.0.1:{other}/open HTTP/1.0\r\n\r\n", 403),
        (f"HEAD http://127.0.0.1:{origin}/open HTTP/1.0\r\n\r\n", 403),
        (f"GET http://localhost:{origin}/byname HTTP/1.0\r\n\r\n", 200),
    ]
    for request, want in cases:
        assert status_of(v.http_port, request) == want, (request, v.log_text()[-4000:])
    assert _Origin.hits == ["/open", "/byname"]
    v.assert_clean_log()


def test_proxy_auth_without_a_scheme_refuses_the_configuration(make_velko):
    v = make_velko(lines=["acl users proxy_auth REQUIRED", "http_access allow users"])
    r = v.run("-k", "parse", timeout=60)
    out = (r.stdout + r.stderr).decode(errors="replace") + v.log_text()
    assert r.returncode != 0, out
    assert "because no authentication schemes are fully configured" in out
