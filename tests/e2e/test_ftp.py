"""The proxy's FTP gateway between curl and a real FTP server on 127.0.0.1:
vsftpd (anonymous and a local user) for files, directory pages, ranges,
logins and uploads; pyftpdlib where the server must misbehave (a passive
address that is not its own)."""
import email.utils
import os
import pathlib
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

import pytest

from conftest import SOURCE, free_port, manager_counters, manager_page

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]
VSFTPD = shutil.which("vsftpd") or "/usr/sbin/vsftpd"


def curl(v, url, *args, timeout=60):
    """One request through the proxy: (status, headers, body)."""
    with tempfile.TemporaryDirectory() as d:
        hdr = pathlib.Path(d) / "h"
        out = pathlib.Path(d) / "b"
        argv = ["curl", "-s", "-S", "--max-time", str(timeout), "-D", str(hdr), "-o", str(out),
                "-x", f"http://127.0.0.1:{v.http_port}", "-H", "Expect:"]
        r = subprocess.run(argv + list(args) + [url], capture_output=True, timeout=timeout + 5)
        assert r.returncode == 0, r.stderr.decode()
        blocks = hdr.read_bytes().decode("latin-1").split("\r\n\r\n")
        lines = [b for b in blocks if b.startswith("HTTP/")][-1].split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, sep, val = line.partition(":")
            if sep:
                headers[k.strip().lower()] = val.strip()
        return status, headers, out.read_bytes() if out.exists() else b""


