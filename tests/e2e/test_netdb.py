"""The network database between caches: a proxy measures 127.0.0.0 with a
real echo and a second proxy fetches its table as a peer; tables served by
nginx (as the peer) with many records, a cut record, a bad tag and no table
at all are read whole or end cleanly; the state saved in the first cache
directory comes back at start; the "netdb" page over HTTP shows it all."""
import shutil
import socket
import struct
import subprocess

import pytest

from conftest import free_port, inside_netns

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all", "icp_access allow all"]
# Peers are set up with the ICP socket: each proxy here has one.
# the first fetch of a peer's table comes 20 to 40 seconds after its address
EXCHANGE_WAIT = 150


def netdb_page(v, prefix=()):
    """The proxy's "netdb" page: {network: (line, [(peer, rtt, hops)])}."""
    r = subprocess.run(list(prefix) + ["curl", "-s", "-S", "--max-time", "60", "--request-target",
                                       "cache_object://localhost/netdb", f"http://127.0.0.1:{v.http_port}/"],
                       capture_output=True, timeout=90)
    assert r.returncode == 0, r.stderr.decode()
    lines = r.stdout.decode("latin-1").splitlines()
    assert lines[0] == "Network DB Statistics:", lines[:3]
    assert lines[1].split() == ["Network", "recv/sent", "RTT", "Hops", "Hostnames"], lines[1]
    table, current = {}, None
    for line in lines[2:]:
        if line.startswith("    "):
            name, rtt, hops = line.split()
            table[current][1].append((name, float(rtt), float(hops)))
        elif line:
            current = line.split()[0]
            table[current] = (line, [])
    return table


def record(net, rtt, hops, order=(1, 2, 3)):
    """One exchange record, its three tagged values in the order given."""
    values = {1: socket.inet_aton(net), 2: struct.pack("!i", int(rtt * 1000)), 3: struct.pack("!i", int(hops * 1000))}
    return b"".join(bytes([tag]) + values[tag] for tag in order)


def icp_query(url, reqnum):
    body = struct.pack("!I", 0) + url.encode() + b"\0"
    return struct.pack("!BBHIIII", 1, 2, 20 + len(body), reqnum, 0x40000000, 0, 0) + body


@pytest.mark.skipif(not shutil.which("socat"), reason="socat is needed (scripts/deps.sh test)")
def test_a_second_proxy_fetches_what_the_first_measured(make_velko, netns):
    icp = free_port()
    a = inside_netns(make_velko(settings={"pinger_program": "/bin/true", "icp_port": str(icp),
                                          "test_reachability": "on", "debug_options": "ALL,1 38,3"},
                                lines=ALLOW_ALL, name="a"), netns)
    a.start()
    a.wait_log("pinger: ICMP socket opened")
    # an ICP query for a URL on 127.0.0.1 makes the first proxy ping it
    subprocess.run(netns + ["socat", "-T", "2", "-t", "2", "-", f"UDP4-CONNECT:127.0.0.1:{icp}"],
                   input=icp_query("http://127.0.0.1/x", 1), capture_output=True, timeout=30)
    a.wait_log("netdbHandlePingReply: 127.0.0.0;", timeout=30)
    line, peers = netdb_page(a, netns)["127.0.0.0"]
    fields = line.split()
    assert fields[1] == "1/" and fields[2] == "1" and fields[-1] == "127.0.0.1", line
    rtt, hops = float(fields[3]), float(fields[4])
    assert rtt >= 1.0 and hops == 1.0 and peers == [], line

    b = inside_netns(make_velko(settings={"icp_port": str(free_port()), "debug_options": "ALL,1 38,3"},
                                lines=ALLOW_ALL + [f"cache_peer 127.0.0.1 parent {a.http_port} {icp} no-query"],
                                name="b"), netns)
    b.start()
    b.wait_log("netdbExchangeDone:", timeout=EXCHANGE_WAIT)
    assert "Requesting 'http://127.0.0.1:%d/velko-internal-dynamic/netdb'" % a.http_port in b.log_text()
    # the second proxy measured nothing itself (its fetch of the table
    # counted a ping it cannot send); the peer's figures are there
    line, peers = netdb_page(b, netns)["127.0.0.0"]
    assert line.split()[1] == "0/", line
    assert peers == [("127.0.0.1", rtt, hops)], peers
    for v in (a, b):
        v.assert_clean_log()


