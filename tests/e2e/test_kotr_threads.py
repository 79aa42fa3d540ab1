"""KOTRSERVER with 40 KOREDIR clients at once while its rules file is
replaced again and again: every client is answered, the 33rd to 40th wait
for a slot and are then served, and the server ends by itself. In the
ThreadSanitizer build (out/tsan) it must also run without a report."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import BUILD, lock_holders

CLIENTS = 40
SLOTS = 32
LINES = 6


def rules(variant):
    return ("BaseRedirUrl=http://127.0.0.1\n"
            "BlackList=KOTR/domains\n"
            "MaxHitsPerHourBlack_List=1000\n"
            "RedirRules\n"
            f"flip.test r{variant}.html\n"
            "keep.test keep.html\n")


class Client:
    """One KOREDIR: lines in, one answer line out for each."""

    def __init__(self, n, cwd, env):
        self.n = n
        self.proc = subprocess.Popen([str(BUILD / "koredir")], cwd=cwd, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.answers = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.answers.append(line.decode(errors="replace").rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def count(self):
        with self.lock:
            return len(self.answers)

    def close(self):
        self.proc.stdin.close()


def wait_until(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout}s")
        time.sleep(0.05)


@pytest.fixture
def workdir():
    top = pathlib.Path(tempfile.mkdtemp(prefix="vk-kotr-", dir="/tmp"))
    (top / "rt").mkdir(mode=0o700)
    (top / "KOTR").mkdir()
    (top / "tsan").mkdir()
    yield top
    shutil.rmtree(top, ignore_errors=True)


def test_forty_clients_while_the_rules_change(workdir):
    (workdir / "KOTR" / "redir.rules").write_text(rules(1))
    (workdir / "KOTR" / "domains").write_text("black.test\n")
    env = dict(os.environ)
    env["VELKO_RUNTIME_DIR"] = str(workdir / "rt")
    env["TSAN_OPTIONS"] = f"halt_on_error=0 exitcode=66 log_path={workdir / 'tsan' / 'report'}"
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    server = subprocess.Popen([str(BUILD / "kotrserver")], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    clients = []
    stop = threading.Event()

    def flip():
        # a whole new file each time, as an editor saves one
        variant = 1
        while not stop.is_set():
            variant = 3 - variant
            tmp = workdir / "KOTR" / "redir.rules.new"
            tmp.write_text(rules(variant))
            os.replace(tmp, workdir / "KOTR" / "redir.rules")
            time.sleep(0.02)

    flipper = threading.Thread(target=flip, daemon=True)
    try:
        wait_until(lambda: (workdir / "rt" / "PIPE" / "KOTR").exists(), 60, "the server's pipe")
        flipper.start()
        clients = [Client(n, workdir, env) for n in range(CLIENTS)]

        def line(c, i):
            url = ("http://flip.test/", "http://black.test/", "http://keep.test/", "http://free.test/")[i % 4]
            return f"{url}{c.n}/{i} 10.{c.n}.0.1/- - GET"

        for c in clients:
            c.send(line(c, 0))
        # 32 clients hold the slots; the others wait for one
        wait_until(lambda: sum(c.count() > 0 for c in clients) >= SLOTS, 120, "32 answered clients")
        time.sleep(1)
        waiting = [c for c in clients if c.count() == 0]
        assert len(waiting) == CLIENTS - SLOTS
        served = [c for c in clients if c.count() > 0]

        def finish(group, what):
            for c in group:
                for i in range(1, LINES):
                    c.send(line(c, i))
            wait_until(lambda: all(c.count() == LINES for c in group), 120, what)
            for c in group:
                c.close()

        finish(served, "the first clients' answers")
        # freed slots take the waiting clients
        wait_until(lambda: all(c.count() > 0 for c in waiting), 120, "the waiting clients' first answers")
        finish(waiting, "the waiting clients' answers")
        for c in clients:
            assert c.proc.wait(timeout=60) == 0
        stop.set()
        flipper.join(timeout=10)
        # the last client gone, the server ends by itself
        server_rc = server.wait(timeout=60)
    finally:
        stop.set()
        for c in clients:
            if c.proc.poll() is None:
                c.proc.kill()
                c.proc.wait(timeout=10)
        if server.poll() is None:
            server.kill()
            server.wait(timeout=10)
        # a server a client started while it waited ends once its clients
        # have gone
        lock = workdir / "rt" / "SEM32" / "KOTRserver"
        deadline = time.monotonic() + 30
        while lock_holders(lock) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in lock_holders(lock):
            os.kill(pid, 9)

    for c in clients:
        for i, answer in enumerate(c.answers):
            kind = i % 4
            if kind == 0:
                assert answer.split(" ")[0] in ("http://127.0.0.1/r1.html", "http://127.0.0.1/r2.html"), answer
            elif kind == 1:
                assert answer.startswith("http://127.0.0.1/images/dot.gif "), answer
            elif kind == 2:
                assert answer == f"http://127.0.0.1/keep.html 10.{c.n}.0.1/- - GET", answer
            else:
                assert answer == "", answer
    reports = list((workdir / "tsan").iterdir())
    assert not reports, (reports[0].read_text() if reports else "")
    assert server_rc == 0
    assert "KOTR stop" in (workdir / "KOTR" / "kotr.log").read_text()
