"""URN resolution with curl: nginx is the resolver of the namespace
"n2l.test" (a hosts-file name for a loopback address of its own, port 80,
where resolver URLs go), serving /uri-res/N2L for a few names."""
import os
import re
import socket

import pytest

from conftest import curl_through, free_loopback

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]
MANY = "".join(f"http://h{i:03d}.example/doc\n" for i in range(300))  # past 4096 bytes


def resolver_locations(addr):
    big = "x" * 3000
    return f"""
        location = /many.txt {{ default_type text/plain; }}
        location = /uri-res/N2L {{
            default_type text/plain;
            expires 1h;
            if ($args = "urn:n2l.test:one") {{ return 200 "http://{addr}/one.html\\n"; }}
            if ($args = "urn:n2l.test:two") {{
                return 200 "http://a.example/x\\r\\n\\r\\nhttp://user:pw@b.example:8080/y?<z>\\n";
            }}
            if ($args = "urn:n2l.test:many") {{ rewrite ^ /many.txt last; }}
            if ($args = "urn:n2l.test:bighead") {{
                add_header X-Big1 "{big}";
                add_header X-Big2 "{big}";
                return 200 "http://a.example/x\\n";
            }}
            return 404;
        }}
"""


@pytest.fixture
def resolver(make_nginx):
    if os.geteuid() != 0:
        pytest.skip("a resolver on port 80 needs root")
    addr = free_loopback(80, socket.SOCK_STREAM)
    if addr is None:
        pytest.skip("no free loopback address for port 80")
    n = make_nginx(resolver_locations(addr), addr=addr, port=80)
    (n.www / "one.html").write_text("the one\n")
    (n.www / "many.txt").write_text(MANY)
    return n


@pytest.fixture
def proxy(make_velko, resolver):
    v = make_velko()
    # inside the instance's short folder: the TCPIP16 build's paths hold 80 bytes
    hosts = v.root / "etc" / "hosts"
    hosts.write_text(f"{resolver.addr} n2l.test\n")
    v.write_config({"hosts_file": str(hosts), "debug_options": "ALL,1 52,3"}, lines=ALLOW_ALL)
    v.start()
    yield v
    v.assert_clean_log()


def resolver_requests(n, count):
    return [words[0] for words in n.log_lines(count) if words[0].startswith("/uri-res/")]


def test_one_url_redirects_and_the_answer_is_kept(proxy, resolver):
    target = f"http://{resolver.addr}/one.html"
    # held by the proxy: the menu says so
    assert curl_through(proxy, target)[0] == 200
    for _ in range(2):
        status, head, body = curl_through(proxy, "urn:n2l.test:one")
        page = body.decode()
        assert status == 302
        assert f"Location: {target}\r\n" in head + "\r\n"
        assert "Content-Type: text/html" in head
        assert "<TITLE>Select URL for urn:n2l.test:one</TITLE>" in page
        assert f'<TR><TD><A HREF="{target}">{target}</A></TD><TD align="right">Unknown</TD>' \
               f"<TD>    [cached]</TD></TR>" in page
    assert resolver_requests(resolver, 2) == ["/uri-res/N2L?urn:n2l.test:one"], \
        "the second resolution uses the stored answer"


def test_menu_prefix_gives_the_menu_without_location(proxy, resolver):
    status, head, body = curl_through(proxy, "urn:MENU.n2l.test:two")
    page = body.decode()
    assert status == 302
    assert "Location:" not in head
    rows = re.findall(r'<TR><TD><A HREF="([^"]*)">', page)
    assert rows == ["http://a.example/x", "http://user:pw@b.example:8080/y?&lt;z&gt;"]
    assert "<z>" not in page
    assert page.count("Unknown") == 2
    assert resolver_requests(resolver, 1) == ["/uri-res/N2L?urn:n2l.test:two"]


def test_unknown_name_and_broken_answers_end_in_the_resolve_error(proxy, resolver):
    # 404 from the resolver, and a header that does not end within the
    # first 4096 bytes: the client always gets the page
    for urn in ("urn:n2l.test:nothing", "urn:n2l.test:bighead"):
        status, head, _ = curl_through(proxy, urn)
        assert status == 404, urn
        assert "X-Velko-Error: ERR_URN_RESOLVE" in head


def test_long_answer_is_read_from_its_first_4096_bytes(proxy, resolver):
    status, head, body = curl_through(proxy, "urn:n2l.test:many")
    page = body.decode()
    assert status == 302
    listed = re.findall(r'<A HREF="http://h(\d+)\.example/doc">', page)
    assert listed and listed[0] == "000"
    assert 100 < len(listed) < 300, len(listed)
    assert "Location:" not in head, "none is measured, so none is the nearest"
