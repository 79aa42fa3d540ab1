"""Refresh rules in the running proxy: which cached copies are served from
memory and which are revalidated with nginx, and the configuration lines'
warnings."""
import os
import pathlib
import subprocess
import tempfile
import time

import pytest

ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]
TEN_DAYS = 10 * 86400


def get(v, url, *headers):
    """One GET through the proxy: (status, X-Cache)."""
    status, xcache, _ = get_with_header(v, url, *headers)
    return status, xcache


def get_with_header(v, url, *headers):
    """One GET through the proxy: (status, X-Cache, the reply's header lines)."""
    with tempfile.TemporaryDirectory() as d:
        hdr = pathlib.Path(d) / "h"
        argv = ["curl", "-s", "-S", "--max-time", "60", "-D", str(hdr), "-o", os.devnull,
                "-x", f"http://127.0.0.1:{v.http_port}"]
        for h in headers:
            argv += ["-H", h]
        r = subprocess.run(argv + [url], capture_output=True, timeout=65)
        assert r.returncode == 0, r.stderr.decode()
        lines = hdr.read_bytes().decode("latin-1").split("\r\n")
        xcache = next((l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("x-cache:")), "")
        return int(lines[0].split()[1]), xcache, [l for l in lines if l]


def access_tags(v, count, timeout=30):
    path = v.root / "logs" / "access.log"
    deadline = time.monotonic() + timeout
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        if len(lines) >= count or time.monotonic() > deadline:
            return [line.split()[3] for line in lines]
        time.sleep(0.05)


@pytest.fixture
def origin(make_nginx):
    """nginx with two objects last modified ten days ago."""
    n = make_nginx()
    old = time.time() - TEN_DAYS
    for name in ("page.txt", "image.bin"):
        (n.www / name).write_text(f"content of {name}\n")
        os.utime(n.www / name, (old, old))
    return n


def test_rules_decide_between_memory_hit_and_revalidation(make_velko, origin):
    # text objects are stale at once; everything else keeps the default share
    v = make_velko(lines=ALLOW_ALL + [r"refresh_pattern -i \.TXT$ 0 0% 0", "refresh_pattern . 0 20% 4320"])
    v.start()
    base = f"http://127.0.0.1:{origin.port}"
    for path in ("/page.txt", "/image.bin"):
        assert get(v, base + path)[0] == 200
        status, xcache = get(v, base + path)
        assert status == 200 and xcache.startswith("HIT"), (path, xcache)
    assert access_tags(v, 4) == ["TCP_MISS/200", "TCP_REFRESH_HIT/200", "TCP_MISS/200", "TCP_MEM_HIT/200"]
    seen = [(e[0], e[1]) for e in origin.log_lines(3)]
    assert seen == [("/page.txt", "200"), ("/page.txt", "304"), ("/image.bin", "200")], seen
    v.assert_clean_log()


def test_client_max_age_below_the_age_revalidates(make_velko, origin):
    v = make_velko(lines=ALLOW_ALL)
    v.start()
    url = f"http://127.0.0.1:{origin.port}/image.bin"
    assert get(v, url)[0] == 200
    time.sleep(1.1)  # the copy is now at least a second old
    refreshed = get_with_header(v, url, "Cache-Control: max-age=0")
    hit = get_with_header(v, url, "Cache-Control: max-age=3600")
    assert refreshed[0] == 200 and hit[0] == 200
    assert access_tags(v, 3) == ["TCP_MISS/200", "TCP_REFRESH_HIT/200", "TCP_MEM_HIT/200"]
    # the hit after the revalidation sends the stored header as the
    # revalidated reply did (Age aside, which the clock decides)
    def no_age(lines):
        return [l for l in lines if not l.lower().startswith("age:")]
    assert no_age(hit[2]) == no_age(refreshed[2]), (refreshed[2], hit[2])
    assert [e[1] for e in origin.log_lines(2)] == ["200", "304"]


@pytest.mark.parametrize("rule_option, tags, origin_codes", [
    # a plain reload refetches the object whole
    ("", ["TCP_MISS/200", "TCP_CLIENT_REFRESH_MISS/200"], ["200", "200"]),
    # reload-into-ims turns it into a revalidation the origin answers 304
    (" reload-into-ims", ["TCP_MISS/200", "TCP_REFRESH_HIT/200"], ["200", "304"]),
])
def test_client_reload_under_reload_into_ims(make_velko, origin, rule_option, tags, origin_codes):
    v = make_velko(lines=ALLOW_ALL + ["refresh_pattern . 0 20% 4320" + rule_option])
    v.start()
    url = f"http://127.0.0.1:{origin.port}/image.bin"
    assert get(v, url)[0] == 200
    assert get(v, url, "Pragma: no-cache")[0] == 200
    assert access_tags(v, 2) == tags
    assert [e[1] for e in origin.log_lines(2)] == origin_codes


def test_bad_rule_lines_are_skipped_and_the_rest_apply(make_velko, origin):
    # the messages come while the configuration is read, before the cache log opens
    v = make_velko(lines=ALLOW_ALL + [
        "refresh_pattern a( 0 20% 10",
        r"refresh_pattern \.bin$ 0 0% 0 no-such-option",
    ])
    v.start()
    err = v.stderr_text()
    assert "refreshAddToList: Invalid regular expression 'a('" in err, err
    assert "redreshAddToList: Unknown option '\\.bin$': no-such-option" in err, err
    # the rule with the unknown option still counts: stale at once, so revalidated
    url = f"http://127.0.0.1:{origin.port}/image.bin"
    assert get(v, url)[0] == 200 and get(v, url)[0] == 200
    assert access_tags(v, 2) == ["TCP_MISS/200", "TCP_REFRESH_HIT/200"]
    v.assert_clean_log()