def wait_port(port, proc, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{what} ended ({proc.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"{what} did not listen on {port}")


def stop_group(proc):
    """Ends a server we started in its own session, with its children."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)


class Vsftpd:
    """vsftpd on a free loopback port, its own configuration and folders:
    anon/ for anonymous logins, home/ for a local user made for the test
    (and removed after it), every command logged to vsftpd.log."""

    def __init__(self, top):
        self.top = pathlib.Path(top)
        os.chmod(self.top, 0o755)
        self.port = free_port()
        self.anon = self.top / "anon"
        self.home = self.top / "home"
        self.empty = self.top / "empty"
        for d in (self.anon, self.home, self.empty):
            d.mkdir()
        os.chmod(self.empty, 0o555)
        self.log = self.top / "vsftpd.log"
        self.user = "vk" + secrets.token_hex(5)
        self.password = "pa:ss@" + secrets.token_hex(4)
        self.made_user = False
        self.proc = None

    def start(self):
        subprocess.run(["useradd", "-M", "-d", str(self.home), "-s", "/bin/sh", self.user],
                       check=True, capture_output=True, timeout=60)
        self.made_user = True
        subprocess.run(["chpasswd"], input=f"{self.user}:{self.password}\n".encode(),
                       check=True, capture_output=True, timeout=60)
        shutil.chown(self.home, self.user)
        conf = self.top / "vsftpd.conf"
        conf.write_text(f"""listen=YES
listen_address=127.0.0.1
listen_port={self.port}
background=NO
anonymous_enable=YES
anon_root={self.anon}
local_enable=YES
write_enable=YES
local_umask=022
local_root={self.home}
pam_service_name=vsftpd
secure_chroot_dir={self.empty}
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
allow_writeable_chroot=YES
connect_from_port_20=NO
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file={self.log}
""")
        self._err = open(self.top / "stderr.txt", "wb")
        self.proc = subprocess.Popen([VSFTPD, str(conf)], stdout=subprocess.DEVNULL, stderr=self._err,
                                     start_new_session=True)
        wait_port(self.port, self.proc, "vsftpd")
        return self

    def commands(self):
        """The commands the server received, in order."""
        text = self.log.read_text(errors="replace") if self.log.exists() else ""
        return re.findall(r'FTP command: Client "[^"]*", "([^"]*)"', text)

    def url(self, path, login=""):
        return f"ftp://{login}127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.proc is not None:
            stop_group(self.proc)
            self._err.close()
        if self.made_user:
            subprocess.run(["userdel", self.user], capture_output=True, timeout=60)


@pytest.fixture
def ftpd():
    if os.geteuid() != 0:
        pytest.skip("vsftpd logins (chroot, setuid, a local user made for the test) need root")
    if not os.path.exists(VSFTPD):
        pytest.skip("vsftpd is not installed (scripts/deps.sh test)")
    top = tempfile.mkdtemp(prefix="vk-ftp-", dir="/tmp")
    server = Vsftpd(top)
    try:
        yield server.start()
    finally:
        server.stop()
        shutil.rmtree(top, ignore_errors=True)


@pytest.fixture
def proxy(make_velko):
    v = make_velko(lines=ALLOW_ALL)
    v.start()
    yield v
    v.assert_clean_log()


@pytest.fixture
def chatty_proxy(make_velko):
    """A proxy that logs everything it does, to show no password gets in."""
    v = make_velko(settings={"debug_options": "ALL,9"}, lines=ALLOW_ALL)
    v.start()
    yield v
    v.assert_clean_log()


def old(path, days=10):
    t = time.time() - days * 86400
    os.utime(path, (t, t))
    return int(t)


def test_file_get_is_byte_exact_with_length_and_date_and_the_second_get_hits(ftpd, proxy):
    data = bytes((i * 31 + i // 253) % 256 for i in range(150 * 1024))
    f = ftpd.anon / "blob.bin"
    f.write_bytes(data)
    mtime = old(f)
    s1, h1, b1 = curl(proxy, ftpd.url("/blob.bin"))
    assert s1 == 200 and b1 == data
    assert int(h1["content-length"]) == len(data)
    assert int(email.utils.parsedate_to_datetime(h1["last-modified"]).timestamp()) == mtime
    assert h1["x-cache"].startswith("MISS")
    s2, h2, b2 = curl(proxy, ftpd.url("/blob.bin"))
    assert s2 == 200 and b2 == data
    assert h2["x-cache"].startswith("HIT")
    assert [c for c in ftpd.commands() if c.startswith("RETR")] == ["RETR blob.bin"]
    log = proxy.access_lines(2)
    # 150 KB is above the memory object limit: the hit may come from the swap file.
    assert "TCP_MISS/200" in log[0] and re.search(r" TCP_(MEM_)?HIT/200 ", log[1]), log


def test_directory_page_lists_every_file_with_working_links(ftpd, proxy):
    pub = ftpd.anon / "pub"
    (pub / "sub dir").mkdir(parents=True)
    files = {
        "notes.txt": b"some notes\n",
        "two words.txt": b"two words\n",
        "<script>alert(1)<x>.txt": b"not a script\n",
        "100%.dat": bytes(range(256)),
    }
    for name, body in files.items():
        (pub / name).write_bytes(body)
    (pub / "sub dir" / "inner.txt").write_bytes(b"inner\n")
    base = ftpd.url("/pub/")
    s, h, page = curl(proxy, base)
    assert s == 200 and h["content-type"] == "text/html"
    text = page.decode("latin-1")
    assert "<script>" not in text
    assert "&lt;script&gt;alert(1)&lt;x&gt;.txt" in text
    hrefs = set(re.findall(r'<A HREF="([^"]*)">', text))
    by_name = {urllib.parse.unquote(x): x for x in hrefs}
    for name, body in files.items():
        assert name in by_name, (name, hrefs)
        link = by_name[name]
        assert not set(link) & set(' <>"'), link
        s2, _, got = curl(proxy, urllib.parse.urljoin(base, link))
        assert s2 == 200 and got == body, name
    sub = next(x for x in hrefs if x.endswith("/") and "sub" in x)
    s3, _, inner = curl(proxy, urllib.parse.urljoin(base, sub))
    assert s3 == 200 and b'inner.txt' in inner
    # the parent link climbs back to the listing of the top
    assert '<A HREF="../">' in text


@pytest.fixture
def mime_proxy(make_velko):
    """A proxy with the default MIME table and its icons."""
    v = make_velko(lines=ALLOW_ALL)
    for icon in (SOURCE / "etc" / "icons").glob("*.png"):
        shutil.copy(icon, v.root / "etc" / "icons" / icon.name)
    shutil.copy(SOURCE / "etc" / "mime.conf", v.root / "etc" / "mime.conf")
    v.start()
    yield v
    v.assert_clean_log()


def type_before(cmds, retr):
    """The TYPE command in force when the server got retr."""
    return [c for c in cmds[:cmds.index(retr)] if c.startswith("TYPE")][-1]


def test_directory_page_and_files_follow_the_mime_table(ftpd, mime_proxy):
    proxy = mime_proxy
    pub = ftpd.anon / "pub"
    (pub / "sub").mkdir(parents=True)
    text = b"plain text\n" * 50
    pack = os.urandom(3000)
    (pub / "notes.txt").write_bytes(text)
    (pub / "pack.tar.gz").write_bytes(pack)
    s, _, page = curl(proxy, ftpd.url("/pub/"))
    assert s == 200
    page = page.decode("latin-1")
    rows = {m.group(1): m.group(0) for m in re.finditer(r'<A HREF="([^"]*)">.*', page)}
    icon = r'<IMG border="0" SRC="([^"]*/velko-internal-static/icons/%s)" ALT="%s'
    # every kind of line shows the icon the table names, at this proxy's internal URL
    for href, png, alt in (("../", "dirup.png", r"\[DIRUP\]"), ("sub/", "dir.png", r"\[DIR\]"),
                           ("notes.txt", "text.png", r"\[FILE\]"), ("pack.tar.gz", "archive.png", r"\[FILE\]")):
        m = re.search(icon % (re.escape(png), alt), rows[href])
        assert m, (href, rows[href])
        s2, h2, body = curl(proxy, m.group(1))
        assert s2 == 200 and h2["content-type"] == "image/png"
        assert body == (SOURCE / "etc" / "icons" / png).read_bytes()
    # text is offered for viewing, the archive for download
    view = '<A HREF="notes.txt;type=a"><IMG border="0" SRC="'
    download = '<A HREF="pack.tar.gz;type=i"><IMG border="0" SRC="'
    assert view in rows["notes.txt"] and "[VIEW]" in rows["notes.txt"] and "[DOWNLOAD]" not in rows["notes.txt"]
    assert download in rows["pack.tar.gz"] and "[DOWNLOAD]" in rows["pack.tar.gz"]
    assert "[VIEW]" not in rows["pack.tar.gz"]
    assert "/velko-internal-static/icons/view.png" in rows["notes.txt"]
    assert "/velko-internal-static/icons/download.png" in rows["pack.tar.gz"]

    # files: the type and encoding of the table, text in ASCII (no SIZE), the rest binary
    s, h, body = curl(proxy, ftpd.url("/pub/notes.txt"))
    assert s == 200 and h["content-type"] == "text/plain" and "content-encoding" not in h
    assert body.replace(b"\r\n", b"\n") == text
    s, h, body = curl(proxy, ftpd.url("/pub/pack.tar.gz"))
    assert s == 200 and body == pack
    assert h["content-type"] == "application/x-tar" and h["content-encoding"] == "x-gzip"
    s, h, body = curl(proxy, ftpd.url("/pub/pack.tar.gz;type=i"))
    assert s == 200 and body == pack
    assert h["content-type"] == "application/octet-stream" and h["content-encoding"] == "x-gzip"
    cmds = ftpd.commands()
    assert type_before(cmds, "RETR notes.txt") == "TYPE A"
    assert "SIZE notes.txt" not in cmds
    assert type_before(cmds, "RETR pack.tar.gz") == "TYPE I" and "SIZE pack.tar.gz" in cmds

    # the gateway's requests and reads are counted
    counters = manager_counters(proxy)
    assert int(counters["server.ftp.requests"]) >= 4
    assert int(counters["server.ftp.requests"]) <= int(counters["server.all.requests"])
    io = manager_page(proxy, "io")
    ftp_reads = re.search(r"FTP I/O\nnumber of reads: (\d+)\n", io)
    assert ftp_reads and int(ftp_reads.group(1)) > 0, io


def test_ascii_type_sends_no_size(ftpd, proxy):
    (ftpd.anon / "plain.txt").write_bytes(b"line one\nline two\n")
    s, h, body = curl(proxy, ftpd.url("/plain.txt;type=a"))
    assert s == 200 and h["content-type"] == "text/plain"
    assert body.replace(b"\r\n", b"\n") == b"line one\nline two\n"
    cmds = ftpd.commands()
    assert "TYPE A" in cmds and "RETR plain.txt" in cmds, cmds
    assert not any(c.startswith("SIZE") for c in cmds), cmds


def test_range_restarts_the_transfer_and_answers_206(ftpd, proxy):
    data = os.urandom(20000)
    (ftpd.anon / "big.bin").write_bytes(data)
    s, h, body = curl(proxy, ftpd.url("/big.bin"), "-r", "1234-")
    assert s == 206
    assert h["content-range"] == f"bytes 1234-{len(data) - 1}/{len(data)}"
    assert body == data[1234:]
    assert "REST 1234" in ftpd.commands()


def test_local_user_logs_in_and_uploads(ftpd, chatty_proxy):
    proxy = chatty_proxy
    login = urllib.parse.quote(ftpd.user, safe="") + ":" + urllib.parse.quote(ftpd.password, safe="") + "@"
    (ftpd.home / "mine.txt").write_bytes(b"for the user only\n")
    shutil.chown(ftpd.home / "mine.txt", ftpd.user)
    s, _, body = curl(proxy, ftpd.url("/mine.txt", login))
    assert s == 200 and body == b"for the user only\n"
    assert f"USER {ftpd.user}" in ftpd.commands()
    upload = bytes(range(256)) * 300
    with tempfile.NamedTemporaryFile() as f:
        f.write(upload)
        f.flush()
        s2, _, page = curl(proxy, ftpd.url("/made.bin", login), "-T", f.name)
    assert s2 == 201, page
    assert (ftpd.home / "made.bin").read_bytes() == upload
    assert "STOR made.bin" in ftpd.commands()
    # a wrong password is refused with the FTP page, the password not shown
    s3, h3, page3 = curl(proxy, ftpd.url("/mine.txt", urllib.parse.quote(ftpd.user) + ":Wr0ngPw9@"))
    assert s3 == 403 and h3["x-velko-error"].startswith("ERR_FTP_FORBIDDEN")
    assert b"PASS &lt;yourpassword&gt;" in page3 and b"Wr0ngPw9" not in page3
    for where in (proxy.log_text(), (proxy.root / "logs" / "access.log").read_text()):
        for secret in (ftpd.password, urllib.parse.quote(ftpd.password, safe=""), "Wr0ngPw9"):
            assert secret not in where
    # the debug log did print the logins, masked
    assert f"ftp://{ftpd.user}:***@127.0.0.1" in proxy.log_text()


def test_line_breaks_in_the_path_are_refused_before_any_command(ftpd, proxy):
    victim = ftpd.anon / "victim.txt"
    victim.write_bytes(b"still here\n")
    s, h, _ = curl(proxy, ftpd.url("/x%0d%0aDELE%20victim.txt"))
    assert s == 400 and h["x-velko-error"].startswith("ERR_INVALID_URL")
    assert victim.exists()
    assert ftpd.commands() == []


# ---------------------------------------------------------------- pyftpdlib

PYFTPD = r"""
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, port, log, masquerade = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
logging.basicConfig(filename=log, level=logging.DEBUG)
auth = DummyAuthorizer()
auth.add_anonymous(root)
FTPHandler.authorizer = auth
FTPHandler.masquerade_address = masquerade
FTPServer(("127.0.0.1", port), FTPHandler).serve_forever()
"""


@pytest.fixture
def pyftpd():
    r = subprocess.run(["/usr/bin/python3", "-c", "import pyftpdlib"], capture_output=True, timeout=60)
    if r.returncode != 0:
        pytest.skip("python3-pyftpdlib is not installed (scripts/deps.sh test)")
    top = pathlib.Path(tempfile.mkdtemp(prefix="vk-pyftp-", dir="/tmp"))
    (top / "root").mkdir()
    port = free_port()
    log = top / "ftpd.log"
    err = open(top / "stderr.txt", "wb")
    proc = subprocess.Popen(["/usr/bin/python3", "-c", PYFTPD, str(top / "root"), str(port), str(log),
                             "127.0.0.2"], stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    try:
        wait_port(port, proc, "pyftpdlib")
        yield port, top / "root", log
    finally:
        stop_group(proc)
        err.close()
        shutil.rmtree(top, ignore_errors=True)


def test_passive_address_of_another_host_falls_back_to_port(pyftpd, proxy):
    port, root, log = pyftpd
    data = os.urandom(70000)
    (root / "f.bin").write_bytes(data)
    s, h, body = curl(proxy, f"ftp://127.0.0.1:{port}/f.bin")
    assert s == 200 and body == data
    assert "Unsafe PASV reply from 127.0.0.1" in proxy.log_text()
    text = log.read_text(errors="replace")
    assert "PORT 127,0,0,1," in text and "RETR" in text
