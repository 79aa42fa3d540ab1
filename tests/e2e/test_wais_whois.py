"""WHOIS and WAIS through the proxy with curl, against the scripted server
of conftest (no WHOIS or WAIS server is packaged): the exact query or
request each gets, what the client is answered, and that the client's
proxy credentials never travel on."""
import pytest

from conftest import curl_through, exchange

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]
WAIS_ANSWER = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nwais document\n"
CLIENT_FIELDS = ["-H", "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=",
                 "-H", "Connection: X-Hop", "-H", "X-Hop: dropped",
                 "-H", "Proxy-Connection: keep-alive", "-H", "X-Kept: yes"]


@pytest.fixture
def proxy(make_velko):
    made = []

    def start(lines=()):
        v = make_velko(settings={"debug_options": "ALL,1 24,6 75,5"}, lines=ALLOW_ALL + list(lines))
        made.append(v)
        return v.start()

    yield start
    for v in made:
        v.assert_clean_log()


@pytest.mark.parametrize("path,line", [("/AS64496", b"AS64496\r\n"),
                                       ("/example.test", b"example.test\r\n"),
                                       # sent as written: no decoding makes a line end
                                       ("/a%0d%0ab", b"a%0d%0ab\r\n"),
                                       ("/", b"\r\n")])
def test_whois_query_line_and_plain_answer(proxy, line_server, path, line):
    answer = b"as-block: AS64496 - AS64511\ndescr: documentation <x>\n\nsource: TEST\n"
    whois = line_server(answer)
    v = proxy()
    status, _, body = curl_through(v, f"whois://127.0.0.1:{whois.port}{path}", "--http0.9")
    assert whois.lines == [line]
    assert status == 0 and body == answer, "the object is the server's text, no header"
    logged = v.access_lines(1)
    assert logged and " TCP_MISS/200 " in logged[-1], logged


def test_whois_empty_answer_completes_without_an_error_page(proxy, line_server):
    whois = line_server(b"")
    v = proxy()
    got = exchange(v.http_port, f"GET whois://127.0.0.1:{whois.port}/AS1 HTTP/1.0\r\n\r\n".encode())
    assert whois.lines == [b"AS1\r\n"]
    assert got == b""
    logged = v.access_lines(1)
    assert logged and " TCP_MISS/200 " in logged[-1], logged


def test_wais_direct_request_and_fields(proxy, line_server):
    wais = line_server(WAIS_ANSWER, end=b"\r\n\r\n")
    v = proxy()
    url = f"wais://127.0.0.1:{wais.port}/db?find+this"
    for _ in range(2):
        status, head, body = curl_through(v, url, *CLIENT_FIELDS)
        assert status == 200 and body == b"wais document\n"
        assert "Content-Type: text/plain" in head
    # stale at once: the second request is asked again
    assert len(wais.lines) == 2
    sent = wais.lines[0].decode()
    assert sent.startswith(f"GET {url} HTTP/1.0\r\n"), sent
    assert "X-Kept: yes\r\n" in sent
    for name in ("Proxy-Authorization", "X-Hop", "Connection", "Proxy-Connection"):
        assert f"\n{name}:" not in sent, sent
    assert "dXNlcjpzZWNyZXQ" not in v.log_text(), "the credentials never reach the log"


def test_wais_goes_to_the_relay_over_http(proxy, line_server):
    relay = line_server(WAIS_ANSWER, end=b"\r\n\r\n")
    v = proxy([f"wais_relay_host 127.0.0.1", f"wais_relay_port {relay.port}"])
    # the URL's own host has nothing listening: only the relay is asked
    url = "wais://wais.invalid/db?find"
    status, _, body = curl_through(v, url, *CLIENT_FIELDS)
    assert status == 200 and body == b"wais document\n"
    assert len(relay.lines) == 1
    sent = relay.lines[0].decode()
    assert sent.startswith(f"GET {url} HTTP/1.0\r\n"), sent
    assert "\nProxy-Authorization:" not in sent and "\nX-Hop:" not in sent, sent
    assert "X-Kept: yes\r\n" in sent


def test_wais_server_that_closes_at_once(proxy, line_server):
    wais = line_server(b"", end=b"\r\n\r\n")
    v = proxy()
    status, head, _ = curl_through(v, f"wais://127.0.0.1:{wais.port}/db")
    assert status == 503
    assert "X-Velko-Error: ERR_ZERO_SIZE_OBJECT" in head
