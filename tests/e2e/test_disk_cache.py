"""The disk cache between curl and nginx: objects written to swap files and
served back from them byte for byte, swap files changed on disk never
served, -z making the tree, a full disk, and the store log."""
import os
import pathlib
import shutil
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


# ---------------------------------------------------------------------------
# Restarts: the index comes back from the swap log, or from the files.

def objects(n, count=12):
    """Files of several sizes under /o/, old enough to be fresh."""
    made = {}
    old = time.time() - 10 * 86400
    for i in range(count):
        data = os.urandom(500 + i * 23000)
        path = n.www / "o" / f"{i}.bin"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(data)
        os.utime(path, (old, old))
        made[f"http://127.0.0.1:{n.port}/o/{i}.bin"] = data
    return made


def fetch_all(v, made):
    for url, data in made.items():
        s, _, body = curl(v, url)
        assert s == 200 and body == data, url


def restarted(v, *args):
    """The same instance started again once it has ended, its rebuild done;
    the new run's part of the cache log is kept in v.new_log."""
    mark = len(v.log_text())
    v.proc = None
    v.start(*args, wait_ready=False)

    def new_part():
        v.new_log = v.log_text()[mark:]
        return "Ready to serve requests." in v.new_log and "Completed Validation Procedure" in v.new_log
    assert wait_for(new_part, timeout=60), v.log_text()[mark:]
    return v


def origin_requests(n):
    return len(n.log_lines())


def cached_and_stopped(make_velko, make_nginx):
    """A proxy that fetched the objects, wrote them to disk and stopped
    cleanly (SIGTERM)."""
    n = make_nginx()
    made = objects(n)
    v = make_velko(lines=ALLOW_ALL)
    v.start()
    fetch_all(v, made)
    assert wait_for(lambda: store_log(v).count(" SWAPOUT ") == len(made))
    v.signal(15)
    assert v.wait_exit() == 0
    return v, n, made


def test_after_a_clean_stop_the_same_urls_are_disk_hits(make_velko, make_nginx):
    v, n, made = cached_and_stopped(make_velko, make_nginx)
    log = v.log_text()
    assert f"  Finished.  Wrote {len(made)} entries." in log
    assert (v.cache_dir / "swap.state").stat().st_size == 48 * len(made)
    assert (v.cache_dir / "swap.state.last-clean").exists()
    seen = origin_requests(n)
    restarted(v)
    assert f"Rebuilding storage in {v.cache_dir} (CLEAN)" in v.new_log
    fetch_all(v, made)
    assert origin_requests(n) == seen, "every object came from disk"
    hits = access_lines(v, 2 * len(made))[len(made):]
    assert all("TCP_HIT/200" in line for line in hits), hits
    v.assert_clean_log()


def test_without_a_swap_log_the_files_are_scanned(make_velko, make_nginx):
    v, n, made = cached_and_stopped(make_velko, make_nginx)
    for name in ("swap.state", "swap.state.last-clean"):
        (v.cache_dir / name).unlink()
    seen = origin_requests(n)
    restarted(v)
    log = v.new_log
    assert f"Rebuilding storage in {v.cache_dir} (DIRTY)" in log
    assert f"Done scanning {v.cache_dir} swaplog" in log
    assert f"  {len(made):7d} Objects loaded." in log
    fetch_all(v, made)
    assert origin_requests(n) == seen
    v.assert_clean_log()


WRK_SCRIPT = """
local n = 0
request = function()
  n = n + 1
  if n % 3 == 0 then
    -- a new object each time: written to disk while the load runs
    return wrk.format("GET", "{base}/o/" .. (n % {count}) .. ".bin?fresh=" .. n)
  end
  return wrk.format("GET", "{base}/o/" .. (n % {count}) .. ".bin")
end
"""


