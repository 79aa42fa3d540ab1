"""Two proxies on loopback as child and parent, and as siblings, with nginx
as origin: ICP queries decide the next hop, the access log names it, a dead
parent is gone around and seen again, and the ICP datagrams on the wire are
what tshark's dissector reads; malformed datagrams sent raw are dropped."""
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import free_port, inside_netns, manager_counters, udp_exchange

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all", "icp_access allow all"]
# The ICP answers and the store and refresh decisions behind them, shown
# should a holder answer a miss.
WHY_MISS = "ALL,1 12,5 20,3 22,3 11,3"


def fetch(v, url, timeout=20):
    r = subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), "-o", "/dev/null",
                        "-w", "%{http_code}", "-x", f"http://127.0.0.1:{v.http_port}", url],
                       capture_output=True, timeout=timeout + 5)
    assert r.returncode == 0, r.stderr.decode()
    return int(r.stdout)


def access_line(v, url, timeout=10):
    """The access-log line of the last HTTP request for url (the ICP queries
    the proxy answered for it are lines of their own)."""
    path = v.root / "logs" / "access.log"
    deadline = time.monotonic() + timeout
    while True:
        lines = [l for l in (path.read_text().splitlines() if path.exists() else [])
                 if f" {url} " in l and " ICP_QUERY " not in l]
        if lines or time.monotonic() > deadline:
            assert lines, f"no access-log line for {url}"
            return lines[-1].split()
        time.sleep(0.05)


def hierarchy(v, url):
    """The hierarchy field, e.g. 'FIRST_PARENT_MISS/127.0.0.1'."""
    return access_line(v, url)[8]


@pytest.fixture
def origin(make_nginx):
    n = make_nginx()
    # modified ten days ago: fresh for two by the last-modified factor, so an
    # ICP answer does not depend on the second the file was written in
    old = time.time() - 10 * 86400
    for name in ("a", "b", "c", "d", "e"):
        path = n.www / f"{name}.txt"
        path.write_text(name * 1000)
        os.utime(path, (old, old))
    return n


def peer_proxy(make_velko, name, peers=(), extra=(), settings=None, runtime=None):
    icp = free_port()
    s = {"icp_port": str(icp), "dead_peer_timeout": "2 seconds"}
    s.update(settings or {})
    lines = ALLOW_ALL + [f"cache_peer 127.0.0.1 {t} {p.http_port} {p.icp_port}" + o for t, p, o in peers]
    v = make_velko(settings=s, lines=lines + list(extra), name=name, runtime=runtime)
    v.icp_port = icp
    return v


class Peer:
    def __init__(self, http_port, icp_port):
        self.http_port, self.icp_port = http_port, icp_port


def started(v, npeers):
    v.start()
    for _ in range(npeers):
        v.wait_log("Configuring ")
    return v


def test_child_asks_parent_and_fetches_through_it(make_velko, origin):
    parent = started(peer_proxy(make_velko, "parent", settings={"debug_options": WHY_MISS}), 0)
    child = started(peer_proxy(make_velko, "child", [("parent", parent, "")],
                               settings={"icp_query_timeout": "5000"}), 1)
    base = f"http://127.0.0.1:{origin.port}"
    # a miss at both: the parent answers ICP_MISS and is fetched through
    assert fetch(child, f"{base}/a.txt") == 200
    assert hierarchy(child, f"{base}/a.txt") == "FIRST_PARENT_MISS/127.0.0.1"
    assert access_line(parent, f"{base}/a.txt")[3].startswith("TCP_MISS/")
    # the parent holds b.txt: it answers ICP_HIT
    assert fetch(parent, f"{base}/b.txt") == 200
    assert fetch(child, f"{base}/b.txt") == 200
    assert hierarchy(child, f"{base}/b.txt") == "PARENT_HIT/127.0.0.1", parent.log_text()
    assert access_line(parent, f"{base}/b.txt")[3].startswith("TCP_")
    icp = [l for l in (parent.root / "logs" / "access.log").read_text().splitlines() if " ICP_QUERY " in l]
    assert any("UDP_MISS/000" in l for l in icp) and any("UDP_HIT/000" in l for l in icp), icp
    # both sides count the exchange: two queries out, two replies back
    asked, answered = manager_counters(child), manager_counters(parent)
    for counters, sent, received in ((asked, "queries_sent", "replies_recv"),
                                     (answered, "replies_sent", "queries_recv")):
        assert int(counters[f"icp.{sent}"]) >= 2 and int(counters[f"icp.{received}"]) >= 2, counters
        assert int(counters["icp.pkts_sent"]) >= 2 and int(counters["icp.pkts_recv"]) >= 2, counters
    for v in (parent, child):
        v.assert_clean_log()


