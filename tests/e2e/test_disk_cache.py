"""The disk cache between curl and nginx: objects written to swap files and
served back from them byte for byte, swap files changed on disk never
served, -z making the tree, a full disk, and the store log."""
import os
import subprocess
import time

import pytest

from conftest import exchange
from test_proxy_http import ALLOW_ALL, access_lines, curl

MB = 1024 * 1024


def swap_file(v, filen):
    """The path of a swap file in the tests' 4 x 4 tree."""
    return v.cache_dir / f"{(filen // 4 // 4) % 4:02X}" / f"{(filen // 4) % 4:02X}" / f"{filen:08X}"


def store_log(v):
    path = v.root / "logs" / "store.log"
    return path.read_text() if path.exists() else ""


def wait_for(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.fixture
def origin(make_nginx):
    """nginx with a 2 MB file of random bytes, old enough to be fresh."""
    n = make_nginx()
    data = os.urandom(2 * MB)
    (n.www / "big.bin").write_bytes(data)
    old = time.time() - 10 * 86400
    os.utime(n.www / "big.bin", (old, old))
    return n, data


def test_a_large_object_comes_back_from_its_swap_file(make_velko, origin):
    n, data = origin
    # Memory far smaller than the object: the second answer can only come from disk.
    v = make_velko(settings={"cache_mem": "1 MB"}, lines=ALLOW_ALL)
    v.start()
    url = f"http://127.0.0.1:{n.port}/big.bin"
    s1, _, b1 = curl(v, url)
    assert s1 == 200 and b1 == data
    assert wait_for(lambda: "SWAPOUT" in store_log(v))
    s2, h2, b2 = curl(v, url)
    assert s2 == 200 and b2 == data
    assert h2["x-cache"].startswith("HIT")
    lines = access_lines(v, 2)
    assert "TCP_MISS/200" in lines[0]
    assert "TCP_HIT/200" in lines[1], lines
    assert len(n.log_lines(1)) == 1, "the hit never reached the origin"
    # The file: the meta header naming the URL, then the reply as it came.
    raw = swap_file(v, 0).read_bytes()
    assert raw[0] == 3
    hdr_len = int.from_bytes(raw[1:5], "little")
    assert raw[hdr_len - 1] == 9
    assert url.encode() + b"\0" in raw[:hdr_len]
    assert raw.endswith(data) and raw[hdr_len:].startswith(b"HTTP/1.")
    line = [x for x in store_log(v).splitlines() if " SWAPOUT " in x][0]
    fields = line.split()
    assert fields[2:4] == ["00", "00000000"] and fields[5] == "200"
    assert fields[-2:] == ["GET", url]
    v.assert_clean_log()


def edit_key(raw, url):
    b = bytearray(raw)
    b[10] ^= 0xFF  # the first byte of the key record's value
    return bytes(b)


def edit_url(raw, url):
    # Another path of the same length: a letter case change alone would match.
    return raw.replace(url.encode(), url.replace("big.bin", "bog.bin").encode(), 1)


def cut_body(raw, url):
    return raw[: len(raw) // 2]


def cut_header(raw, url):
    return raw[:40]


@pytest.mark.parametrize("edit", [edit_key, edit_url, cut_body, cut_header])
def test_a_swap_file_changed_on_disk_is_never_served(make_velko, origin, edit):
    n, data = origin
    v = make_velko(settings={"cache_mem": "1 MB"}, lines=ALLOW_ALL)
    v.start()
    url = f"http://127.0.0.1:{n.port}/big.bin"
    assert curl(v, url)[2] == data
    assert wait_for(lambda: "SWAPOUT" in store_log(v))
    path = swap_file(v, 0)
    path.write_bytes(edit(path.read_bytes(), url))
    s, _, body = curl(v, url)
    assert s == 200 and body == data
    assert len(n.log_lines(2)) == 2, "the changed file must send the request to the origin"
    assert "TCP_SWAPFAIL_MISS/200" in access_lines(v, 2)[1]
    v.assert_clean_log()


def test_z_makes_the_tree_and_a_start_without_it_is_refused(make_velko):
    v = make_velko()
    fresh = v.root / "fresh"
    v.write_config(settings={"cache_dir": f"ufs {fresh} 10 3 5"})
    v.start(wait_ready=False)
    assert v.wait_exit() != 0
    assert "Failed to verify one of the swap directories" in v.log_text()
    v.proc = None
    r = v.run("-z")
    err = r.stderr.decode(errors="replace")
    assert r.returncode == 0, err
    assert f"Creating swap space in {fresh}" in err
    made = sorted(str(p.relative_to(fresh)) for p in fresh.glob("*/*"))
    assert made == [f"{i:02X}/{k:02X}" for i in range(3) for k in range(5)]
    v.start()
    v.assert_clean_log(allow=("Failed to verify one of the swap directories",))


def test_logins_never_reach_the_store_log(make_velko, origin):
    n, _ = origin
    (n.www / "small.txt").write_text("small\n")
    v = make_velko(lines=ALLOW_ALL)
    v.start()
    path = f"127.0.0.1:{n.port}/small.txt"
    reply = exchange(v.http_port, f"GET http://someone:secret@{path} HTTP/1.0\r\n\r\n".encode())
    assert reply.startswith(b"HTTP/1.0 200") and reply.endswith(b"small\n")
    assert wait_for(lambda: path in store_log(v))
    log = store_log(v)
    assert f"http://{path}" in log
    assert "someone" not in log and "secret" not in log


def test_no_store_log_with_none(make_velko, origin):
    n, data = origin
    v = make_velko(settings={"cache_store_log": "none"}, lines=ALLOW_ALL)
    v.start()
    assert curl(v, f"http://127.0.0.1:{n.port}/big.bin")[2] == data
    assert "Store logging disabled" in v.log_text()
    assert not (v.root / "logs" / "store.log").exists()


def private_tmpfs_argv(v, size_kb):
    """velko2 in a mount namespace of its own with its cache directory on a
    tmpfs of size_kb KB; None when no such namespace can be had."""
    flags = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    probe = subprocess.run(["unshare", *flags, "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        return None
    tree = " && ".join(f"mkdir -p {v.cache_dir}/{i:02X}/{k:02X}" for i in range(4) for k in range(4))
    script = f'mount -t tmpfs -o size={size_kb}k tmpfs {v.cache_dir} && {tree} && exec "$0" "$@"'
    return lambda *args: ["unshare", *flags, "sh", "-c", script, str(v.binary), "-n", str(v.instance), *args]


def test_a_full_disk_shrinks_the_directory_and_the_origin_still_serves(make_velko, origin):
    n, data = origin
    v = make_velko(settings={"cache_mem": "1 MB"}, lines=ALLOW_ALL)
    argv = private_tmpfs_argv(v, 512)
    if argv is None:
        pytest.skip("no private mount namespace for a tiny tmpfs (needs root or user namespaces)")
    v.argv = argv
    v.start()
    url = f"http://127.0.0.1:{n.port}/big.bin"
    for i in range(2):
        s, _, body = curl(v, url)
        assert s == 200 and body == data
    log = v.wait_log("WARNING: Shrinking cache_dir #0 to")
    assert "errflag=-6" in log
    # Never from the disk: the origin saw both requests.
    assert len(n.log_lines(2)) == 2
    assert all("TCP_MISS/200" in line for line in access_lines(v, 2))
    assert "SWAPOUT" not in store_log(v)
    v.assert_clean_log()
