"""The redirector end to end: curl through the real proxy to nginx, with
KOREDIR as the proxy's redirector and the KOTRSERVER it starts; and a
redirector that never answers, beside cached hits."""
import fcntl
import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import BUILD, lock_holders


def curl(port, url, timeout=30):
    """Status, Location, body and header of one request through the proxy."""
    r = subprocess.run(["curl", "-s", "-i", "--max-time", str(timeout), "-x", f"http://127.0.0.1:{port}", url],
                       capture_output=True, timeout=timeout + 10)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else -1
    location = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("location:")), "")
    return status, location, body.decode(errors="replace"), head.decode(errors="replace")


def kotr_pids(runtime):
    """The KOTRSERVER this test's proxy started: it holds the lock (a KOREDIR
    that looks whether one runs opens the lock file for a moment too)."""
    def is_server(pid):
        try:
            return os.readlink(f"/proc/{pid}/exe").endswith("/kotrserver")
        except OSError:
            return False
    return [pid for pid in lock_holders(runtime / "SEM32" / "KOTRserver") if is_server(pid)]


def wait_for(cond, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout}s")
        time.sleep(0.1)


def rules_text(origin_port, extra=""):
    base = f"http://127.0.0.1:{origin_port}"
    return (f"BaseRedirUrl={base}\n"
            "DefaultRedir=blocked.html\n"
            "BlackList=KOTR/domains\n"
            "MaxHitsPerHourBlack_List=2\n"
            "WaitUrlBlack_List=wait.html\n"
            "RedirRules\n"
            f"127.0.0.1:{origin_port}/old rewritten.html\n"
            f"127.0.0.1:{origin_port}/moved 302:{base}/new.html\n"
            + extra)


@pytest.fixture
def filtered(make_velko, make_nginx):
    """A proxy with KOREDIR as its redirector, its KOTR folder, and nginx."""
    origin = make_nginx()
    for name in ("page", "rewritten", "blocked", "wait", "new"):
        (origin.www / f"{name}.html").write_text(f"{name}\n")
    v = make_velko(settings={"redirect_program": str(BUILD / "koredir"), "redirect_children": "2"},
                   lines=["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"])
    kotr = v.root / "KOTR"
    (kotr / "CLIENTS").mkdir(parents=True)
    (kotr / "redir.rules").write_text(rules_text(origin.port))
    (kotr / "domains").write_text("black.test\n*casino\n")
    v.start()
    yield v, origin
    for pid in kotr_pids(v.runtime):
        os.kill(pid, signal.SIGKILL)


def test_rules_rewrite_redirect_and_pass(filtered):
    v, origin = filtered
    port = origin.port
    assert curl(v.http_port, f"http://127.0.0.1:{port}/page.html")[0:3:2] == (200, "page\n")
    # a rule's URL replaces the request's
    assert curl(v.http_port, f"http://127.0.0.1:{port}/old/x.html")[0:3:2] == (200, "rewritten\n")
    # a rule's "302:" answer is sent to the client as a redirect
    status, location, _, _ = curl(v.http_port, f"http://127.0.0.1:{port}/moved/y")
    assert (status, location) == (302, f"http://127.0.0.1:{port}/new.html")
    # a black-listed domain: the default page instead; its name is never looked up
    assert curl(v.http_port, "http://www.black.test/anything")[0:3:2] == (200, "blocked\n")
    assert curl(v.http_port, "http://bigcasino.example/")[0:3:2] == (200, "blocked\n")
    log = (v.root / "KOTR" / "redir.log").read_text()
    assert f"n http://127.0.0.1:{port}/page.html " in log
    assert "B http://www.black.test/anything  blocked.html  127.0.0.1 " in log
    assert len(kotr_pids(v.runtime)) == 1, "one server for both redirector children"
    v.assert_clean_log()


def test_an_edited_rules_file_is_read_again(filtered):
    v, origin = filtered
    url = f"http://127.0.0.1:{origin.port}/page.html"
    assert curl(v.http_port, url)[2] == "page\n"
    (v.root / "KOTR" / "redir.rules").write_text(
        rules_text(origin.port, f"127.0.0.1:{origin.port}/page.html\n"))
    # the change check looks at most every 100 ms; each try is a new line,
    # as KOREDIR answers a line repeated within 5 s itself
    tries = iter(range(1000))
    wait_for(lambda: curl(v.http_port, f"{url}?{next(tries)}")[2] == "blocked\n", what="the new rule")
    assert "rd Nredir=3" in (v.root / "KOTR" / "kotr.log").read_text()


def test_a_client_over_its_hourly_limit_is_banned(filtered):
    v, origin = filtered
    page = f"http://127.0.0.1:{origin.port}/page.html"
    for i in range(3):
        assert curl(v.http_port, f"http://black.test/{i}")[2] == "blocked\n"
    # three black-list redirects exceed the limit of two: the wait page, for
    # any URL, until ten quiet minutes have passed
    assert curl(v.http_port, page)[2] == "wait\n"
    assert curl(v.http_port, page + "?again")[2] == "wait\n"
    log = (v.root / "KOTR" / "redir.log").read_text()
    assert log.count("X 127.0.0.1 \n") == 1
    assert "User 127.0.0.1 banned" in (v.root / "KOTR" / "kotr.log").read_text()