def test_siblings_fetch_hits_from_each_other(make_velko, origin):
    a_icp, b_icp = free_port(), free_port()
    a = make_velko(settings={"icp_port": str(a_icp), "icp_query_timeout": "5000", "debug_options": WHY_MISS},
                   lines=ALLOW_ALL, name="a")
    b = make_velko(settings={"icp_port": str(b_icp), "icp_query_timeout": "5000"}, lines=ALLOW_ALL, name="b")
    a.write_config({"icp_port": str(a_icp), "icp_query_timeout": "5000", "debug_options": WHY_MISS},
                   ALLOW_ALL + [f"cache_peer 127.0.0.1 sibling {b.http_port} {b_icp}"])
    b.write_config({"icp_port": str(b_icp), "icp_query_timeout": "5000"},
                   ALLOW_ALL + [f"cache_peer 127.0.0.1 sibling {a.http_port} {a_icp}"])
    started(a, 1)
    started(b, 1)
    base = f"http://127.0.0.1:{origin.port}"
    # nobody holds it: both misses, the sibling is not fetched from
    assert fetch(a, f"{base}/c.txt") == 200
    assert hierarchy(a, f"{base}/c.txt") == "DIRECT/127.0.0.1"
    # b asks a, which now holds it
    assert fetch(b, f"{base}/c.txt") == 200
    assert hierarchy(b, f"{base}/c.txt") == "SIBLING_HIT/127.0.0.1", a.log_text()
    lines = [l.split() for l in (a.root / "logs" / "access.log").read_text().splitlines()]
    assert [l[3] for l in lines if l[6] == f"{base}/c.txt" and l[5] == "GET"][-1].startswith("TCP_")
    for v in (a, b):
        v.assert_clean_log()


def test_dead_parent_is_gone_around_and_revived(make_velko, origin):
    runtime = tempfile.mkdtemp(prefix="vk-rt-", dir="/tmp")
    os.chmod(runtime, 0o700)
    try:
        parent = started(peer_proxy(make_velko, "parent", runtime=runtime), 0)
        child = started(peer_proxy(make_velko, "child", [("parent", parent, "")],
                                   settings={"icp_query_timeout": "1000", "debug_options": "ALL,1 15,2"}), 1)
        base = f"http://127.0.0.1:{origin.port}"
        assert fetch(child, f"{base}/a.txt") == 200
        assert hierarchy(child, f"{base}/a.txt") == "FIRST_PARENT_MISS/127.0.0.1"
        parent.stop()
        # no reply within the wait: the parent is still tried, fails, and the
        # origin serves the request directly
        t0 = time.monotonic()
        assert fetch(child, f"{base}/b.txt") == 200
        assert time.monotonic() - t0 >= 0.9
        assert hierarchy(child, f"{base}/b.txt") == "TIMEOUT_DIRECT/127.0.0.1"
        child.wait_log("TCP connection to 127.0.0.1/")
        # past dead_peer_timeout without a reply it is taken as dead
        time.sleep(2.5)
        assert fetch(child, f"{base}/c.txt") == 200
        child.wait_log("Detected DEAD Parent: 127.0.0.1/")
        assert hierarchy(child, f"{base}/c.txt") == "DIRECT/127.0.0.1"
        # back on the same ports: its next reply revives it
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        parent.proc = None
        parent.start()
        deadline = time.monotonic() + 30
        while "Detected REVIVED Parent" not in child.log_text():
            assert time.monotonic() < deadline, child.log_text()
            fetch(child, f"{base}/d.txt?{time.monotonic()}")
            time.sleep(0.5)
        assert fetch(child, f"{base}/e.txt") == 200
        assert hierarchy(child, f"{base}/e.txt") == "FIRST_PARENT_MISS/127.0.0.1"
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def test_never_direct_without_a_usable_parent_is_refused(make_velko, origin):
    v = make_velko(settings={"icp_port": str(free_port())},
                   lines=ALLOW_ALL + ["cache_peer no-such-parent.invalid parent 3128 3130",
                                      "never_direct allow all"])
    v.start()
    base = f"http://127.0.0.1:{origin.port}"
    assert fetch(v, f"{base}/a.txt") == 503
    text = v.wait_log("Failed to select source for")
    assert "   never_direct = 1" in text and "  always_direct = 0" in text
    assert access_line(v, f"{base}/a.txt")[3] == "TCP_MISS/503"
    v.assert_clean_log()


