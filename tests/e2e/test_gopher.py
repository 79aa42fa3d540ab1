"""Gopher through the proxy with curl: gophernicus serving a small tree on
loopback (run by socat, one server per connection, as inetd would), and the
line-recording server of conftest where the exact request line matters."""
import os
import shutil
import socket
import subprocess

import pytest

from conftest import curl_through, end_process, free_port, wait_listening

GOPHERNICUS = "/usr/sbin/gophernicus"
SOCAT = shutil.which("socat") or "/usr/bin/socat"

HELLO = b"hello gopher\r\nsecond line <b>\r\n"
BINARY = bytes(range(256)) * 8


@pytest.fixture
def gophernicus(tmp_path):
    if not os.access(GOPHERNICUS, os.X_OK):
        pytest.skip("gophernicus is not installed (scripts/deps.sh test)")
    root = tmp_path / "gopher"
    (root / "sub").mkdir(parents=True)
    (root / "map").mkdir()
    (root / "hello.txt").write_bytes(HELLO)
    (root / "blob.bin").write_bytes(BINARY)
    (root / "sub" / "inner.txt").write_bytes(b"inner\r\n")
    port = free_port()
    # a menu with every kind of line the converter treats on its own
    (root / "map" / "gophermap").write_text(
        "iWelcome <b>&friends</b>\tfake\t(NULL)\t0\r\n"
        "0Hello file\t/hello.txt\t127.0.0.1\t%d\r\n"
        "8Telnet here\tuser\tbbs.example\t23\r\n"
        "TPlain tn3270\t\tmainframe.example\t0\r\n"
        "1Port zero\t/sub dir\texample.org\t0\r\n"
        "hWeb page\tGET /index.html\texample.org\t80\r\n"
        "7Search\t/search\t127.0.0.1\t%d\r\n"
        "1Odd \"name\"\t/a\"b\tev\"il.example\t70\t+\r\n" % (port, port))
    log = tmp_path / "gopher.log"
    server = (f"{GOPHERNICUS} -h 127.0.0.1 -p {port} -r {root} -l {log} "
              "-nv -ns -nu -nm -nr -na -nt -no -nh -nf -nd -nx")
    proc = subprocess.Popen([SOCAT, f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                             f"EXEC:{server}"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_listening("127.0.0.1", port, proc, "gophernicus under socat")
        yield port
    finally:
        end_process(proc)


@pytest.fixture
def proxy(make_velko):
    # A kept file carries no dates: without a rule of its own it is stale
    # once a second has passed, and a second fetch in the next second would
    # go to the server again.
    v = make_velko(settings={"debug_options": "ALL,1 10,5"},
                   lines=["acl all src 0.0.0.0/0.0.0.0", "http_access allow all",
                          "refresh_pattern ^gopher: 60 20% 60"])
    v.start()
    yield v
    v.assert_clean_log()


def test_menu_links_and_escaping(proxy, gophernicus):
    base = f"gopher://127.0.0.1:{gophernicus}"
    status, head, body = curl_through(proxy, base + "/1/map")
    page = body.decode()
    assert status == 200, page
    assert "Content-Type: text/html" in head
    assert "<TITLE>Gopher Menu</TITLE>" in page
    for link in [
        f'<A HREF="gopher://127.0.0.1:{gophernicus}/0%2fhello.txt">Hello file</A>',
        '<A HREF="telnet://user@bbs.example:23/">Telnet here</A>',
        '<A HREF="telnet://mainframe.example/">Plain tn3270</A>',
        # port 0 is no port; the selector is escaped whole
        '<A HREF="gopher://example.org/1%2fsub%20dir">Port zero</A>',
        '<A HREF="http://example.org:80/index.html">Web page</A>',
        f'<A HREF="gopher://127.0.0.1:{gophernicus}/7%2fsearch">Search</A>',
        # what the server wrote never leaves the attribute or adds markup
        '<A HREF="gopher://ev&quot;il.example:70/1%2fa%22b">Odd &quot;name&quot;</A>',
    ]:
        assert link in page, page
    assert "\tWelcome &lt;b&gt;&amp;friends&lt;/b&gt;\n" in page
    assert page.rstrip().endswith("</ADDRESS></BODY></HTML>")
    assert "<b>" not in page


def test_root_menu_and_listing(proxy, gophernicus):
    base = f"gopher://127.0.0.1:{gophernicus}"
    for url in (base + "/", base):
        status, _, body = curl_through(proxy, url)
        assert status == 200
        assert f'<A HREF="gopher://127.0.0.1:{gophernicus}/1%2fsub%2f">sub</A>' in body.decode()


@pytest.mark.parametrize("path,content", [("/0/hello.txt", HELLO), ("/9/blob.bin", BINARY),
                                          ("/0/sub/inner.txt", b"inner\r\n")],
                         ids=["text", "binary", "subfolder"])
def test_files_byte_for_byte(proxy, gophernicus, path, content):
    status, head, body = curl_through(proxy, f"gopher://127.0.0.1:{gophernicus}{path}")
    assert status == 200
    assert body == content
    assert "Server: " in head


@pytest.fixture
def untouched_port():
    """A listening socket nobody accepts on: any connection the proxy made
    would wait in its queue, which the test finds empty at the end."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", free_port()))
        listener.listen(4)
        yield listener.getsockname()[1]
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()


def test_search_without_query_is_a_form_and_asks_no_server(proxy, untouched_port):
    for path, title, words in [("/7/find", "Gopher Index", "searchable Gopher index"),
                               ("/2/phones", "CSO Search of", "CSO database")]:
        status, head, body = curl_through(proxy, f"gopher://127.0.0.1:{untouched_port}{path}")
        page = body.decode()
        assert status == 200 and "text/html" in head
        assert f"<H1>{title} gopher://127.0.0.1:{untouched_port}{path}</H1>" in page
        assert words in page and "<ISINDEX>" in page


def test_line_ends_and_nul_in_the_selector_are_refused(proxy, untouched_port):
    for path in ("/0/a%0d%0aQUIT", "/0/a%0ab", "/7/s?x%0d%0ay", "/0/a%00b"):
        status, head, _ = curl_through(proxy, f"gopher://127.0.0.1:{untouched_port}{path}")
        assert status == 400
        assert "X-Velko-Error: ERR_INVALID_URL" in head


def test_search_and_cso_queries_on_the_wire(proxy, line_server):
    menu = line_server(b"0Found it\t/doc\tdocs.example\t70\r\n.\r\n")
    status, _, body = curl_through(proxy, f"gopher://127.0.0.1:{menu.port}/7/find?two%20words?more")
    assert status == 200
    assert menu.lines == [b"/find\ttwo words?more\r\n"]
    assert '<A HREF="gopher://docs.example:70/0%2fdoc">Found it</A>' in body.decode()

    cso = line_server(b"102:There were 2 matches to your request.\r\n"
                      b"-200:1:  name: Ann <A>\r\n-200:1: phone: 1234\r\n"
                      b"-200:2:  name: Bob\r\n-501:3: never shown\r\n200:Ok.\r\n")
    status, _, body = curl_through(proxy, f"gopher://127.0.0.1:{cso.port}/2/?name=ann")
    page = body.decode()
    assert status == 200
    assert cso.lines == [b"query name=ann\r\nquit\r\n"]
    assert "<TITLE>CSO Search Result</TITLE>" in page
    assert "<H2>There were 2 matches to your request.</H2>" in page
    assert "<H2>Record# 1<br><i>  name: Ann &lt;A&gt;</i></H2>\n<PRE> phone: 1234\n" in page
    assert "<H2>Record# 2<br><i>  name: Bob</i></H2>" in page
    assert "never shown" not in page


def test_empty_menu_is_server_return_nothing(proxy, line_server):
    empty = line_server(b"")
    status, _, body = curl_through(proxy, f"gopher://127.0.0.1:{empty.port}/1")
    assert status == 200
    assert empty.lines == [b"\r\n"]
    assert b"<TITLE>Server Return Nothing</TITLE>" in body
    assert b"The Gopher query resulted in a blank response" in body


def test_files_are_kept_and_searches_are_not(proxy, gophernicus, line_server):
    url = f"gopher://127.0.0.1:{gophernicus}/0/hello.txt"
    for _ in range(2):
        assert curl_through(proxy, url)[2] == HELLO
    lines = proxy.access_lines(2)
    assert " TCP_MISS/200 " in lines[0] and " text/plain" in lines[0], lines
    assert "HIT/200 " in lines[1], lines
    results = line_server(b"0Found\t/doc\th\t70\r\n.\r\n")
    for _ in range(2):
        assert curl_through(proxy, f"gopher://127.0.0.1:{results.port}/7/find?x")[0] == 200
    assert len(results.lines) == 2, "search results are asked for each time"
