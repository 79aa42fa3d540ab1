"""LANPASS set-ups for the end-to-end tests: a folder with lanpass.conf, the
LAN directory file and user lists; hashes made by openssl; and rsyslog in a
network namespace of its own, so that its port 514 is never another test's."""
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from conftest import BUILD

LANPASS = BUILD / "helpers" / "lanpass" / "lanpass"


def crypt_hash(password):
    """The directory holds hashes of passwords in capitals, cut to 24."""
    pw = password.upper()[:24]
    out = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=pw.encode(),
                         capture_output=True, timeout=30, check=True)
    return out.stdout.decode().strip()


class LanpassFolder:
    """users: name -> (password, [groups]) in domain OFFICE."""

    def __init__(self, root, users, groups=("PROXY",), deny=None, allow=None):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.deny = self.root / "deny.txt"
        self.allow = self.root / "allow.txt"
        conf = "domain OFFICE PROXY\n"
        if deny is not None:
            conf += f"denyusers {self.deny}\n"
            self.deny.write_text(deny)
        if allow is not None:
            conf += f"allowusers {self.allow}\n"
            self.allow.write_text(allow)
        (self.root / "lanpass.conf").write_text(conf)
        self.users = dict(users)
        self.write_directory()

    def write_directory(self):
        lines = ["domain OFFICE \\\\DC1"]
        members = {}
        for name, (password, groups) in self.users.items():
            lines.append(f"user OFFICE {name} {crypt_hash(password)}")
            for g in groups:
                members.setdefault(g, []).append(name)
        for g, names in members.items():
            lines.append(f"group OFFICE {g} {' '.join(names)}")
        tmp = self.root / "lanpass.dir.new"
        tmp.write_text("\n".join(lines) + "\n")
        os.replace(tmp, self.root / "lanpass.dir")

    def env(self):
        e = dict(os.environ)
        e["LANPASS"] = str(self.root)
        e.pop("ETC", None)
        e.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        return e


def run_lanpass(folder_env, lines, args=(), prefix=(), timeout=60):
    """Feeds request lines to LANPASS; returns (answers, stderr, status)."""
    data = "".join(line + "\n" for line in lines).encode()
    p = subprocess.run([*prefix, str(LANPASS), *args], input=data, env=folder_env,
                       capture_output=True, timeout=timeout)
    return p.stdout.decode().splitlines(), p.stderr.decode(errors="replace"), p.returncode


RSYSLOGD = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"


class NamespacedRsyslog:
    """rsyslogd with imudp on 127.0.0.1:514 inside a network namespace held
    by a sleeping process; programs run in it through nsenter. Each line of
    self.messages is '<PRI> <tag><message>'."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.messages = self.root / "messages"
        self.holder = None
        self.daemon = None

    def start(self, timeout=60):
        self.holder = subprocess.Popen(["unshare", "-n", "--", "sleep", "600"])
        self.prefix = ["nsenter", "-t", str(self.holder.pid), "-n", "--"]
        deadline = time.monotonic() + timeout
        # the holder has its own namespace once its link differs from ours
        ours = os.readlink("/proc/self/ns/net")
        while True:
            try:
                if os.readlink(f"/proc/{self.holder.pid}/ns/net") != ours:
                    break
            except OSError:
                pass
            if self.holder.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no network namespace")
            time.sleep(0.02)
        subprocess.run([*self.prefix, "ip", "link", "set", "lo", "up"], check=True, timeout=30)
        conf = self.root / "rsyslog.conf"
        conf.write_text(f"""
global(workDirectory="{self.root}")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="514")
template(name="raw" type="string" string="<%PRI%> %syslogtag%%msg%\\n")
*.* action(type="omfile" file="{self.messages}" template="raw")
""")
        self._err = open(self.root / "rsyslogd.err", "wb")
        self.daemon = subprocess.Popen([*self.prefix, RSYSLOGD, "-n", "-f", str(conf),
                                        "-i", str(self.root / "rsyslogd.pid")],
                                       stdout=self._err, stderr=subprocess.STDOUT)
        # ready once a probe datagram comes out in the file
        probe = ("import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
                 "s.sendto(b'<13>probe: ready', ('127.0.0.1', 514))")
        while "probe: ready" not in self.text():
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("rsyslogd did not start: "
                                     + (self.root / "rsyslogd.err").read_text(errors="replace"))
            subprocess.run([*self.prefix, "/usr/bin/python3", "-c", probe], capture_output=True)
            time.sleep(0.2)
        return self

    def text(self):
        try:
            return self.messages.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for(self, needle, timeout=30):
        deadline = time.monotonic() + timeout
        while needle not in self.text():
            if time.monotonic() > deadline:
                raise AssertionError(f"no {needle!r} in:\n{self.text()}")
            time.sleep(0.05)
        return self.text()

    def stop(self):
        for p in (self.daemon, self.holder):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=10)
        if hasattr(self, "_err"):
            self._err.close()


@pytest.fixture
def rsyslog(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("rsyslog on port 514 needs root (a network namespace of its own); "
                    "the syslog client's datagrams are checked on a capture socket by the unit tests")
    if not os.path.exists(RSYSLOGD):
        pytest.skip("rsyslogd is not installed (scripts/deps.sh test)")
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no network namespace to be had: " + probe.stderr.decode(errors="replace"))
    r = NamespacedRsyslog(tmp_path / "rsyslog")
    try:
        yield r.start()
    finally:
        r.stop()
