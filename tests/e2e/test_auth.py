"""Logging in through the proxy with curl, Basic credentials checked by the
real LANPASS: the challenge, wrong and right passwords, the user in the
access log, the deny list, changes to the directory file, racing requests of
one user while the helper holds its answer, the addresses one user may come
from, an external ACL asking about the logged-in user, and no password in
any log or page at full debug."""
import base64
import os
import subprocess
import sys
import threading
import time

import pytest

from lanpass_env import LANPASS, LanpassFolder

REALM = "Velko test realm"
USERS = {"alice": ("Secret1", ["PROXY"]), "bob": ("hunter2", ["PROXY"]),
         "carol": ("carol-pw", ["STAFF"]), "dave": ("dave-pw", ["PROXY"])}


def write_helper(folder, hold=False):
    """The helper the proxy starts: LANPASS with its folder; with hold, each
    line waits while the file 'hold' exists and is counted in 'lines'."""
    script = folder.root / "helper.sh"
    if hold:
        body = (f'while IFS= read -r line; do\n'
                f'  echo x >> "{folder.root}/lines"\n'
                f'  while [ -e "{folder.root}/hold" ]; do sleep 0.05; done\n'
                f'  printf "%s\\n" "$line"\n'
                f'done | "{LANPASS}"\n')
    else:
        body = f'exec "{LANPASS}"\n'
    script.write_text(f'#!/bin/sh\nLANPASS="{folder.root}"\nexport LANPASS\n{body}')
    script.chmod(0o755)
    return script


def auth_lines(helper, ttl, extra=(), access=("http_access allow users", "http_access deny all")):
    return [f"auth_param basic program {helper}",
            "auth_param basic children 2",
            f"auth_param basic realm {REALM}",
            f"auth_param basic credentialsttl {ttl}",
            "acl users proxy_auth REQUIRED", *extra, *access]


def curl(v, origin, user=None, path="/", timeout=60, source=None):
    """(status, headers text, body) of a GET through the proxy, from the
    loopback address source when one is given."""
    args = ["curl", "-s", "-D", "-", "--max-time", str(timeout), "-x", f"http://127.0.0.1:{v.http_port}"]
    if user:
        args += ["-U", user]
    if source:
        args += ["--interface", source]
    p = subprocess.run(args + [f"http://127.0.0.1:{origin.port}{path}"], capture_output=True,
                       timeout=timeout + 30)
    out = p.stdout.decode(errors="replace")
    head, _, body = out.partition("\r\n\r\n")
    status = int(head.split()[1]) if head.startswith("HTTP/") else -1
    return status, head, body


@pytest.fixture
def setup(tmp_path, make_velko, make_nginx):
    def make(hold=False, deny=None, extra=(), settings=None, ttl="2 hours", args=(), access=None):
        folder = LanpassFolder(tmp_path / "lp", USERS, deny=deny)
        helper = write_helper(folder, hold)
        origin = make_nginx()
        (origin.www / "index.html").write_text("hello\n")
        lines = auth_lines(helper, ttl, extra, *([access] if access else []))
        v = make_velko(settings=settings, lines=lines)
        v.start(*args)
        return folder, origin, v
    return make


def test_challenge_wrong_and_right_password(setup):
    folder, origin, v = setup(deny="dave\n")
    status, head, _ = curl(v, origin)
    assert status == 407
    assert f'Proxy-Authenticate: Basic realm="{REALM}"' in head
    assert curl(v, origin, "alice:wrong")[0] == 407
    status, _, body = curl(v, origin, "alice:secret1")  # LAN passwords ignore case
    assert status == 200 and body == "hello\n"
    assert curl(v, origin, "carol:carol-pw")[0] == 407  # not in the group
    assert curl(v, origin, "dave:dave-pw")[0] == 407    # in the deny list
    lines = v.access_lines(6)
    ok = [l for l in lines if " 200 " in l or "/200 " in l]
    assert len(ok) == 1 and " alice " in ok[0], lines
    v.assert_clean_log()


def test_changes_to_directory_and_lists_are_picked_up(setup):
    # the proxy asks the helper again one second after a check
    folder, origin, v = setup(deny="", ttl="1 seconds")
    assert curl(v, origin, "bob:hunter2")[0] == 200
    # a new password in the directory counts at once, the old one no more
    folder.users["bob"] = ("new-pass", ["PROXY"])
    folder.write_directory()
    assert curl(v, origin, "bob:new-pass")[0] == 200
    assert curl(v, origin, "bob:hunter2")[0] == 407
    # a user added to the deny list is refused from the first check at
    # least 60 seconds after the previous one
    assert curl(v, origin, "alice:Secret1")[0] == 200
    folder.deny.write_text("alice\n")
    deadline = time.monotonic() + 180
    while curl(v, origin, "alice:Secret1")[0] != 407:
        assert time.monotonic() < deadline, "the deny list change was never seen"
        time.sleep(2)
    v.assert_clean_log()


def _parallel(fn, args_list):
    results = [None] * len(args_list)

    def run(i, a):
        results[i] = fn(*a)
    threads = [threading.Thread(target=run, args=(i, a)) for i, a in enumerate(args_list)]
    for t in threads:
        t.start()
    return threads, results