def many_records():
    # distinct values per record, some with their tags in another order: a
    # record read from a wrong offset or from two halves cannot pass
    recs = [(f"10.{i // 256}.{i % 256}.0", 1.5 + i, 0.5 + i % 30) for i in range(700)]
    body = b"".join(record(*r, order=(1, 2, 3) if i % 3 else (3, 1, 2)) for i, r in enumerate(recs))
    return body, recs


def test_peer_tables_are_read_whole_or_end_cleanly(make_velko, make_nginx):
    many, many_recs = many_records()
    few = [(f"10.200.{i}.0", 2.0 + i, 3.0) for i in range(10)]
    few_body = b"".join(record(*r) for r in few)
    skipped = record("0.0.0.0", 5.0, 1.0) + record("10.201.0.0", 0.0, 1.0)
    bad_tag = b"\x04" + few_body[1:15]
    # name: (table served, or None for none; records expected; log line expected)
    cases = {
        "many": (many, many_recs, "netdbExchangeHandleReply: Done"),
        "cut": (few_body + many[:7], few, "netdbExchangeHandleReply: Done"),
        "corrupt": (few_body + bad_tag + many[:150], few, "netdbExchangeHandleReply: corrupt data, aborting"),
        "skipped": (skipped + few_body, few, "netdbExchangeHandleReply: Done"),
        "missing": (None, [], "netdbExchangeDone:"),
    }
    proxies = {}
    for name, (table, _, _) in cases.items():
        n = make_nginx()
        if table is not None:
            (n.www / "velko-internal-dynamic").mkdir()
            (n.www / "velko-internal-dynamic" / "netdb").write_bytes(table)
        proxies[name] = make_velko(settings={"icp_port": str(free_port()), "debug_options": "ALL,1 38,3"},
                                   lines=ALLOW_ALL + [f"cache_peer 127.0.0.1 parent {n.port} 0 no-query"],
                                   name=name).start()
    for name, (_, expected, log_line) in cases.items():
        v = proxies[name]
        text = v.wait_log("netdbExchangeDone:", timeout=EXCHANGE_WAIT)
        assert log_line in text, (name, text)
        table = netdb_page(v)
        # 127.0.0.0 is the proxy's own entry for the peer's host it fetched from
        got = {net: peers for net, (_, peers) in table.items() if net != "127.0.0.0"}
        want = {net: [("127.0.0.1", rtt, hops)] for net, rtt, hops in expected}
        assert got == want, name
        v.assert_clean_log()


def test_the_saved_state_comes_back_at_start(make_velko):
    v = make_velko(settings={"debug_options": "ALL,1 38,3"}, lines=ALLOW_ALL)
    (v.cache_dir / "netdb_state").write_text(
        "192.0.2.0 9 7    3.50000   12.50000 1700000000 1700000000 a.example b.example\n"
        "198.51.100.0 4 0 1.0 1.0 0 0 zero.example\n")
    v.start()
    assert "NETDB state reloaded; 1 entries" in v.log_text()
    table = netdb_page(v)
    assert "198.51.100.0" not in table, "a network with no reply stays out"
    fields = table["192.0.2.0"][0].split()
    # the counts start again, the averages and host names are kept
    assert fields[1:5] == ["1/", "1", "12.5", "3.5"], fields
    assert sorted(fields[5:]) == ["a.example", "b.example"], fields
    v.assert_clean_log()