def test_after_kill_9_under_load_nothing_differs_and_nothing_complete_is_lost(make_velko, make_nginx, tmp_path):
    wrk = shutil.which("wrk")
    if wrk is None:
        pytest.skip("wrk is not installed (scripts/deps.sh test)")
    n = make_nginx()
    made = objects(n, count=20)
    v = make_velko(lines=ALLOW_ALL)
    v.start()
    fetch_all(v, made)
    assert wait_for(lambda: store_log(v).count(" SWAPOUT ") == len(made))
    base = f"http://127.0.0.1:{n.port}"
    script = tmp_path / "load.lua"
    script.write_text(WRK_SCRIPT.replace("{base}", base).replace("{count}", str(len(made))))
    load = subprocess.Popen([wrk, "-t2", "-c8", "-d20s", "-s", str(script), f"http://127.0.0.1:{v.http_port}/"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Killed while objects are being written.
        assert wait_for(lambda: store_log(v).count(" SWAPOUT ") > len(made) + 10, timeout=30)
        v.proc.kill()
        v.proc.wait(timeout=10)
    finally:
        load.kill()
        load.wait(timeout=10)
    assert not (v.cache_dir / "swap.state.last-clean").exists()
    seen = origin_requests(n)
    restarted(v)
    assert f"Rebuilding storage in {v.cache_dir} (DIRTY)" in v.new_log
    # Every object written whole before the kill comes from disk, unchanged.
    fetch_all(v, made)
    assert origin_requests(n) == seen
    # And whatever else was cached is the origin's bytes too.
    for i in range(0, 60, 3):
        url = f"{base}/o/{i % len(made)}.bin?fresh={i}"
        s, _, body = curl(v, url)
        assert s == 200 and body == made[f"{base}/o/{i % len(made)}.bin"], url
    v.assert_clean_log()


def swap_bytes(v):
    return sum(p.stat().st_size for p in v.cache_dir.glob("*/*/*") if p.is_file())


def test_a_cache_filled_past_the_high_mark_shrinks_back_under_it(make_velko, make_nginx):
    n = make_nginx()
    old = time.time() - 10 * 86400
    (n.www / "f").mkdir()
    for i in range(40):
        p = n.www / "f" / f"{i}.bin"
        p.write_bytes(os.urandom(60 * 1024))
        os.utime(p, (old, old))
    # 1 MB: low water at 50 %, high at 75 %.
    v = make_velko(lines=ALLOW_ALL)
    v.write_config(settings={"cache_dir": f"ufs {v.cache_dir} 1 4 4", "cache_swap_low": "50",
                             "cache_swap_high": "75"}, lines=ALLOW_ALL)
    v.start()
    for i in range(40):
        assert curl(v, f"http://127.0.0.1:{n.port}/f/{i}.bin")[0] == 200
    # Maintenance runs every second and removes what is over the low mark.
    assert wait_for(lambda: swap_bytes(v) <= 0.75 * 1024 * 1024, timeout=30), swap_bytes(v)
    assert " RELEASE " in store_log(v)
    v.assert_clean_log()


def test_cache_mem_holds_while_many_objects_pass(make_velko, make_nginx, monkeypatch):
    # The sanitizer build would otherwise keep every freed block for a while.
    monkeypatch.setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0")
    n = make_nginx()
    old = time.time() - 10 * 86400
    (n.www / "m").mkdir()
    for i in range(200):
        p = n.www / "m" / f"{i}.bin"
        p.write_bytes(os.urandom(100 * 1024))
        os.utime(p, (old, old))
    v = make_velko(settings={"cache_mem": "1 MB"}, lines=ALLOW_ALL)
    v.start()

    def rss_kb():
        for line in pathlib.Path(f"/proc/{v.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")
    for i in range(10):
        curl(v, f"http://127.0.0.1:{n.port}/m/{i}.bin")
    before = rss_kb()
    for i in range(10, 200):
        assert curl(v, f"http://127.0.0.1:{n.port}/m/{i}.bin")[0] == 200
    grown = rss_kb() - before
    assert grown < 8 * 1024, f"resident size grew by {grown} KB over 19 MB of objects"
    v.assert_clean_log()