@pytest.mark.parametrize("users, want, lines", [
    (["alice:Secret1", "alice:Secret1"], [200, 200], 1),      # both wait for one check
    (["bob:wrong", "bob:wrong"], [407, 407], 1),
    (["alice:Secret1", "alice:not-hers"], [200, 407], 2),    # each decided by its own password
])
def test_racing_requests_of_one_user(setup, users, want, lines):
    folder, origin, v = setup(hold=True, settings={"debug_options": "ALL,1 29,9"})
    hold = folder.root / "hold"
    hold.write_text("")
    threads, results = _parallel(lambda u: curl(v, origin, u)[0], [(u,) for u in users])
    name = users[0].split(":")[0]
    # the second request is in while the first one's answer is held
    v.wait_log(f"authBasicDecodeAuth: Found user '{name}' in the user cache")
    hold.unlink()
    for t in threads:
        t.join(timeout=120)
    assert results == want
    assert (folder.root / "lines").read_text().count("x") == lines
    v.assert_clean_log()


def test_no_password_in_logs_or_pages_at_full_debug(setup):
    folder, origin, v = setup(settings={"debug_options": "ALL,9", "log_mime_hdrs": "on"}, args=("-d", "9"))
    assert curl(v, origin, "alice:Secret1")[0] == 200
    status, head, body = curl(v, origin, "alice:Wrong-Pass-7")
    assert status == 407
    v.access_lines(2)
    secrets = ["Secret1", "SECRET1", "Wrong-Pass-7", "WRONG-PASS-7",
               base64.b64encode(b"alice:Secret1").decode(), base64.b64encode(b"alice:Wrong-Pass-7").decode()]
    texts = {"cache.log": v.log_text(), "stderr": v.stderr_text(),
             "access.log": (v.root / "logs" / "access.log").read_text(), "407 page": head + body}
    assert "alice" in texts["cache.log"]
    for where, text in texts.items():
        for s in secrets:
            i = text.find(s)
            assert i < 0, f"{s} in {where}: " + text[max(0, i - 400):i + 40]
    v.assert_clean_log()


@pytest.mark.parametrize("limit, again", [
    ("-s 1", 403),  # strict: the new address is dropped, the first one stays counted
    ("1", 200),     # loose: the refusal flushes the list, so the next address is the first
])
def test_max_user_ip_limits_the_addresses_of_one_user(setup, limit, again):
    folder, origin, v = setup(settings={"authenticate_ip_ttl": "1 hour"},
                              extra=[f"acl oneplace max_user_ip {limit}"],
                              access=["http_access deny oneplace", "http_access allow users",
                                      "http_access deny all"])
    assert curl(v, origin, "alice:Secret1", source="127.0.0.1")[0] == 200
    assert curl(v, origin, "alice:Secret1", source="127.0.0.1")[0] == 200
    # the same login from a second address while the first is remembered
    assert curl(v, origin, "alice:Secret1", source="127.0.0.2")[0] == 403
    # another user is not limited by alice's addresses
    assert curl(v, origin, "bob:hunter2", source="127.0.0.2")[0] == 200
    assert curl(v, origin, "alice:Secret1", source="127.0.0.2")[0] == again
    v.assert_clean_log()


LOGIN_HELPER = r'''
import sys
log = open(sys.argv[1], "a", buffering=1)
for line in sys.stdin:
    log.write(line)
    print("OK" if line.split()[0] == "alice" else "ERR", flush=True)
'''


def test_external_acl_asks_about_the_logged_in_user(setup, tmp_path):
    script = tmp_path / "who.py"
    script.write_text(LOGIN_HELPER)
    asked = tmp_path / "asked.log"
    folder, origin, v = setup(
        extra=[f"external_acl_type who %LOGIN {sys.executable} -u {script} {asked}",
               "acl only_alice external who"],
        access=["http_access allow only_alice", "http_access deny all"])
    assert curl(v, origin)[0] == 407                   # no login yet: the challenge
    assert curl(v, origin, "alice:wrong")[0] == 407    # the helper is asked only for a valid login
    assert curl(v, origin, "alice:Secret1")[0] == 200
    assert curl(v, origin, "bob:hunter2")[0] == 403    # logged in, refused by the helper
    assert asked.read_text().split() == ["alice", "bob"]
    v.assert_clean_log()


def test_logins_survive_a_reconfiguration(setup):
    folder, origin, v = setup()
    assert curl(v, origin, "alice:Secret1")[0] == 200
    r = v.run("-k", "reconfigure")
    assert r.returncode == 0, r.stderr
    deadline = time.monotonic() + 60
    while v.log_text().count("Ready to serve requests.") < 2:
        assert time.monotonic() < deadline, v.log_text()[-3000:]
        time.sleep(0.05)
    assert curl(v, origin, "bob:hunter2")[0] == 200   # a new check, on the new helpers
    assert curl(v, origin, "bob:wrong")[0] == 407
    assert curl(v, origin)[0] == 407
    v.assert_clean_log()
