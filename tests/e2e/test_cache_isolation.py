"""What one client or origin can make the cache serve to another: scripted
origins on 127.0.0.x, a first client that tries to plant a reply, and a
second client whose answer must come from its own URL's origin, made for a
request like its own."""
import email.utils
import http.server
import random
import socket
import threading
import time

import pytest

from conftest import serve_http

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]
PLANTED = b"mallory's copy\n"


class Origin:
    """A scripted origin: answer(request) gives (status, [(name, value)], body),
    the body bytes or a list of byte pieces and events to wait for between
    them; the request's body is in request.body. Every request it saw is
    kept in .seen as (path, headers, body)."""

    def __init__(self, answer, host="127.0.0.1", port=None):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                self.body = body
                seen.append((self.path, self.headers, body))
                status, headers, out = answer(self)
                pieces = [out] if isinstance(out, bytes) else out
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                if status != 304:
                    size = sum(len(p) for p in pieces if isinstance(p, bytes))
                    self.send_header("Content-Length", str(size))
                self.end_headers()
                for p in pieces:
                    if isinstance(p, bytes):
                        self.wfile.write(p)
                        self.wfile.flush()
                    else:
                        p.wait(30)

            def log_message(self, *args):
                pass

        self._server = serve_http(Handler, host, port)
        self.host = host
        self.port = next(self._server)

    def url(self, path="/"):
        return f"http://{self.host}:{self.port}{path}"

    def close(self):
        self._server.close()


@pytest.fixture
def origins():
    made = []

    def start(answer, host="127.0.0.1", port=None):
        o = Origin(answer, host, port)
        made.append(o)
        return o

    yield start
    for o in made:
        o.close()


@pytest.fixture
def proxy(make_velko):
    def start(settings=None, lines=()):
        return make_velko(settings=settings, lines=ALLOW_ALL + list(lines)).start()
    return start


def read_until(sock, marker, deadline):
    """Bytes until the marker has arrived (None: until the peer closes)."""
    got = b""
    while marker is None or marker not in got:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def parse_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.append((name.strip().lower(), value.strip()))
    return int(lines[0].split()[1]), headers, body


def fetch(v, url, headers=(), body=b"", timeout=20):
    """One raw request through the proxy: (status, [(name, value)], body)."""
    text = f"GET {url} HTTP/1.0\r\n" + "".join(f"{k}: {val}\r\n" for k, val in headers)
    if body:
        text += f"Content-Length: {len(body)}\r\n"
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=timeout) as s:
        s.sendall(text.encode("latin-1") + b"\r\n" + body)
        raw = read_until(s, None, time.monotonic() + timeout)
    return parse_reply(raw)


def header(headers, name):
    return [value for k, value in headers if k == name]


# ---------------------------------------------------------------------------
# A URL and its Vary mark never spell another URL's key.

def port_pair(origins, answer, host, digit):
    """Origins on ports A and A followed by the digit: "http://host:A" and a
    mark that starts with the digit read like the second one's URL."""
    rng = random.SystemRandom()
    for _ in range(50):
        a = rng.randint(1100, 3276)
        try:
            first = origins(answer, host, a)
        except OSError:
            continue
        try:
            return first, origins(answer, host, int(f"{a}{digit}"))
        except OSError:
            first.close()
    pytest.skip("no free pair of ports A and A*10+D")


def planting(vary):
    def answer(req):
        if req.path in ("/", "/p"):
            return 200, [("Cache-Control", "max-age=3600"), ("Vary", vary)], PLANTED
        return 200, [("Cache-Control", "max-age=3600")], b"real " + req.path.encode()
    return answer


@pytest.mark.parametrize("attack,vary,victim", [
    ("{a}", "{d}/page", "{b}/page"),   # the mark's digit extends the port
    ("{a}/p", "age", "{a}/page"),      # the mark extends the path
    ("{a}", "/page", "{a}/page"),      # a URL without a path, the mark as its path
])
def test_a_url_with_a_vary_mark_never_names_another_url(proxy, origins, attack, vary, victim):
    v = proxy()
    d = str(random.randint(0, 9))
    first, second = port_pair(origins, planting(vary.format(d=d)), "127.0.0.3", d)
    urls = {"a": first.url(""), "b": second.url(""), "d": d}
    s, h, body = fetch(v, attack.format(**urls))
    assert s == 200 and body == PLANTED
    s, h, body = fetch(v, victim.format(**urls))
    assert s == 200 and body == b"real /page", (h, body)
    assert header(h, "x-cache")[0].startswith("MISS")
    v.assert_clean_log()


# ---------------------------------------------------------------------------
# An empty element of a list (Cache-Control, Pragma, Vary) never hides the
# rest of the list.

