"""Client host names from the FQDN cache in the real velko2: dnsmasq
answers the PTR queries for the loopback addresses the clients come from,
srcdomain and srcdom_regex ACLs decide on those names, and log_fqdn puts
them in the access log."""
import re
import signal

import pytest

from conftest import dnsmasq_on_53, exchange


@pytest.fixture
def dnsmasq_ptr():
    yield from dnsmasq_on_53("--ptr-record=5.0.0.127.in-addr.arpa,friend.test",
                             "--ptr-record=6.0.0.127.in-addr.arpa,stranger.test",
                             "--ptr-record=9.0.0.127.in-addr.arpa,unrelated.test")


def status_from(source, proxy_port, url):
    data = exchange(proxy_port, f"GET {url} HTTP/1.0\r\n\r\n".encode(), source=source)
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0


def test_srcdomain_acls_decide_on_the_client_name(make_velko, dnsmasq_ptr, ok_origin):
    v = make_velko()
    hosts = v.root / "etc" / "hosts"
    # a reverse entry from the hosts file needs no query
    hosts.write_text("127.0.0.10 byhosts.friend.test\n")
    v.write_config({"dns_nameservers": dnsmasq_ptr, "log_fqdn": "on", "hosts_file": str(hosts),
                    "debug_options": "ALL,1 35,3 78,3"},
                   lines=["acl all src 0.0.0.0/0.0.0.0",
                          "acl friends srcdomain .friend.test",
                          "acl strangers srcdom_regex -i ^STRANGER\\.",
                          "http_access allow friends",
                          "http_access allow strangers",
                          "http_access deny all"])
    v.start()
    url = f"http://127.0.0.1:{ok_origin}/"
    cases = [
        ("127.0.0.5", 200, "friend.test"),       # srcdomain
        ("127.0.0.6", 200, "stranger.test"),     # srcdom_regex, any letter case
        ("127.0.0.9", 403, "unrelated.test"),    # a name neither ACL holds
        ("127.0.0.7", 403, "127.0.0.7"),         # no PTR record: "none"
        ("127.0.0.10", 200, "byhosts.friend.test"),
    ]
    for source, status, _ in cases:
        assert status_from(source, v.http_port, url) == status, (source, v.log_text())
    def queries():
        # the clients' and the origin's (log_fqdn names both); every caller
        # of one address shares its query
        return sorted(re.findall(r"idnsPTRLookup: buf is \d+ bytes for ([0-9.]+),", v.log_text()))

    # none for the hosts entry
    asked = ["127.0.0.1", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.9"]
    assert queries() == asked, v.log_text()
    assert "fqdncacheParse: 1 answers for '127.0.0.5'" in v.log_text()

    # answered from the cache the second time
    for source, status, _ in cases:
        assert status_from(source, v.http_port, url) == status, source
    assert queries() == asked

    lines = v.access_lines(2 * len(cases))
    assert len(lines) == 2 * len(cases), lines
    clients = [line.split()[2] for line in lines]
    assert clients[len(cases):] == [name for _, _, name in cases], lines
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    v.assert_clean_log()
