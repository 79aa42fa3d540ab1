"""The proxy between curl and nginx on 127.0.0.1: misses and memory hits,
reloads and revalidation, request bodies, failure pages, reuse of idle
server connections, the accelerator and byte ranges from the cache."""
import email.utils
import os
import pathlib
import re
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import curl_request, exchange, free_port

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]


def curl(v, url, *args, proxy=True, timeout=60):
    """One request through the proxy: (status, headers, body)."""
    return curl_request(v.http_port, url, *args, proxy=proxy, timeout=timeout)


def linked(binary, symbol):
    """Whether the program defines a function (a module that may come later)."""
    r = subprocess.run(["nm", "--defined-only", str(binary)], capture_output=True, text=True, timeout=60)
    return symbol in r.stdout


def access_lines(v, count, timeout=30):
    return v.access_lines(count, timeout)


@pytest.fixture
def setup(make_velko, make_nginx):
    """An nginx with a 100 KB file of every byte value, and a proxy."""
    def start(lines=(), settings=None, locations=""):
        n = make_nginx(locations)
        data = bytes((i * 7 + i // 256) % 256 for i in range(100 * 1024))
        (n.www / "blob.bin").write_bytes(data)
        (n.www / "small.txt").write_text("small object\n")
        # Objects stay whole in memory: these are the memory cache's tests.
        settings = {"maximum_object_size_in_memory": "8 MB", **(settings or {})}
        v = make_velko(settings=settings, lines=ALLOW_ALL + list(lines))
        v.start()
        return v, n, data
    return start


def test_get_is_byte_exact_and_second_get_is_a_memory_hit(setup):
    v, n, data = setup()
    # modified ten days ago: the default rule (20% of that) keeps it fresh for two
    old = time.time() - 10 * 86400
    os.utime(n.www / "blob.bin", (old, old))
    url = f"http://127.0.0.1:{n.port}/blob.bin"
    s1, h1, b1 = curl(v, url)
    assert s1 == 200 and b1 == data
    assert h1["x-cache"].startswith("MISS")
    s2, h2, b2 = curl(v, url)
    assert s2 == 200 and b2 == data
    assert h2["x-cache"].startswith("HIT")
    log = access_lines(v, 2)
    assert "TCP_MISS/200" in log[0] and "DIRECT/" in log[0], log
    v.assert_clean_log()
    assert "TCP_MEM_HIT/200" in log[1], log
    assert len(n.log_lines(1)) == 1, "the hit never reached the origin"


@pytest.mark.parametrize("reload_header", ["Cache-Control: no-cache", "Pragma: no-cache"])
def test_client_reload_goes_to_the_origin(setup, reload_header):
    v, n, data = setup()
    url = f"http://127.0.0.1:{n.port}/small.txt"
    assert curl(v, url)[0] == 200
    s, _, body = curl(v, url, "-H", reload_header)
    assert s == 200 and body == b"small object\n"
    assert len(n.log_lines(2)) == 2
    assert "TCP_MEM_HIT" not in access_lines(v, 2)[1]


def test_ims_request_gets_304(setup):
    v, n, data = setup()
    url = f"http://127.0.0.1:{n.port}/small.txt"
    s, h, _ = curl(v, url)
    assert s == 200
    s2, _, body = curl(v, url, "-H", "If-Modified-Since: " + h["last-modified"])
    assert s2 == 304 and body == b""


def test_404_passes_on(setup):
    v, n, _ = setup()
    s, h, body = curl(v, f"http://127.0.0.1:{n.port}/nothing-here")
    assert s == 404
    assert b"404" in body
    assert "TCP_MISS/404" in access_lines(v, 1)[0]


@pytest.mark.parametrize("method", ["POST", "PUT"])
def test_request_bodies_arrive_intact(setup, method):
    v, n, _ = setup()
    body = bytes(range(256)) * 200  # 51200 bytes, more than one piece
    with tempfile.NamedTemporaryFile() as f:
        f.write(body)
        f.flush()
        s, _, reply = curl(v, f"http://127.0.0.1:{n.port}/upload", "-X", method,
                           "--data-binary", f"@{f.name}", "-H", "Content-Type: application/octet-stream")
    assert s == 200 and reply == b"stored\n"
    entries = [e for e in n.log_lines(2) if e[0] == "/upload"]
    assert entries and entries[0][4] != "-", entries
    assert pathlib.Path(entries[0][4]).read_bytes() == body


def test_refused_connection_gives_the_connect_failure_page(setup):
    v, n, _ = setup()
    dead = free_port()
    s, h, body = curl(v, f"http://127.0.0.1:{dead}/x")
    assert s == 503
    assert h.get("x-velko-error", "").startswith("ERR_CONNECT_FAIL"), h
    assert "TCP_MISS/503" in access_lines(v, 1)[0]


def test_silent_origin_gives_the_read_timeout_page(setup):
    v, n, _ = setup(settings={"read_timeout": "2 seconds", "forward_timeout": "2 seconds"})
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    port = lsock.getsockname()[1]
    held = []
    stop = threading.Event()

    def hold():
        lsock.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(lsock.accept()[0])
            except socket.timeout:
                pass

    t = threading.Thread(target=hold, daemon=True)
    t.start()
    try:
        s, h, body = curl(v, f"http://127.0.0.1:{port}/slow", timeout=30)
    finally:
        stop.set()
        t.join(5)
        for c in held:
            c.close()
        lsock.close()
    assert s == 504
    assert h.get("x-velko-error", "").startswith("ERR_READ_TIMEOUT"), h
    assert "TCP_MISS/504" in access_lines(v, 1)[0]


def test_second_request_reuses_the_idle_server_connection(setup):
    v, n, data = setup()
    for path in ("/small.txt", "/blob.bin"):
        assert curl(v, f"http://127.0.0.1:{n.port}{path}")[0] == 200
    entries = n.log_lines(2)
    assert len(entries) == 2
    assert entries[0][2] == entries[1][2], entries  # one connection
    assert entries[1][3] == "2", entries


def test_accelerator_serves_the_origin(setup, make_nginx):
    n = make_nginx()
    (n.www / "page.html").write_text("<p>accelerated</p>\n")
    v, _, _ = setup(settings={"httpd_accel_host": "127.0.0.1", "httpd_accel_port": str(n.port),
                              "httpd_accel_single_host": "on"})
    s, _, body = curl(v, f"http://127.0.0.1:{v.http_port}/page.html", proxy=False)
    assert s == 200 and body == b"<p>accelerated</p>\n"


def test_byte_ranges_from_the_cached_object(setup):
    v, n, data = setup()
    url = f"http://127.0.0.1:{n.port}/blob.bin"
    assert curl(v, url)[2] == data
    s, h, body = curl(v, url, "-r", "0-99")
    assert s == 206 and body == data[:100]
    s, h, body = curl(v, url, "-r", "0-9,500-509")
    assert s == 206
    assert h["content-type"].startswith("multipart/byteranges"), h
    assert data[:10] in body and data[500:510] in body
    # the object came once; later requests at most revalidated it
    assert [e[1] for e in n.log_lines(1)][1:] in ([], ["304"], ["304", "304"]), n.log_lines(1)


try:
    # dnsmasq answering on port 53 of a loopback address of its own
    from test_dns import dnsmasq53  # noqa: F401
except ImportError:  # pragma: no cover
    @pytest.fixture
    def dnsmasq53():
        pytest.skip("the name-server fixture is not in the tree")


def test_unknown_host_gives_the_dns_failure_page(make_velko, dnsmasq53):
    v = make_velko(settings={"dns_nameservers": dnsmasq53}, lines=ALLOW_ALL).start()
    s, h, body = curl(v, "http://nosuch.test/x")
    assert s == 503
    assert h.get("x-velko-error", "").startswith("ERR_DNS_FAIL"), h
    assert b"nosuch.test" in body
    assert "TCP_MISS/503" in access_lines(v, 1)[0]


@pytest.mark.parametrize("extra,page", [
    ([], "ERR_FORWARDING_DENIED"),
    (["deny_info ERR_ACCESS_DENIED nomiss"], "ERR_ACCESS_DENIED"),
])
def test_miss_access_denies_with_its_page(setup, extra, page):
    v, n, _ = setup(lines=["acl nomiss src 127.0.0.1/255.255.255.255", "miss_access deny nomiss"] + extra)
    s, h, _ = curl(v, f"http://127.0.0.1:{n.port}/small.txt")
    assert s == 403
    assert h.get("x-velko-error", "").startswith(page), h
    assert n.log_lines(0, timeout=0.5) == [], "a denied miss never reaches the origin"


def test_large_object_with_parallel_and_departing_clients(setup):
    """A 4 MB object goes out in large pieces: byte exact for clients that
    share the miss and for hits, and a client leaving mid-body harms none."""
    # 4 MB of body and its header: above the default largest object
    v, n, _ = setup(settings={"maximum_object_size": "8 MB"})
    data = os.urandom(4 * 1024 * 1024)
    (n.www / "large.bin").write_bytes(data)
    old = time.time() - 10 * 86400
    os.utime(n.www / "large.bin", (old, old))
    url = f"http://127.0.0.1:{n.port}/large.bin"
    results = [None] * 4

    def fetch(i):
        results[i] = curl(v, url)
    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert all(r is not None and r[0] == 200 and r[2] == data for r in results)
    # a client that reads part of the body and goes away
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=10) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        got = 0
        while got < 300 * 1024:
            chunk = s.recv(65536)
            assert chunk
            got += len(chunk)
    s2, h2, b2 = curl(v, url)
    assert s2 == 200 and b2 == data and h2["x-cache"].startswith("HIT")
    # hits that send no body, or part of it, from the same cached object
    s3, h3, b3 = curl(v, url, "-I")
    # (curl -I writes the header itself as the body)
    assert s3 == 200 and b3.startswith(b"HTTP/") and len(b3) < 1000 and h3["content-length"] == str(len(data))
    s4, _, b4 = curl(v, url, "-H", "If-Modified-Since: " + h2["last-modified"])
    assert s4 == 304 and b4 == b""
    s5, _, b5 = curl(v, url, "-r", "70000-70099")
    assert s5 == 206 and b5 == data[70000:70100]
    assert "TCP_MEM_HIT/200" in access_lines(v, 9)[-4]
    v.assert_clean_log()


def test_pipelined_large_hits_arrive_whole_and_in_order(setup):
    """Large hits queued behind each other on one connection: each waits
    for its turn with its own buffer and arrives byte exact."""
    v, n, data = setup()
    old = time.time() - 10 * 86400
    os.utime(n.www / "blob.bin", (old, old))
    url = f"http://127.0.0.1:{n.port}/blob.bin"
    small = f"http://127.0.0.1:{n.port}/small.txt"
    assert curl(v, url)[2] == data and curl(v, small)[0] == 200
    req = "".join(f"GET {u} HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n" for u in (url, small, url))
    req += f"GET {url} HTTP/1.0\r\n\r\n"
    got = exchange(v.http_port, req.encode())
    bodies = []
    while got:
        head, sep, rest = got.partition(b"\r\n\r\n")
        assert sep and head.startswith(b"HTTP/1.0 200"), head[:80]
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        bodies.append(rest[:length])
        got = rest[length:]
    assert bodies == [data, b"small object\n", data, data]
    v.assert_clean_log()


def test_large_variants_are_served_each_its_own(make_velko):
    """An object that varies on Accept-Encoding: a request for the other
    variant finds the first, is looked up again and gets its own."""
    import http.server
    from conftest import serve_http

    class Varying(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            enc = self.headers.get("Accept-Encoding", "none")
            body = (enc.encode() + b":") * 3000
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "max-age=3600")
            self.send_header("Vary", "Accept-Encoding")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    origin = serve_http(Varying)
    port = next(origin)
    try:
        v = make_velko(lines=ALLOW_ALL)
        v.start()
        url = f"http://127.0.0.1:{port}/v"
        for enc, cache in [("gzip", "MISS"), ("gzip", "HIT"), ("br", "MISS"), ("br", "HIT"), ("gzip", "HIT")]:
            s, h, body = curl(v, url, "-H", "Accept-Encoding: " + enc)
            assert s == 200 and body == (enc.encode() + b":") * 3000, (enc, cache)
            assert h["x-cache"].startswith(cache), (enc, cache, h["x-cache"])
        v.assert_clean_log()
    finally:
        origin.close()
