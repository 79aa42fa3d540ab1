"""The command pipe: a second velko2 sends -k commands to a running one; other
users are refused, bad clients do not break the listener, and every instance
number has pipes of its own."""
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

GREETING = b"VELKOHEY\0"
ANSWER = b"VELKOYES\0"


def pipe_path(v, slot=0):
    return v.runtime / "PIPE" / f"VELKO2_{v.instance}_{slot}"


def wait_for(cond, timeout=15, what="condition"):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout}s")
        time.sleep(0.05)


def raw_client(path, greeting=GREETING, timeout=20):
    """Connects to a command pipe as the proxy's own client does; returns the
    socket after the pipe took it and, unless greeting is None, after the
    handshake. A slot that is not listening (yet) is tried again, as the
    client tries again."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.settimeout(timeout)
        try:
            s.connect(str(path))
            verdict = s.recv(1)
        except (FileNotFoundError, ConnectionRefusedError, ConnectionResetError):
            verdict = b""
        if verdict:
            break
        s.close()
        assert time.monotonic() < deadline, f"{path} did not take a client"
        time.sleep(0.05)
    assert verdict == b"\0", verdict
    if greeting is not None:
        s.send(greeting)
        if greeting == GREETING:
            assert s.recv(9) == ANSWER
    return s


def fetch(port, url):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                        "-x", f"http://127.0.0.1:{port}", url], capture_output=True, timeout=30)
    return r.stdout.decode()


def test_check_answers_and_changes_nothing(make_velko):
    v = make_velko().start()
    r = v.run("-k", "check")
    assert r.returncode == 0, r.stderr
    assert v.proc.poll() is None
    # the listener puts up its next pipe instance after the command's
    wait_for(lambda: pipe_path(v, 0).exists() or pipe_path(v, 1).exists(), what="a listening pipe")
    v.assert_clean_log()


def test_reconfigure_applies_a_changed_access_list(make_velko, make_nginx):
    origin = make_nginx()
    (origin.www / "page.html").write_text("hello\n")
    url = f"http://127.0.0.1:{origin.port}/page.html"
    acls = ["acl all src 0.0.0.0/0.0.0.0", "acl here src 127.0.0.1/32"]
    v = make_velko(lines=acls + ["http_access allow here", "http_access deny all"]).start()
    assert fetch(v.http_port, url) == "200"
    v.write_config(lines=acls + ["http_access deny here", "http_access allow all"])
    r = v.run("-k", "reconfigure")
    assert r.returncode == 0, r.stderr
    v.wait_log("Restarting Velko Cache (version ")
    wait_for(lambda: v.log_text().count("Ready to serve requests.") >= 2, what="second start")
    assert fetch(v.http_port, url) == "403"
    v.assert_clean_log()


def test_rotate_rotates_the_logs(make_velko):
    v = make_velko(settings={"logfile_rotate": "3"}).start()
    r = v.run("-k", "rotate")
    assert r.returncode == 0, r.stderr
    wait_for(lambda: (v.root / "logs" / "cache.log.0").exists(), what="rotated cache log")


def test_shutdown_ends_after_the_grace_period(make_velko):
    v = make_velko(settings={"shutdown_lifetime": "1 seconds"}).start()
    r = v.run("-k", "shutdown")
    assert r.returncode == 0, r.stderr
    assert v.wait_exit(timeout=20) == 0
    text = v.log_text()
    assert "Waiting 1 seconds for active connections to finish" in text
    assert "Exiting normally." in text


def test_kill_ends_at_once(make_velko):
    v = make_velko(settings={"shutdown_lifetime": "60 seconds"}).start()
    r = v.run("-k", "kill")
    assert r.returncode == 0, r.stderr
    assert v.wait_exit(timeout=20) == 0
    assert "Preparing for killing after 0 requests" in v.log_text()


@pytest.mark.parametrize("word", ["check", "reconfigure", "rotate", "shutdown", "kill"])
def test_no_instance_running(make_velko, word):
    v = make_velko()
    r = v.run("-k", word)
    assert r.returncode == 1
    assert f"Velko process {v.instance} is NOT running!".encode() in r.stderr


def test_debug_command_sets_a_level_and_a_long_text_is_discarded(make_velko):
    v = make_velko().start()
    # A request logs its request line at level 5 of section 33 only.
    subprocess.run(["curl", "-s", "--max-time", "10", "-x", f"http://127.0.0.1:{v.http_port}",
                    "http://127.0.0.1:9/"], capture_output=True, timeout=20)
    assert "parseHttpRequest: Method is" not in v.log_text()
    # 4 KB where the server keeps 79 bytes: dropped whole, with a warning.
    with raw_client(pipe_path(v, 0)) as s:
        s.send(struct.pack("<ii", 1, 260))
        assert struct.unpack("<ii", s.recv(8)) == (1, 260)
        s.send(struct.pack("<ii", 2, 4096))
        s.send(b"33," + b"9" * 4093)
        s.settimeout(20)
        assert s.recv(1) == b""  # the server closes
    v.wait_log("WARNING: VELKO_ClientWork: command text of 4096 bytes discarded (at most 79)")
    r = v.run(b"-\xa4", "33,5")
    assert r.returncode == 0, r.stderr
    deadline = time.monotonic() + 15
    while "parseHttpRequest: Method is" not in v.log_text():
        assert time.monotonic() < deadline, v.log_text()
        subprocess.run(["curl", "-s", "--max-time", "10", "-x", f"http://127.0.0.1:{v.http_port}",
                        "http://127.0.0.1:9/"], capture_output=True, timeout=20)
        time.sleep(0.1)
    v.assert_clean_log()


def test_a_bad_greeting_leaves_the_pipe_listening(make_velko):
    v = make_velko().start()
    wait_for(lambda: pipe_path(v, 0).exists(), what="listening pipe")
    with raw_client(pipe_path(v, 0), greeting=b"WRONGONE\0") as s:
        s.settimeout(20)
        assert s.recv(9) == b""
    v.wait_log("WARNING: Error HandShake pipe \\PIPE\\VELKO2_")
    # A client that connects and says nothing at all, then goes.
    raw_client(pipe_path(v, 0), greeting=None).close()
    r = v.run("-k", "check")
    assert r.returncode == 0, r.stderr


def test_instances_have_pipes_of_their_own(make_velko):
    a = make_velko(name="a").start()
    b = make_velko(name="b", runtime=a.runtime).start()
    wait_for(lambda: pipe_path(a).exists() and pipe_path(b).exists(), what="both pipes")
    assert a.run("-k", "check").returncode == 0
    assert b.run("-k", "shutdown").returncode == 0
    assert b.wait_exit(timeout=20) == 0
    assert a.proc.poll() is None
    assert a.run("-k", "check").returncode == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as a second user")
def test_another_user_is_refused(make_velko):
    v = make_velko().start()
    wait_for(lambda: pipe_path(v, 0).exists(), what="listening pipe")
    runuser = shutil.which("runuser") or shutil.which("setpriv")
    assert runuser, "runuser or setpriv (util-linux) is needed"

    def as_nobody(args, **kw):
        if runuser.endswith("runuser"):
            cmd = [runuser, "-u", "nobody", "--", *args]
        else:
            cmd = [runuser, "--reuid=65534", "--regid=65534", "--clear-groups", *args]
        return subprocess.run(cmd, capture_output=True, timeout=60, **kw)

    # The proxy's own client run by another user: its configuration copy is
    # readable, the instance's runtime folder is not its own.
    other = pathlib.Path(tempfile.mkdtemp(prefix="vk-other-", dir="/tmp"))
    try:
        os.chmod(other, 0o755)
        # what the configuration's checks look for beneath the working folder
        for sub in ("etc/icons", "etc/errors"):
            (other / sub).mkdir(parents=True)
        (other / "etc" / "mime.conf").touch()
        subprocess.run(["chmod", "-R", "a+rX", str(other)], check=True)
        conf = other / "velko.conf"
        shutil.copy(v.conf, conf)
        os.chmod(conf, 0o644)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VELKO_RUNTIME_DIR": str(v.runtime),
               "ASAN_OPTIONS": "detect_leaks=0"}
        binary = other / "velko2"
        shutil.copy(v.binary, binary)
        os.chmod(binary, 0o755)
        r = as_nobody([str(binary), "-n", str(v.instance), "-f", str(conf), "-k", "shutdown"],
                      cwd=other, env=env)
        assert r.returncode == 1, r.stderr.decode(errors="replace")
        assert b"belongs to another user" in r.stderr, r.stderr
    finally:
        shutil.rmtree(other, ignore_errors=True)
    assert v.proc.poll() is None

    # A raw client of that user that gets past the file modes: the pipe's
    # own check refuses it, and the proxy logs it.
    path = pipe_path(v, 0)
    os.chmod(v.runtime, 0o711)
    os.chmod(v.runtime / "PIPE", 0o711)
    os.chmod(path, 0o777)
    code = ("import socket,sys;s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);"
            f"s.settimeout(20);s.connect({str(path)!r});sys.stdout.write(repr(s.recv(1)))")
    r = as_nobody(["/usr/bin/python3", "-c", code])
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"b'\\x05'"
    v.wait_log("refused a client of user 65534")
    os.chmod(v.runtime, 0o700)
    r = v.run("-k", "check")
    assert r.returncode == 0, r.stderr
    assert v.proc.poll() is None


def test_priority_command_checks_its_numbers(make_velko):
    v = make_velko().start()
    assert v.run("-p", "5,0").returncode == 0
    assert v.run("-p", "2,3").returncode == 0
    text = v.wait_log("VELKO_ClientWork: Change main thread (")
    assert "priority to 2,3" in text
    assert "priority to 5,0" not in text
    assert v.proc.poll() is None
