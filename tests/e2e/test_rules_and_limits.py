"""Rules on what goes out and what comes back, between curl and nginx on
127.0.0.1: header_access and header_replace as nginx sees the request,
tcp_outgoing_address by ACL as nginx sees the client, and the reply and
request body size limits with their error page."""
import os
import subprocess
import tempfile
import time

import pytest

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]


def curl(v, url, *args, source="127.0.0.1"):
    """(status, body, curl's exit code) of one request through the proxy."""
    with tempfile.NamedTemporaryFile() as out:
        r = subprocess.run(["curl", "-s", "--max-time", "30", "--interface", source, "-o", out.name,
                            "-w", "%{http_code}", "-x", f"http://127.0.0.1:{v.http_port}", *args, url],
                           capture_output=True, text=True, timeout=60)
        return int(r.stdout or 0), open(out.name, "rb").read(), r.returncode


@pytest.fixture
def origin(make_nginx):
    n = make_nginx(extra_locations="""
        location /stream {
            gzip on;
            gzip_types *;
            gzip_min_length 1;
            gzip_http_version 1.0;
            gzip_proxied any;
        }
    """)
    (n.www / "page").write_bytes(b"hello\n")
    (n.www / "big").write_bytes(bytes(i % 251 for i in range(100000)))
    (n.www / "stream").mkdir()
    # random bytes do not shrink: the compressed reply has no length ahead
    (n.www / "stream" / "data").write_bytes(os.urandom(200000))
    return n


def test_header_rules_shape_what_the_origin_sees(make_velko, origin):
    v = make_velko(lines=ALLOW_ALL + [
        "acl lan src 10.0.0.0/8",
        "header_access User-Agent deny all",
        "header_access Referer allow lan",
        "header_access Referer deny all",
        "header_replace Referer http://velko.example/",
        "header_access Other deny lan",
        # replies pass the same rules
        "header_access ETag deny all",
    ]).start()
    with tempfile.NamedTemporaryFile() as hdr:
        status, body, _ = curl(v, f"http://127.0.0.1:{origin.port}/page", "-A", "secret-agent/1.0",
                               "-e", "http://intranet.example/private", "-H", "X-Velko-Test: kept",
                               "-D", hdr.name)
        reply = open(hdr.name, "rb").read().lower()
    assert (status, body) == (200, b"hello\n")
    assert origin.seen_lines(1) == ['/page 127.0.0.1 "-" "http://velko.example/" "kept"']
    assert b"\r\netag:" not in reply and b"\r\nlast-modified:" in reply
    v.assert_clean_log()


def test_outgoing_address_by_acl(make_velko, origin):
    v = make_velko(lines=ALLOW_ALL + [
        "acl second src 127.0.0.2",
        "tcp_outgoing_address 127.0.0.3 second",
        "tcp_outgoing_address 127.0.0.2",
        # an idle connection keeps the address it was opened from
        "server_persistent_connections off",
    ]).start()
    base = f"http://127.0.0.1:{origin.port}/page"
    assert curl(v, base + "?first")[0] == 200
    assert curl(v, base + "?second", source="127.0.0.2")[0] == 200
    seen = origin.seen_lines(2)
    assert sorted(line.split()[:2] for line in seen) == [["/page?first", "127.0.0.2"],
                                                        ["/page?second", "127.0.0.3"]]
    v.assert_clean_log()


def test_body_size_limits_refuse_with_the_error_page(make_velko, origin):
    v = make_velko(lines=ALLOW_ALL + [
        "acl limited src 127.0.0.1",
        "reply_body_max_size 50000 allow limited",
        "request_body_max_size 1 KB",
    ]).start()
    base = f"http://127.0.0.1:{origin.port}"
    # a reply whose length is announced is refused before anything is sent
    status, body, _ = curl(v, base + "/big")
    assert status == 403
    assert b"The object is too large" in body and f"{base}/big".encode() in body
    # a client the limit does not match gets it whole
    status, body, _ = curl(v, base + "/big", source="127.0.0.2")
    assert (status, len(body)) == (200, 100000)
    # without a length ahead the excess shows while sending: the transfer is cut
    status, body, _ = curl(v, base + "/stream/data", "-H", "Accept-Encoding: gzip")
    assert status == 200 and 50000 < len(body) < 150000, len(body)
    status, body, _ = curl(v, base + "/stream/data", "-H", "Accept-Encoding: gzip", source="127.0.0.2")
    assert status == 200 and len(body) > 190000

    # a request body above request_body_max_size never reaches the origin
    status, body, _ = curl(v, base + "/upload", "--data-binary", "x" * 5000)
    assert status == 413 and b"The object is too large" in body
    status, body, _ = curl(v, base + "/upload", "--data-binary", "x" * 500)
    assert (status, body) == (200, b"stored\n")
    # nginx logs the upload after its own /sink request: wait for that line
    deadline = time.monotonic() + 30
    uploads = []
    while not uploads and time.monotonic() < deadline:
        uploads = [w[0] for w in origin.log_lines() if w[0].startswith("/upload")]
        time.sleep(0.05)
    assert uploads == ["/upload"]

    tags = [line.split()[3] for line in v.access_lines(6)]
    assert tags.count("TCP_DENIED/403") == 1 and tags.count("TCP_DENIED/413") == 1, tags
    v.assert_clean_log()
