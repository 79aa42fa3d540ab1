"""Delay pools between curl and nginx on 127.0.0.1: a class-1 pool caps a
download while a client outside delay_access and a cache hit go at full
speed; class-2 and class-3 pools give each host (and network) its own
bucket."""
import os
import subprocess
import time

import pytest

CAP = 100000  # bytes a second


def start_fetch(v, url, source="127.0.0.1", max_time=120):
    """A GET through the proxy from a local source address, under way."""
    p = subprocess.Popen(
        ["curl", "-s", "-o", "/dev/null", "--interface", source, "--max-time", str(max_time),
         "-w", "%{size_download} %{time_total} %{speed_download}",
         "-x", f"http://127.0.0.1:{v.http_port}", url],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    p.max_time = max_time
    return p


def finish(p):
    """(exit code, bytes received, seconds, average bytes a second)."""
    out, _ = p.communicate(timeout=p.max_time + 30)
    size, total, speed = out.split()
    return p.returncode, int(size), float(total), float(speed)


def fetch(v, url, source="127.0.0.1", max_time=120):
    return finish(start_fetch(v, url, source, max_time))


@pytest.fixture
def origin(make_nginx):
    n = make_nginx()
    for name, size in (("big", 2 * 1024 * 1024), ("other", 2 * 1024 * 1024),
                       ("drain", 999000), ("probe", 200000)):
        path = n.www / name
        path.write_bytes(bytes(i % 251 for i in range(size)))
        # old enough to be fresh in the cache for a while
        month_ago = time.time() - 30 * 86400
        os.utime(path, (month_ago, month_ago))
    return n


ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]
MEMORY = ["cache_mem 32 MB", "maximum_object_size_in_memory 4 MB"]


def proxy(make_velko, pool_lines):
    return make_velko(lines=ALLOW_ALL + MEMORY + pool_lines).start()


def test_class1_pool_caps_a_download_but_not_others_or_hits(make_velko, origin):
    v = proxy(make_velko, [
        "acl slow src 127.0.0.1",
        "delay_pools 1",
        "delay_class 1 1",
        "delay_access 1 allow slow",
        "delay_access 1 deny all",
        f"delay_parameters 1 {CAP}/{CAP}",
    ])
    base = f"http://127.0.0.1:{origin.port}"
    capped = start_fetch(v, base + "/big")
    # a client outside delay_access, at the same time
    rc, size, total, _ = fetch(v, base + "/other", source="127.0.0.2")
    assert (rc, size) == (0, 2 * 1024 * 1024)
    # the capped download needs about 20 s; this one must not be held to it
    assert total < 10, total
    rc, size, total, speed = finish(capped)
    assert (rc, size) == (0, 2 * 1024 * 1024)
    # about 100 KB/s: the bucket starts half full and fills once a second
    assert CAP * 0.4 < speed < CAP * 1.5, speed
    assert total > 12, total

    # the pool limits reads from servers: a hit goes at full speed
    rc, size, total, _ = fetch(v, base + "/big")
    assert (rc, size) == (0, 2 * 1024 * 1024)
    assert total < 10, total
    tags = [(line.split()[3].split("/")[0], line.split()[6]) for line in v.access_lines(3)]
    assert [t for t, url in tags if url.endswith("/big")] == ["TCP_MISS", "TCP_MEM_HIT"], tags
    v.assert_clean_log()


# Each case: the pool's class and rates, then a client that empties its
# bucket, a client that must share it (slow) and one with its own (fast).
BUCKET_CASES = [
    pytest.param("2", "-1/-1 1000/1000000", "127.0.0.1", "127.0.0.1", "127.0.0.2", id="class2-host"),
    pytest.param("3", "-1/-1 -1/-1 1000/1000000", "127.0.1.1", "127.0.1.1", "127.0.1.2",
                 id="class3-host"),
    pytest.param("3", "-1/-1 1000/1000000 -1/-1", "127.0.1.1", "127.0.1.2", "127.0.2.1",
                 id="class3-network"),
]


@pytest.mark.parametrize("klass,rates,drainer,sharer,other", BUCKET_CASES)
def test_buckets_of_hosts_and_networks_are_their_own(make_velko, origin, klass, rates, drainer, sharer,
                                                      other):
    v = proxy(make_velko, [
        "delay_initial_bucket_level 100",
        "delay_pools 1",
        f"delay_class 1 {klass}",
        "delay_access 1 allow all",
        f"delay_parameters 1 {rates}",
    ])
    base = f"http://127.0.0.1:{origin.port}"
    # a full bucket of 1000000 bytes lets this through and keeps almost nothing
    rc, size, _, _ = fetch(v, base + "/drain", source=drainer)
    assert (rc, size) == (0, 999000)
    # 1000 bytes a second cannot bring 200000 bytes within 4 seconds
    rc, size, _, _ = fetch(v, base + "/probe?shared", source=sharer, max_time=4)
    assert rc == 28 and size < 100000, (rc, size)
    # a bucket of its own is full
    rc, size, _, _ = fetch(v, base + "/probe?own", source=other, max_time=60)
    assert (rc, size) == (0, 200000)
    v.assert_clean_log()


def test_reconfiguring_pools_under_load(make_velko, origin):
    # 10 KB/s for everyone: three 2 MB downloads would need ten minutes
    slow = ["delay_pools 1", "delay_class 1 1", "delay_parameters 1 10000/10000"]
    v = proxy(make_velko, slow)
    base = f"http://127.0.0.1:{origin.port}"
    running = [start_fetch(v, base + f"/big?{i}", source=f"127.0.0.{i + 1}") for i in range(3)]
    later = [
        ["delay_pools 2", "delay_class 1 3", "delay_parameters 1 10000/10000 5000/5000 1000/1000",
         "delay_class 2 2", "delay_parameters 2 -1/-1 1000/1000"],
        ["delay_pools 0"],
        slow,
    ]
    for n, pool_lines in enumerate(later, start=2):
        time.sleep(1)  # the downloads read a while under the old pools
        v.write_config(lines=ALLOW_ALL + MEMORY + pool_lines)
        r = v.run("-k", "reconfigure")
        if b"command pipe is not available" in r.stderr:
            for p in running:
                p.kill()
                p.wait()
            pytest.skip("the command pipe is not in this build")
        assert r.returncode == 0, r.stderr
        deadline = time.monotonic() + 30
        while v.log_text().count("Ready to serve requests.") < n:
            assert time.monotonic() < deadline, v.log_text()
            time.sleep(0.05)
    # the transfers of the first configuration run undelayed since its end
    for p in running:
        rc, size, total, _ = finish(p)
        assert (rc, size) == (0, 2 * 1024 * 1024)
        assert total < 120, total
    # and the last configuration holds new requests back again
    rc, size, _, _ = fetch(v, base + "/probe", max_time=4)
    assert rc == 28 and size < 100000, (rc, size)
    v.assert_clean_log()
