"""The proxy's measurements and routers: the pinger thread with its ICMP
socket, WCCP with a router (a small UDP script: no WCCP router package
exists), and multicast ICP group membership. Each runs in a network
namespace of its own with nothing but loopback: WCCP's port is fixed, and
router bytes and group joins stay inside."""
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import end_process, free_port, inside_netns, udp_exchange


def pinger_thread_id(v):
    m = re.search(r"icmpOpen: pinger thread id (\d+)", v.log_text())
    assert m, v.log_text()
    return int(m.group(1))


def ends_cleanly(v):
    """SIGTERM; a clean exit, log and standard error (sanitizer reports)."""
    v.signal(signal.SIGTERM)
    assert v.wait_exit(timeout=60) == 0, v.stderr_text()
    v.assert_clean_log()
    assert "Sanitizer" not in v.stderr_text(), v.stderr_text()


def test_pinger_thread_ends_before_its_socket_closes(make_velko, netns):
    v = inside_netns(make_velko(settings={"pinger_program": "/bin/true", "debug_options": "ALL,1 37,2 42,2"}), netns)
    v.start()
    text = v.wait_log("pinger: ICMP socket opened")
    assert "Pinger thread started Ok" in text
    tid = pinger_thread_id(v)
    assert os.path.exists(f"/proc/{v.proc.pid}/task/{tid}")
    # a reconfiguration closes the link: the thread is gone once it is
    # closed, and none takes its place while the process lives
    r = v.run("-k", "reconfigure")
    assert r.returncode == 0, r.stderr
    text = v.wait_log("WARNING: Pinger thread NOT started")
    assert "Closing Pinger socket on FD" in text
    assert not os.path.exists(f"/proc/{v.proc.pid}/task/{tid}")
    ends_cleanly(v)
    assert v.stdout_path.read_text().count("Pinger exiting.") == 1


def test_pinger_thread_is_joined_at_shutdown(make_velko, netns):
    v = inside_netns(make_velko(settings={"pinger_program": "/bin/true", "debug_options": "ALL,1 37,2 42,2"}), netns)
    v.start()
    v.wait_log("pinger: ICMP socket opened")
    ends_cleanly(v)
    # the thread said goodbye before the process ended: it was waited for
    assert "Closing Pinger socket on FD" in v.log_text()
    assert "Pinger exiting." in v.stdout_path.read_text()


ROUTER = r'''
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.2", 2048))
s.settimeout(40)
def recv(kind):
    while True:
        data, src = s.recvfrom(4096)
        if struct.unpack("!I", data[:4])[0] == kind:
            return data, src
hello, cache = recv(7)
print("HERE", hello.hex(), flush=True)
# one cache: this proxy
isy = struct.pack("!IIIII", 8, 4, 1, 42, 1) + socket.inet_aton(cache[0]) + bytes(40)
s.sendto(isy, cache)
assign, _ = recv(9)
print("ASSIGN", assign.hex(), flush=True)
hello, _ = recv(7)
print("HERE", hello.hex(), flush=True)
'''


def test_wccp_here_i_am_and_bucket_assignment(make_velko, netns, capture, tmp_path):
    cap = capture(netns, "udp port 2048", tmp_path / "w.pcap")
    router = subprocess.Popen(netns + [sys.executable, "-c", ROUTER], stdout=subprocess.PIPE, text=True)
    try:
        v = inside_netns(make_velko(settings={"wccp_router": "127.0.0.2", "wccp_incoming_address": "127.0.0.1"}), netns)
        v.start()
        v.wait_log("Accepting WCCP messages on port 2048")
        out, _ = router.communicate(timeout=60)
    finally:
        end_process(router)
    lines = out.split()
    assert lines[0] == "HERE" and lines[2] == "ASSIGN" and lines[4] == "HERE", out
    first, assign, second = (bytes.fromhex(x) for x in (lines[1], lines[3], lines[5]))
    assert len(first) == 52 and struct.unpack("!III", first[:12]) == (7, 4, 0)
    assert first[48:52] == bytes(4)
    # the router's id comes back unchanged in the next Here-I-am
    assert struct.unpack("!I", second[48:52])[0] == 42
    assert struct.unpack("!III", assign[:12]) == (9, 42, 1)
    assert assign[12:16] == socket.inet_aton("127.0.0.1")
    assert assign[16:] == bytes(256)
    rows = cap.decode("wccp", ["ip.src", "wccp.message", "wccp.version"])
    # the dissector reads the cache's Here-I-am as WCCP version 4
    here = [row for row in rows if row[0] == "127.0.0.1" and int(row[1]) == 7]
    assert here and all(int(row[2]) == 4 for row in here), rows


def test_multicast_group_membership(make_velko, netns):
    ns = netns[3]
    subprocess.run(["ip", "-n", ns, "link", "set", "lo", "multicast", "on"], check=True, timeout=30)
    subprocess.run(["ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "lo"], check=True, timeout=30)
    v = inside_netns(make_velko(settings={"icp_port": str(free_port()), "mcast_groups": "239.128.16.128 239.128.16.129"}),
               netns)
    v.start()
    deadline = time.monotonic() + 20
    while True:
        igmp = subprocess.run(netns + ["cat", "/proc/net/igmp"], capture_output=True, text=True, timeout=30).stdout
        # groups are listed as hexadecimal words in host byte order
        want = [format(struct.unpack("<I", socket.inet_aton(g))[0], "08X") for g in ("239.128.16.128", "239.128.16.129")]
        if all(w in igmp for w in want) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert all(w in igmp for w in want), igmp
    v.assert_clean_log()


def icp_query(url, reqnum, flags=0):
    body = struct.pack("!I", 0) + url.encode() + b"\0"
    return struct.pack("!BBHIIII", 1, 2, 20 + len(body), reqnum, flags, 0, 0) + body


def test_a_real_echo_fills_the_network_entry(make_velko, netns):
    icp = free_port()
    v = inside_netns(make_velko(settings={"pinger_program": "/bin/true", "icp_port": str(icp), "test_reachability": "on",
                                    "debug_options": "ALL,1 38,3"},
                          lines=["acl all src 0.0.0.0/0.0.0.0", "icp_access allow all"]), netns)
    v.start()
    v.wait_log("pinger: ICMP socket opened")
    url = "http://127.0.0.1/x"
    # nothing measured: the answer says do not fetch through me, and a ping goes out
    first = udp_exchange(netns, icp, icp_query(url, 1, flags=0x40000000))
    assert first[0] == 21, first
    v.wait_log("netdbHandlePingReply: 127.0.0.0;", timeout=60)
    # measured now: a miss carrying the round trip (at least 1 ms) and 1 hop
    deadline = time.monotonic() + 60
    while True:
        reply = udp_exchange(netns, icp, icp_query(url, 2, flags=0x40000000))
        flags, pad = struct.unpack("!II", reply[8:16])
        if reply[0] == 3 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert reply[0] == 3 and flags & 0x40000000, reply
    assert pad & 0xFFFF >= 1 and pad >> 16 == 1, hex(pad)
    ends_cleanly(v)