def per_user(fields):
    def answer(req):
        return 200, fields, b"page for " + req.headers.get("Cookie", "").encode()
    return answer


@pytest.mark.parametrize("fields", [
    [("Cache-Control", "max-age=3600,,private")],
    [("Cache-Control", "max-age=3600"), ("Cache-Control", ", private")],
    [("Cache-Control", "max-age=3600, , no-store")],
    [("Cache-Control", "max-age=3600"), ("Cache-Control", ""), ("Cache-Control", "private")],
    [("Cache-Control", "max-age=3600"), ("Pragma", ", no-cache")],
    [("Cache-Control", "max-age=3600"), ("Vary", "accept, , *")],
    [("Cache-Control", "max-age=3600"), ("Vary", ",*")],
    [("Cache-Control", "max-age=3600"), ("Vary", "Accept-Encoding, , Cookie")],
], ids=lambda f: " | ".join(f"{k}: {v}" for k, v in f))
def test_an_empty_list_element_hides_nothing_after_it(proxy, origins, fields):
    v = proxy()
    o = origins(per_user(fields), "127.0.0.2")
    for user in ("alice", "bob"):
        s, h, body = fetch(v, o.url("/account"), [("Cookie", f"user={user}")])
        assert s == 200 and body == f"page for user={user}".encode(), (user, h)
    assert len(o.seen) == 2
    v.assert_clean_log()


# ---------------------------------------------------------------------------
# The origin's Set-Cookie reaches only the client whose request made the
# fetch, not one that joins it while the body is still coming.

def test_a_client_joining_a_fetch_never_gets_the_first_clients_cookie(proxy, origins):
    v = proxy()
    joined = threading.Event()

    def answer(req):
        return 200, [("Cache-Control", "max-age=3600"), ("Set-Cookie", "session=SECRET-4")], \
            [b"first half ", joined, b"second half\n"]
    o = origins(answer, "127.0.0.2")
    request = f"GET {o.url('/slow')} HTTP/1.0\r\n\r\n".encode()
    deadline = time.monotonic() + 20
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as a, \
            socket.create_connection(("127.0.0.1", v.http_port), timeout=20) as b:
        try:
            a.sendall(request)
            got_a = read_until(a, b"first half", deadline)
            b.sendall(request)
            got_b = read_until(b, b"\r\n\r\n", deadline)
        finally:
            joined.set()
        got_a += read_until(a, None, deadline)
        got_b += read_until(b, None, deadline)
    sa, ha, body_a = parse_reply(got_a)
    sb, hb, body_b = parse_reply(got_b)
    assert sa == sb == 200 and body_a == body_b == b"first half second half\n"
    assert header(ha, "set-cookie") == ["session=SECRET-4"]
    assert header(hb, "set-cookie") == [], hb
    assert len(o.seen) == 1, "the second client joined the first one's fetch"
    v.assert_clean_log()


# ---------------------------------------------------------------------------
# Revalidating its own stale copy, the proxy sends only that copy's
# validator: a 304 meant for the client's entity tag never refreshes it.

VERSIONS = {
    "v1": "Mon, 01 Jan 2024 00:00:00 GMT",
    "v2": "Tue, 02 Jan 2024 00:00:00 GMT",
}


@pytest.mark.parametrize("client_tag", ['"v2"', "*"])
def test_a_304_for_the_clients_tag_never_refreshes_the_old_copy(proxy, origins, client_tag):
    v = proxy()
    state = {"now": "v1"}

    def answer(req):
        tag = state["now"]
        fresh = [("ETag", f'"{tag}"'), ("Last-Modified", VERSIONS[tag])]
        inm = req.headers.get("If-None-Match")
        ims = req.headers.get("If-Modified-Since")
        if inm is not None:
            if inm.strip() in ("*", f'"{tag}"'):
                return 304, fresh + [("Cache-Control", "max-age=3600")], b""
        elif ims and email.utils.parsedate_to_datetime(ims) >= \
                email.utils.parsedate_to_datetime(VERSIONS[tag]):
            return 304, fresh + [("Cache-Control", "max-age=3600")], b""
        return 200, fresh + [("Cache-Control", "max-age=1")], f"content {tag}\n".encode()
    o = origins(answer, "127.0.0.2")
    url = o.url("/doc")
    assert fetch(v, url)[2] == b"content v1\n"
    state["now"] = "v2"
    time.sleep(2.5)  # the copy's max-age of 1 second is over
    s, h, body = fetch(v, url, [("If-None-Match", client_tag)])
    assert s in (200, 304)
    s, h, body = fetch(v, url)
    assert s == 200 and body == b"content v2\n", (h, body)
    v.assert_clean_log()


