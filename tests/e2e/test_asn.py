"""AS-number ACLs in the real velko2: at start it asks a WHOIS server for
the networks of every AS number its src_as and dst_as ACLs name, through
its own store and forwarding, and decides on the most specific network
that holds an address. No WHOIS server package fits a test, so a small
loopback server answers as a routing registry does ("!gAS<n>")."""
import signal
import socketserver
import threading

import pytest

from conftest import OkHandler, exchange, serve_http

ROUTES = {
    "64500": "127.0.0.0/8 10.0.0.0/8",
    "64501": "127.0.0.0/25",
    "64502": "127.0.0.128/25",
}


@pytest.fixture
def whois():
    """Answers "!gAS<n>" with the networks of ROUTES, framed as a registry
    frames them (a count word first, "C" last); records every query."""
    queries = []

    class Handler(socketserver.StreamRequestHandler):
        def handle(self):
            line = self.rfile.readline(512).decode(errors="replace")
            queries.append(line)
            asn = line.strip().removeprefix("!gAS")
            body = ROUTES.get(asn)
            if body is None:
                self.wfile.write(b"D\n")
                return
            self.wfile.write(f"A{len(body) + 1}\n{body}\nC\n".encode())

    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1], queries
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture
def high_origin():
    """An origin on 127.0.0.200, in the upper /25."""
    yield from serve_http(OkHandler, host="127.0.0.200")


@pytest.fixture
def wide_origin():
    """An origin on 127.0.1.1, in the /8 only."""
    yield from serve_http(OkHandler, host="127.0.1.1")


def status_of(proxy_port, url, source="127.0.0.1"):
    data = exchange(proxy_port, f"GET {url} HTTP/1.0\r\n\r\n".encode(), source=source)
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0


def test_dst_as_and_src_as_match_the_most_specific_network(make_velko, whois, ok_origin, high_origin,
                                                           wide_origin):
    port, queries = whois
    v = make_velko(settings={"as_whois_server": f"127.0.0.1:{port}", "debug_options": "ALL,1 53,3"},
                   lines=["acl all src 0.0.0.0/0.0.0.0",
                          "acl as00 dst_as 64500",
                          "acl as01 dst_as 64501",
                          "acl as02 dst_as 64502",
                          "acl from01 src_as 64501 64999",
                          "acl p_a urlpath_regex ^/a",
                          "acl p_b urlpath_regex ^/b",
                          "acl p_c urlpath_regex ^/c",
                          "acl whois proto WHOIS",
                          "http_access allow p_a as01",
                          "http_access allow p_b as00",
                          "http_access allow p_c from01",
                          "http_access allow whois",
                          "http_access deny all"]).start()
    # every AS number named is asked (64999 has no networks) and read
    v.wait_log(r"(asHandleReply: Done: (.|\n)*){5}", regex=True)
    assert set(queries) == {"!gAS64500\r\n", "!gAS64501\r\n", "!gAS64502\r\n", "!gAS64999\r\n"}, queries
    assert "asnAddNet: failed, invalid response from whois server." in v.log_text()  # "A25", "C"
    low = f"http://127.0.0.1:{ok_origin}"
    high = f"http://127.0.0.200:{high_origin}"
    wide = f"http://127.0.1.1:{wide_origin}"
    cases = [
        (f"{low}/a", "127.0.0.1", 200),    # 127.0.0.0/25 is AS 64501's
        (f"{high}/a", "127.0.0.1", 403),   # 127.0.0.128/25 is 64502's
        (f"{low}/b", "127.0.0.1", 403),    # 64500's /8 is less specific there
        (f"{high}/b", "127.0.0.1", 403),
        (f"{wide}/b", "127.0.0.1", 200),   # only the /8 holds 127.0.1.1
        (f"{low}/c", "127.0.0.1", 200),    # the client in 64501's /25
        (f"{low}/c", "127.0.0.130", 403),  # the client outside it
    ]
    for url, source, status in cases:
        assert status_of(v.http_port, url, source) == status, (url, source, v.log_text())
    # a client's whois:// request gets the answer as it came, without a
    # header of its own
    data = exchange(v.http_port, f"GET whois://127.0.0.1:{port}/!gAS64502 HTTP/1.0\r\n\r\n".encode())
    assert data == b"A15\n127.0.0.128/25\nC\n", data
    data = exchange(v.http_port, f"GET whois://127.0.0.1:{port}/!gAS64503 HTTP/1.0\r\n\r\n".encode())
    assert data == b"D\n", data
    assert queries[-1] == "!gAS64503\r\n"
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    v.assert_clean_log()
