"""External ACLs in the real velko2 with a helper written as a small
script: it allows, denies, its answers are cached, and a header value with
a tab in it arrives as one quoted argument."""
import ast
import signal
import sys
import threading

from conftest import exchange

HELPER = r'''
import shlex, sys, time
log = open(sys.argv[1], "a", buffering=1)
for line in sys.stdin:
    words = shlex.split(line)
    log.write(repr(words) + "\n")
    agent = words[1] if len(words) > 1 else "-"
    if agent == "allow-slowly":
        time.sleep(1)
    if agent.startswith("allow"):
        print("OK user=alice", flush=True)
    else:
        print("ERR error=not%20you", flush=True)
'''


def status_of(port, headers):
    data = exchange(port, ("GET http://127.0.0.1:%d/ HTTP/1.0\r\n%s\r\n" % headers).encode())
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0


def test_helper_allows_denies_and_its_answers_are_cached(make_velko, ok_origin):
    v = make_velko()
    script = v.root / "helper.py"
    script.write_text(HELPER)
    asked = v.root / "asked.log"
    v.write_config({"debug_options": "ALL,1 82,2"},
                   lines=["acl all src 0.0.0.0/0.0.0.0",
                          f"external_acl_type check children=2 %SRC %{{User-Agent}} %{{X-Test}} "
                          f"{sys.executable} -u {script} {asked}",
                          "acl ext external check fixed",
                          "http_access allow ext",
                          "http_access deny all"])
    v.start()

    def seen():
        return [ast.literal_eval(line) for line in asked.read_text().splitlines()] if asked.exists() else []

    cases = [
        ("User-Agent: allow-me\r\n", 200),
        ("User-Agent: deny-me\r\n", 403),
        ("", 403),  # no User-Agent: "-"
        ("User-Agent: allow-me\r\nX-Test: a\tb c\r\n", 200),
    ]
    for headers, status in cases:
        assert status_of(v.http_port, (ok_origin, headers)) == status, (headers, v.log_text())
    questions = seen()
    assert questions == [
        ["127.0.0.1", "allow-me", "-", "fixed"],
        ["127.0.0.1", "deny-me", "-", "fixed"],
        ["127.0.0.1", "-", "-", "fixed"],
        # the tab and the blank stay inside one argument
        ["127.0.0.1", "allow-me", "a\tb c", "fixed"],
    ], questions
    # asked again: answered from the cache, the helper sees nothing more
    for headers, status in cases:
        assert status_of(v.http_port, (ok_origin, headers)) == status, headers
    assert seen() == questions
    # two checks of one question while it is pending: one line, both answered
    results = []
    threads = [threading.Thread(target=lambda: results.append(
        status_of(v.http_port, (ok_origin, "User-Agent: allow-slowly\r\n")))) for _ in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=120)
    assert results == [200, 200]
    assert seen()[len(questions):] == [["127.0.0.1", "allow-slowly", "-", "fixed"]]
    log = v.log_text()
    assert "external_acl_cache_add: Adding '127.0.0.1 allow-me - fixed' = 1" in log
    assert "external_acl_cache_add: Adding '127.0.0.1 deny-me - fixed' = 0" in log
    assert "'127.0.0.1 allow-me \"a\tb c\" fixed'" in log
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0, v.stderr_text()
    v.assert_clean_log()