# ---------------------------------------------------------------------------
# The Vary mark is made of what the origin was sent: every Cookie field, and
# nothing that the request's Connection list kept from it.

def cookie_page(req):
    cookies = "; ".join(req.headers.get_all("Cookie") or [])
    return 200, [("Cache-Control", "max-age=3600"), ("Vary", "Cookie")], f"page for {cookies}".encode()


@pytest.mark.parametrize("victim", [
    [("Cookie", "lang=en")],
    [("Cookie", "lang=en"), ("Cookie", "session=BOB")],
])
def test_every_cookie_field_is_part_of_the_vary_mark(proxy, origins, victim):
    v = proxy()
    o = origins(cookie_page, "127.0.0.2")
    url = o.url("/home")
    s, h, body = fetch(v, url, [("Cookie", "lang=en"), ("Cookie", "session=MALLORY")])
    assert body == b"page for lang=en; session=MALLORY"
    s, h, body = fetch(v, url, victim)
    assert s == 200 and body == ("page for " + "; ".join(c for _, c in victim)).encode(), (h, body)
    v.assert_clean_log()


def test_a_field_kept_from_the_origin_is_not_part_of_the_vary_mark(proxy, origins):
    def answer(req):
        fields = [("Cache-Control", "max-age=3600"), ("Vary", "Origin")]
        origin = req.headers.get("Origin")
        if origin is None:
            return 200, fields, b"no cors\n"
        return 200, fields + [("Access-Control-Allow-Origin", origin)], f"cors for {origin}\n".encode()
    v = proxy()
    o = origins(answer, "127.0.0.2")
    url = o.url("/api")
    s, h, body = fetch(v, url, [("Origin", "https://app.example"), ("Connection", "Origin")])
    assert body == b"no cors\n", "the Connection list kept Origin from the origin"
    s, h, body = fetch(v, url, [("Origin", "https://app.example")])
    assert s == 200 and body == b"cors for https://app.example\n", (h, body)
    assert header(h, "access-control-allow-origin") == ["https://app.example"]
    v.assert_clean_log()


# ---------------------------------------------------------------------------
# With request_entities on, a GET may carry a body the key knows nothing of:
# its reply is never stored for the plain GET.

def test_a_get_with_a_body_never_answers_the_plain_get(proxy, origins):
    def answer(req):
        return 200, [("Cache-Control", "max-age=3600")], b"got body: " + req.body
    v = proxy(settings={"request_entities": "on"})
    o = origins(answer, "127.0.0.2")
    url = o.url("/gb")
    s, h, body = fetch(v, url, body=b"EVIL!")
    assert s == 200 and body == b"got body: EVIL!"
    s, h, body = fetch(v, url)
    assert s == 200 and body == b"got body: ", (h, body)
    assert [seen[2] for seen in o.seen] == [b"EVIL!", b""]
    v.assert_clean_log()


# ---------------------------------------------------------------------------
# An accelerator with one backend that also serves proxy requests: the
# backend's reply for a Host it names is never a proxy client's answer for
# that host's URL, nor the other way round.

def same_port_pair(origins, backend_answer, other_answer):
    for _ in range(20):
        backend = origins(backend_answer, "127.0.0.1")
        try:
            return backend, origins(other_answer, "127.0.0.2", backend.port)
        except OSError:
            backend.close()
    pytest.skip("no port free on both 127.0.0.1 and 127.0.0.2")


@pytest.mark.parametrize("order", [("accelerated", "proxy"), ("proxy", "accelerated")])
def test_the_accelerators_backend_and_a_proxied_host_stay_apart(proxy, origins, order):
    fresh = [("Cache-Control", "max-age=3600")]
    backend, other = same_port_pair(
        origins,
        lambda req: (200, fresh, b"backend's page for " + req.headers.get("Host", "").encode()),
        lambda req: (200, fresh, b"127.0.0.2's own page"))
    v = proxy(settings={"httpd_accel_host": "127.0.0.1", "httpd_accel_port": str(backend.port),
                        "httpd_accel_single_host": "on", "httpd_accel_uses_host_header": "on",
                        "httpd_accel_with_proxy": "on"})
    ways = {
        "accelerated": (("/a", [("Host", "127.0.0.2")]),
                        f"backend's page for 127.0.0.2:{backend.port}".encode()),
        "proxy": ((other.url("/a"), []), b"127.0.0.2's own page"),
    }
    for way in order:
        (url, fields), expected = ways[way]
        s, h, body = fetch(v, url, fields)
        assert s == 200 and body == expected, (way, h, body)
    assert len(backend.seen) == len(other.seen) == 1
    v.assert_clean_log()
