"""Ident lookups in the real velko2 against oidentd, Debian's ident server,
on a loopback address of its own at port 113 (root only): ident and
ident_regex ACLs decide on the user that owns the client's connection, the
access log shows that user, and ident_lookup_access asks at accept."""
import inspect
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import end_process, free_loopback, read_http_reply

OIDENTD = shutil.which("oidentd") or "/usr/sbin/oidentd"


@pytest.fixture
def oidentd():
    """oidentd answering on 127.0.0.x:113; the clients come from there."""
    if os.geteuid() != 0:
        pytest.skip("an ident server on port 113, and clients of other users, need root")
    if not os.access(OIDENTD, os.X_OK):
        pytest.skip("oidentd is not installed (scripts/deps.sh test)")
    addr = free_loopback(113, socket.SOCK_STREAM)
    if addr is None:
        pytest.skip("no free loopback address for port 113")
    proc = subprocess.Popen([OIDENTD, "-i", "-S", "-C", "/dev/null", "-a", addr, "-p", "113"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while True:
            assert proc.poll() is None, "oidentd ended"
            assert time.monotonic() < deadline, "oidentd does not listen"
            try:
                socket.create_connection((addr, 113), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        yield addr
    finally:
        end_process(proc)


# A client run as another user: it sends each request line it is given
# from the source address on one kept-alive connection and prints each
# reply's status; "wait" reads the next line of its input first.
CLIENT = "import socket, sys\n" + inspect.getsource(read_http_reply) + r"""
src, port = sys.argv[1], int(sys.argv[2])
s = socket.socket()
s.settimeout(60)
s.bind((src, 0))
s.connect(("127.0.0.1", port))
f = s.makefile("rb")
for url in sys.argv[3:]:
    if url == "wait":
        sys.stdin.readline()
        continue
    s.sendall(("GET %s HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n" % url).encode())
    print(read_http_reply(f)[0], flush=True)
"""


def as_user(user, source, proxy_port, *urls, feed=None):
    """Runs the client as user; returns its statuses (ints)."""
    if feed is None:
        r = subprocess.run([sys.executable, "-c", CLIENT, source, str(proxy_port), *urls],
                           user=user, capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return [int(x) for x in r.stdout.split()]
    p = subprocess.Popen([sys.executable, "-c", CLIENT, source, str(proxy_port), *urls],
                         user=user, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    return p


def _user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def test_ident_acls_and_the_logged_user(make_velko, oidentd, ok_origin):
    if not _user_exists("nobody") or not _user_exists("daemon"):
        pytest.skip("the users nobody and daemon are needed")
    v = make_velko(settings={"debug_options": "ALL,1 30,5"},
                   lines=["acl all src 0.0.0.0/0.0.0.0",
                          "acl nobodies ident nobody",
                          "acl daemons ident_regex -i ^DAEM",
                          "http_access allow nobodies",
                          "http_access allow daemons",
                          "http_access deny all"]).start()
    url = f"http://127.0.0.1:{ok_origin}/"
    # no ident server at that address: the connect is refused, "-"
    nowhere = "127.0.0.1" if oidentd != "127.0.0.1" else "127.0.0.2"
    cases = [("nobody", oidentd, 200, "nobody"),
             ("daemon", oidentd, 200, "daemon"),
             ("root", oidentd, 403, "root"),
             ("nobody", nowhere, 403, "-")]
    for user, source, status, _ in cases:
        assert as_user(user, source, v.http_port, url) == [status], (user, v.log_text())
    lines = v.access_lines(len(cases))
    assert [line.split()[7] for line in lines] == [ident for *_, ident in cases], lines
    assert "identReadReply: FD" in v.log_text()
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    v.assert_clean_log()


def test_ident_lookup_access_asks_at_accept(make_velko, oidentd, ok_origin):
    if not _user_exists("nobody"):
        pytest.skip("the user nobody is needed")
    v = make_velko(settings={"debug_options": "ALL,1 30,5"},
                   lines=["acl all src 0.0.0.0/0.0.0.0",
                          "acl theclient src " + oidentd,
                          "ident_lookup_access allow theclient",
                          "http_access allow all"]).start()
    url = f"http://127.0.0.1:{ok_origin}/"
    # The answer comes while the first request may still be served; the
    # second request on the connection is sent once it has come.
    p = as_user("nobody", oidentd, v.http_port, url, "wait", url, feed=True)
    try:
        assert p.stdout.readline().strip() == b"200"
        v.wait_log("USERID:UNIX:nobody")
        p.stdin.write(b"go\n")
        p.stdin.flush()
        assert p.stdout.readline().strip() == b"200"
        assert p.wait(timeout=60) == 0
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=5)
    lines = v.access_lines(2)
    assert lines[1].split()[7] == "nobody", lines
    # A client the list does not name is not asked about.
    asked = v.log_text().count("identReadReply: FD")
    assert as_user("nobody", "127.0.0.1" if oidentd != "127.0.0.1" else "127.0.0.2",
                   v.http_port, url) == [200]
    lines = v.access_lines(3)
    assert lines[2].split()[7] == "-", lines
    assert v.log_text().count("identReadReply: FD") == asked
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    v.assert_clean_log()