def test_peer_lines_dump_and_bad_lines(make_velko, tmp_path):
    good = make_velko(lines=ALLOW_ALL + [
        "cache_peer Parent.Example parent 3128 3130 weight=0 ttl=500 login=joe:s%65cret default no-query",
        "cache_peer_domain parent.example .example.com,!www.example.com",
        "cache_peer_domain nobody.example .example.org",
        "neighbor_type_domain parent.example sibling .example.net",
    ], name="good")
    r = good.run("-k", "parse")
    assert r.returncode == 0, r.stderr.decode() + good.log_text()
    assert "No cache_peer 'nobody.example'" in good.log_text() + r.stderr.decode()
    bad = make_velko(lines=["cache_peer p.example parent 3128 3130 no-such-option"], name="bad")
    r = bad.run("-k", "parse")
    assert r.returncode != 0
    assert "parse_peer: token='no-such-option'" in bad.log_text() + r.stderr.decode()


# ---------------------------------------------------------------------------
# The datagrams themselves: tshark decodes what the proxies send, and raw
# malformed datagrams are dropped. Hostile bytes go only to a proxy inside
# a network namespace of its own with nothing but loopback.

def query(url, reqnum=7, opcode=1, version=2, length_delta=0, flags=0):
    body = struct.pack("!I", 0) + url.encode() + b"\0"
    return struct.pack("!BBHIIII", opcode, version, 20 + len(body) + length_delta, reqnum,
                       flags, 0, 0) + body


def icp_fields(cap, port, *names):
    return cap.decode("icp", names, decode_as=[f"udp.port=={port},icp"])


def test_datagrams_on_the_wire(make_velko, netns, capture, tmp_path):
    icp = free_port()
    v = make_velko(settings={"icp_port": str(icp), "debug_options": "ALL,1 12,4"},
                   lines=["acl all src 0.0.0.0/0.0.0.0", "acl here src 127.0.0.1/255.255.255.255",
                          "http_access allow all", "icp_access deny here", "icp_access allow all"])
    inside_netns(v, netns)
    v.start()
    cap = capture(netns, f"udp port {icp}", tmp_path / "icp.pcap")
    url = "http://origin.example/x"
    # malformed queries get no answer (none within a second)
    for name, data in [("short", query(url)[:19]), ("plus1", query(url, length_delta=1)),
                       ("v4", query(url, version=4)), ("op5", query(url, opcode=5))]:
        assert udp_exchange(netns, icp, data, "127.0.0.2", wait=1) == b"", name
    # queries from 127.0.0.1 are denied, those from 127.0.0.2 answered
    answers = {}
    for name, data, src in [("denied", query(url, reqnum=11), "127.0.0.1"),
                            ("miss", query(url, reqnum=12), "127.0.0.2"),
                            ("blank", query("http://origin.example/a b", reqnum=13), "127.0.0.2")]:
        answers[name] = udp_exchange(netns, icp, data, src)
    for name, opcode, reqnum in [("denied", 22, 11), ("miss", 3, 12), ("blank", 4, 13)]:
        a = answers[name]
        assert len(a) >= 21 and a[0] == opcode and struct.unpack("!I", a[4:8])[0] == reqnum, (name, a)
    # the blank comes back escaped
    assert answers["blank"][20:].rstrip(b"\0") == b"http://origin.example/a%20b"
    text = v.wait_log("UNKNOWN OPCODE: 5")
    assert "Ignoring too-small UDP packet" in text
    assert "ICP message is too small" in text
    assert "Unused ICP version 4 received" in text
    rows = icp_fields(cap, icp, "ip.src", "icp.opcode", "icp.version", "icp.length", "icp.nr", "icp.url")
    decoded = [r[1:] for r in rows]
    # tshark reads the replies the proxy built: the query's number and URL
    assert ["22", "2", str(21 + len(url)), "11", url] in decoded, rows
    assert ["3", "2", str(21 + len(url)), "12", url] in decoded, rows
    assert ["1", "2", str(25 + len(url)), "12", url] in decoded, rows
    v.assert_clean_log()


def test_queries_and_replies_decode(make_velko, origin, capture, tmp_path):
    parent = started(peer_proxy(make_velko, "parent"), 0)
    child = started(peer_proxy(make_velko, "child", [("parent", parent, "")],
                               settings={"icp_query_timeout": "5000", "query_icmp": "on"}), 1)
    if os.geteuid() != 0:
        pytest.skip("capturing on loopback needs root")
    cap = capture([], f"udp port {parent.icp_port}", tmp_path / "icp.pcap")
    url = f"http://127.0.0.1:{origin.port}/a.txt"
    assert fetch(child, url) == 200
    rows = icp_fields(cap, parent.icp_port, "icp.opcode", "icp.version", "icp.length", "icp.nr", "icp.url", "icp.option.src_rtt")
    assert len(rows) == 2, rows
    q, r = rows
    assert q[:3] == ["1", "2", str(25 + len(url))] and q[4] == url and q[5] != ""
    # the miss answers the query's number with the same URL, and no RTT
    # (the parent has measured none)
    assert r[:3] == ["3", "2", str(21 + len(url))] and r[3] == q[3] and r[4] == url and r[5] == ""
