"""Reply bodies sent from where they lie: memory hits straight from the
object's pages, disk hits straight from the swap file, each to a client that
reads slowly (so the kernel takes them in parts), byte for byte; ranges that
cross page boundaries; a second reader joining while the swap file is still
being written; keep-alive after a large body."""
import email.utils
import http.client
import http.server
import os
import re
import socket
import threading
import time

import pytest

from conftest import serve_http
from test_disk_cache import restarted, store_log, wait_for
from test_proxy_http import ALLOW_ALL, access_lines, curl

MB = 1024 * 1024


def pattern(n, seed):
    """Bytes that differ from page to page, so a misplaced page shows."""
    block = bytes((i * 7 + seed) % 251 for i in range(4093))
    return (block * (n // len(block) + 1))[:n]


def slow_get(v, url, keep_alive=False, sock=None, rcvbuf=16384):
    """A GET through the proxy by a client with a small receive buffer that
    reads a little at a time: (status, body, socket when kept)."""
    s = sock
    if s is None:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(60)
        s.connect(("127.0.0.1", v.http_port))
    conn = "Proxy-Connection: keep-alive\r\n" if keep_alive else ""
    s.sendall(f"GET {url} HTTP/1.0\r\n{conn}\r\n".encode())
    reply = http.client.HTTPResponse(s)
    reply.begin()
    body = bytearray()
    reads = 0
    while True:
        chunk = reply.read(4096)
        if not chunk:
            break
        body += chunk
        reads += 1
        if reads % 16 == 0:
            time.sleep(0.002)
    status = reply.status
    if keep_alive:
        return status, bytes(body), s
    s.close()
    return status, bytes(body), None


@pytest.fixture
def origin(make_nginx):
    """nginx with objects old enough to be fresh, and a slow location."""
    n = make_nginx("location /slow/ { limit_rate 400k; }")
    (n.www / "slow").mkdir()
    files = {
        "mem.bin": pattern(3 * MB + 1234, 1),
        "disk.bin": pattern(3 * MB + 77, 2),
        "pages.bin": pattern(20000, 3),
        "slow/grow.bin": pattern(1 * MB + 4321, 4),
    }
    old = time.time() - 10 * 86400
    for name, data in files.items():
        path = n.www / name
        path.write_bytes(data)
        os.utime(path, (old, old))
    return n, files


@pytest.mark.parametrize("name,settings,tag", [
    # memory hits go out from the object's pages
    ("mem.bin", {"cache_mem": "64 MB", "maximum_object_size_in_memory": "8 MB"}, "TCP_MEM_HIT/200"),
    # memory far smaller than the object: hits go out from the swap file
    ("disk.bin", {"cache_mem": "1 MB"}, "TCP_HIT/200"),
])
def test_hits_reach_a_slow_reader_whole(make_velko, origin, name, settings, tag):
    n, files = origin
    data = files[name]
    v = make_velko(settings=settings, lines=ALLOW_ALL)
    v.start()
    url = f"http://127.0.0.1:{n.port}/{name}"
    s1, _, b1 = curl(v, url)
    assert s1 == 200 and b1 == data
    assert wait_for(lambda: "SWAPOUT" in store_log(v))
    for _ in range(2):
        s, body, _ = slow_get(v, url)
        assert s == 200 and body == data
    # Two bodies on one connection: the first one's end is where the next
    # reply begins.
    s, body, sock = slow_get(v, url, keep_alive=True)
    assert s == 200 and body == data
    s, body, sock = slow_get(v, url, keep_alive=True, sock=sock)
    sock.close()
    assert s == 200 and body == data
    lines = access_lines(v, 5)
    assert all(tag in line for line in lines[1:]), lines
    assert len(n.log_lines(1)) == 1, "every hit came from the cache"
    v.assert_clean_log()


def test_ranges_across_page_boundaries_are_cut_from_the_right_pages(make_velko, origin):
    n, files = origin
    v = make_velko(settings={"maximum_object_size_in_memory": "8 MB"}, lines=ALLOW_ALL)
    v.start()
    url = f"http://127.0.0.1:{n.port}/pages.bin"
    data = files["pages.bin"]
    assert curl(v, url)[0] == 200
    # The stored object is the reply header and then the body: body offsets
    # near 4096 - header size and near 8192 cross pages in memory.
    cases = [(4000, 4200), (4090, 4100), (8000, 12500), (0, 19999), (16380, 16390)]
    for first, last in cases:
        s, h, b = curl(v, url, "-H", f"Range: bytes={first}-{last}")
        assert s == 206, (first, last)
        assert b == data[first:last + 1], (first, last)
        assert h["content-range"] == f"bytes {first}-{last}/{len(data)}"
    s, h, b = curl(v, url, "-H", "Range: bytes=4090-4100,8190-8200")
    assert s == 206 and h["content-type"].startswith("multipart/byteranges")
    assert data[4090:4101] in b and data[8190:8201] in b
    assert all("TCP_MEM_HIT/206" in line for line in access_lines(v, 7)[1:])
    v.assert_clean_log()


def test_a_reader_joining_while_the_swap_file_is_written_gets_every_byte(make_velko, origin):
    n, files = origin
    data = files["slow/grow.bin"]
    # Small memory: the object goes to disk while it arrives.
    v = make_velko(settings={"cache_mem": "1 MB", "maximum_object_size_in_memory": "64 KB"},
                   lines=ALLOW_ALL)
    v.start()
    url = f"http://127.0.0.1:{n.port}/slow/grow.bin"
    results = {}

    def fetch(name):
        results[name] = slow_get(v, url)

    first = threading.Thread(target=fetch, args=("first",))
    first.start()
    # The second reader comes once part of the object is on disk.
    assert wait_for(lambda: any(p.is_file() and p.stat().st_size > 100000
                                for p in v.cache_dir.rglob("0*")), timeout=30)
    second = threading.Thread(target=fetch, args=("second",))
    second.start()
    first.join(60)
    second.join(60)
    assert not first.is_alive() and not second.is_alive()
    for name in ("first", "second"):
        s, body, _ = results[name]
        assert s == 200 and body == data, name
    assert wait_for(lambda: "SWAPOUT" in store_log(v))
    s, body, _ = slow_get(v, url)
    assert s == 200 and body == data
    assert "TCP_HIT/200" in access_lines(v, 3)[2]
    assert len(n.log_lines(1)) == 1, "one fetch served all three"
    v.assert_clean_log()


def read_to_close(s, raw):
    """Appends what the socket gives until the proxy closes it."""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return raw
        raw += chunk


def raw_get(v, url):
    """A plain HTTP/1.0 GET read to the close: (header bytes, body bytes)."""
    with socket.create_connection(("127.0.0.1", v.http_port), timeout=60) as s:
        s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
        raw = read_to_close(s, bytearray())
    head, sep, body = bytes(raw).partition(b"\r\n\r\n")
    assert sep, raw[:200]
    return head + sep, body


# Bodies that end before, at and after the end of the object's first page
# (the stored header takes its first few hundred bytes), and a few pages on.
FIRST_PAGE_SIZES = [0, 1, 3000, 3600, 3700, 3800, 3900, 4095, 4096, 4097, 8192, 65536, 100 * 1024 + 3]


@pytest.mark.parametrize("settings,restart,tag", [
    ({"cache_mem": "64 MB", "maximum_object_size_in_memory": "8 MB"}, False, "TCP_MEM_HIT/200"),
    # started again, the proxy holds every object on disk only: each hit reads its swap file
    ({"cache_mem": "1 MB"}, True, "TCP_HIT/200"),
])
def test_hit_bodies_around_the_first_page_are_sent_once_each(make_velko, make_nginx, settings, restart, tag):
    n = make_nginx()
    old = time.time() - 10 * 86400
    for i, size in enumerate(FIRST_PAGE_SIZES):
        path = n.www / f"b{size}.bin"
        path.write_bytes(pattern(size, i))
        os.utime(path, (old, old))
    v = make_velko(settings=settings, lines=ALLOW_ALL)
    v.start()
    for i, size in enumerate(FIRST_PAGE_SIZES):
        url = f"http://127.0.0.1:{n.port}/b{size}.bin"
        _, body = raw_get(v, url)
        assert body == pattern(size, i), size
    assert wait_for(lambda: store_log(v).count("SWAPOUT") >= len(FIRST_PAGE_SIZES))
    if restart:
        v.stop()
        restarted(v)
    sent = []
    for i, size in enumerate(FIRST_PAGE_SIZES):
        url = f"http://127.0.0.1:{n.port}/b{size}.bin"
        head, body = raw_get(v, url)
        assert body == pattern(size, i), size
        assert b"\r\nContent-Length: %d\r\n" % size in head, (size, head)
        sent.append(len(head) + len(body))
    lines = access_lines(v, 2 * len(FIRST_PAGE_SIZES))[len(FIRST_PAGE_SIZES):]
    for size, line, total in zip(FIRST_PAGE_SIZES, lines, sent):
        fields = line.split()
        assert fields[3] == tag and int(fields[4]) == total, (size, line)
    assert len(n.log_lines(len(FIRST_PAGE_SIZES))) == len(FIRST_PAGE_SIZES), "every hit came from the cache"
    v.assert_clean_log()


class _PausingOrigin(http.server.BaseHTTPRequestHandler):
    """Sends the header and the first part of a body in one write, then
    waits for the test before sending the rest."""
    protocol_version = "HTTP/1.0"
    first = 0
    total = 0
    go_on = threading.Event()

    def do_GET(self):
        cls = _PausingOrigin
        data = pattern(cls.total, 5)
        now = email.utils.formatdate(usegmt=True)
        old = email.utils.formatdate(time.time() - 10 * 86400, usegmt=True)
        head = (f"HTTP/1.0 200 OK\r\nDate: {now}\r\nLast-Modified: {old}\r\n"
                f"Content-Type: application/octet-stream\r\n"
                f"Cache-Control: max-age=3600\r\nContent-Length: {cls.total}\r\n\r\n").encode()
        self.wfile.write(head + data[:cls.first])
        self.wfile.flush()
        cls.go_on.wait(60)
        self.wfile.write(data[cls.first:])

    def log_message(self, *args):
        pass


# First parts within the first copy, around its end, and many pages past it.
@pytest.mark.parametrize("first", [500, 3900, 4096, 30000, 64 * 1024 + 5])
def test_a_miss_sends_what_has_arrived_before_the_rest_comes(make_velko, first):
    # The header of an object still arriving may leave with body bytes that
    # are in already, never waiting for bytes still to come.
    _PausingOrigin.first, _PausingOrigin.total = first, first + 50000
    _PausingOrigin.go_on = threading.Event()
    data = pattern(_PausingOrigin.total, 5)
    v = make_velko(settings={"cache_mem": "64 MB", "maximum_object_size_in_memory": "8 MB"}, lines=ALLOW_ALL)
    v.start()
    origin = serve_http(_PausingOrigin)
    port = next(origin)
    try:
        url = f"http://127.0.0.1:{port}/pause.bin"
        with socket.create_connection(("127.0.0.1", v.http_port), timeout=30) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
            got = bytearray()
            while True:
                head, sep, body = bytes(got).partition(b"\r\n\r\n")
                if sep and len(body) >= first:
                    break
                chunk = s.recv(65536)  # times out when the head waits for the rest
                assert chunk, got[:200]
                got += chunk
            assert body == data[:first]
            _PausingOrigin.go_on.set()
            read_to_close(s, got)
        head, _, body = bytes(got).partition(b"\r\n\r\n")
        assert body == data
        line = access_lines(v, 1)[0].split()
        assert line[3] == "TCP_MISS/200" and int(line[4]) == len(got), line
        # what was stored is what was sent
        s2, _, b2 = curl(v, url)
        assert s2 == 200 and b2 == data
        assert "TCP_MEM_HIT/200" in access_lines(v, 2)[1]
    finally:
        _PausingOrigin.go_on.set()
        next(origin, None)
    v.assert_clean_log()


def kernel_counts_cached_pages():
    """Whether this kernel tells how much of a file range is in the page
    cache; without it memory hits never send from their swap file."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    rc = libc.syscall(ctypes.c_long(451), ctypes.c_int(-1), None, None, ctypes.c_uint(0))
    return rc != 0 and ctypes.get_errno() != 38  # ENOSYS


def test_a_large_memory_hit_sends_its_body_from_the_finished_swap_file(make_velko, make_nginx):
    n = make_nginx()
    data = pattern(2 * MB + 333, 5)
    (n.www / "big.bin").write_bytes(data)
    old = time.time() - 10 * 86400
    os.utime(n.www / "big.bin", (old, old))
    v = make_velko(settings={"cache_mem": "64 MB", "maximum_object_size_in_memory": "8 MB",
                             "debug_options": "ALL,1 20,3"}, lines=ALLOW_ALL)
    v.start()
    url = f"http://127.0.0.1:{n.port}/big.bin"
    assert curl(v, url)[2] == data
    assert wait_for(lambda: "SWAPOUT" in store_log(v))
    s, _, body = curl(v, url)
    assert s == 200 and body == data
    assert "TCP_MEM_HIT/200" in access_lines(v, 2)[1]
    if kernel_counts_cached_pages():
        # (a machine short of memory may have dropped the new file's pages
        # already: then the pages served it, which the log says)
        log = v.log_text()
        sent = re.search(r"storeClientDescribeMemFile: \d+ bytes at \d+ of swap file [0-9A-F]{8}\n", log)
        assert sent or "not all cached" in log
    # Ranges go as before: around the first copy's end, across the middle,
    # to the last byte, and two at once.
    cases = [(0, 5000), (3000, MB + 7), (MB, 2 * MB + 332), (2 * MB, 2 * MB + 332)]
    for first, last in cases:
        s, h, b = curl(v, url, "-H", f"Range: bytes={first}-{last}")
        assert s == 206 and b == data[first:last + 1], (first, last)
        assert h["content-range"] == f"bytes {first}-{last}/{len(data)}"
    s, h, b = curl(v, url, "-H", "Range: bytes=10-20,1048570-1048590")
    assert s == 206 and data[10:21] in b and data[1048570:1048591] in b
    # Its file gone: the pages serve the same bytes.
    files = [p for p in v.cache_dir.rglob("*") if p.is_file() and len(p.name) == 8 and p.stat().st_size > MB]
    assert len(files) == 1, files
    files[0].unlink()
    s, _, body = curl(v, url)
    assert s == 200 and body == data
    lines = access_lines(v, 8)
    assert all("TCP_MEM_HIT/" in line for line in lines[1:]), lines
    assert "not opened" in v.log_text()
    assert len(n.log_lines(1)) == 1, "every hit came from the cache"
    v.assert_clean_log()