def test_a_killed_server_is_started_again_by_the_next_request(filtered):
    v, origin = filtered
    assert curl(v.http_port, "http://black.test/one")[2] == "blocked\n"
    old = kotr_pids(v.runtime)
    assert len(old) == 1
    os.kill(old[0], signal.SIGKILL)
    # the other redirector child may bring a new server up at once, when it
    # was still greeting the old one: the old one's end is what counts
    wait_for(lambda: old[0] not in kotr_pids(v.runtime), what="the server's end")
    # the redirector notices on its next request and brings a new server up
    assert curl(v.http_port, "http://black.test/two", timeout=60)[2] == "blocked\n"
    new = kotr_pids(v.runtime)
    assert len(new) == 1 and new != old
    assert v.proc.poll() is None
    assert "kotr pipe read error=" in (v.root / "KOTR" / "kotrClient.log").read_text()
    assert "exited" not in v.log_text(), "no redirector child was lost"


HANGING_HELPER = """import sys
while True:
    line = sys.stdin.readline()
    if not line:
        break
    if "/hang" in line.split()[0]:
        open(sys.argv[1], "w").close()
        sys.stdin.read()  # answers never, until the proxy closes the pipe
        break
    sys.stdout.write("\\n")
    sys.stdout.flush()
"""


def test_a_redirector_that_never_answers_leaves_cached_hits_served(make_velko, make_nginx):
    origin = make_nginx()
    (origin.www / "cached.html").write_text("cached\n")
    (origin.www / "hang.html").write_text("hang\n")
    v = make_velko()
    helper, marker = v.root / "hang.py", v.root / "got-hang"
    helper.write_text(HANGING_HELPER)
    v.write_config(settings={"redirect_children": "1", "redirect_program": f"/usr/bin/python3 {helper} {marker}"},
                   lines=["acl all src 0.0.0.0/0.0.0.0", "http_access allow all",
                          "acl cached urlpath_regex ^/cached", "redirector_access deny cached",
                          "redirector_access allow all"])
    v.start()
    cached = f"http://127.0.0.1:{origin.port}/cached.html"
    assert curl(v.http_port, cached)[2] == "cached\n"
    stuck = subprocess.Popen(["curl", "-s", "--max-time", "120", "-x", f"http://127.0.0.1:{v.http_port}",
                              f"http://127.0.0.1:{origin.port}/hang.html"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(marker.exists, what="the helper holding the stuck request")
        # The helper sits on the stuck request; a request that needs no
        # redirector is still served, from the cache. (Requests that do need
        # it wait in the pool's queue; when the queue passes twice the pool,
        # the proxy ends, as the helper pool has always done.)
        status, _, body, head = curl(v.http_port, cached, timeout=20)
        assert (status, body) == (200, "cached\n")
        assert "X-Cache: HIT" in head, head
        assert stuck.poll() is None, "the stuck request was answered"
        assert v.proc.poll() is None
    finally:
        stuck.kill()
        stuck.wait(timeout=10)


@pytest.mark.parametrize("server_answer, ends_with", [
    # the server ends while it greets: a new one is started and serves
    (None, 0),
    # a server that stays and answers wrongly: a real mismatch
    (b"WRONGANS\0", 1),
])
def test_koredir_greeting_a_server(tmp_path, server_answer, ends_with):
    rt = tmp_path / "rt"
    for d in (rt, rt / "PIPE", rt / "SEM32"):
        d.mkdir(mode=0o700)
    (tmp_path / "KOTR").mkdir()
    (tmp_path / "KOTR" / "redir.rules").write_text(rules_text(8080))
    (tmp_path / "KOTR" / "domains").write_text("black.test\n")
    # a stand-in server of the pipe's own kind: its lock, its listening pipe
    lock = open(rt / "SEM32" / "KOTRserver", "w")
    fcntl.lockf(lock, fcntl.LOCK_EX)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(str(rt / "PIPE" / "KOTR"))
    listener.listen()
    listener.settimeout(60)
    proc = subprocess.Popen([str(BUILD / "koredir")], cwd=tmp_path, env=dict(os.environ, VELKO_RUNTIME_DIR=str(rt)),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        conn, _ = listener.accept()
        conn.send(b"\0")  # admitted
        conn.settimeout(60)
        assert conn.recv(64) == b"VELKOHEY\0"
        if server_answer is None:
            # as a killed server goes: its lock first, then its pipes
            lock.close()
            listener.close()
            conn.close()
        else:
            conn.send(server_answer)
        out, err = proc.communicate(b"http://black.test/x 127.0.0.1/- - GET\n", timeout=60)
        assert proc.returncode == ends_with, err
        if ends_with == 0:
            assert out == b"http://127.0.0.1:8080/blocked.html 127.0.0.1/- - GET\n"
            assert "kotr server gone during handshake" in (tmp_path / "KOTR" / "kotrClient.log").read_text()
        else:
            assert out == b"" and b"Error handshake" in err
    finally:
        proc.kill()
        proc.wait(timeout=10)
        lock.close()
        listener.close()
        for pid in kotr_pids(rt):
            os.kill(pid, signal.SIGKILL)
