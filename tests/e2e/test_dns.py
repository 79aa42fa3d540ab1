"""Name resolution in the real velko2: the start-up DNS tests, the DNS
socket and where the name servers come from."""
import re
import signal

import pytest


def stop(v):
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0


def test_startup_dns_tests_and_socket(make_velko):
    v = make_velko().start()
    log = v.log_text()
    assert "Performing DNS Tests...\n" in log
    assert "Successful DNS name lookup tests...\n" in log
    assert "Adding nameserver 127.0.0.1 from velko.conf\n" in log
    assert re.search(r"DNS Socket created at 0\.0\.0\.0, port \d+, FD \d+\n", log), log
    stop(v)
    v.assert_clean_log()


def test_failed_dns_tests_are_fatal_unless_skipped(make_velko):
    settings = {"dns_testnames": "no-such-host.invalid"}
    v = make_velko(settings=settings)
    v.start(wait_ready=False)
    v.wait_exit(timeout=60)
    assert v.proc.returncode != 0
    assert "FATAL: ipcache_init: DNS name lookup tests failed." in v.log_text()

    w = make_velko(settings=settings).start("-D")
    log = w.log_text()
    assert "ipcache_init: Skipping DNS name lookup tests.\n" in log
    assert "Performing DNS Tests" not in log
    stop(w)
    w.assert_clean_log()


@pytest.mark.parametrize("files, added", [
    ({"resolv2": "domain example\nnameserver 10.9.8.7\n"}, ["10.9.8.7"]),
    # resolv wins over resolv2; the keyword in any case.
    ({"resolv": "NameServer\t10.1.1.1\r\nnameserver 10.1.1.2\n",
      "resolv2": "nameserver 10.9.8.7\n"}, ["10.1.1.1", "10.1.1.2"]),
])
def test_nameservers_from_the_resolver_files(make_velko, tmp_path, monkeypatch, files, added):
    etc = tmp_path / "etcdir"
    etc.mkdir()
    for name, text in files.items():
        (etc / name).write_text(text)
    monkeypatch.setenv("ETC", str(etc))
    v = make_velko(settings={"dns_nameservers": None}).start()
    log = v.log_text()
    read = "resolv" if "resolv" in files else "resolv2"
    for ip in added:
        assert f"Adding nameserver {ip} from {etc}/{read}\n" in log
    assert "from velko.conf" not in log
    if read == "resolv":
        assert "10.9.8.7" not in log
    stop(v)
    v.assert_clean_log()


def test_no_usable_nameserver_is_fatal(make_velko, tmp_path, monkeypatch):
    etc = tmp_path / "etcdir"
    etc.mkdir()
    (etc / "resolv").write_text("nameserver ns.example\n")
    monkeypatch.setenv("ETC", str(etc))
    v = make_velko(settings={"dns_nameservers": None})
    v.start(wait_ready=False)
    v.wait_exit(timeout=30)
    assert v.proc.returncode != 0
    log = v.log_text()
    assert ("WARNING: rejecting 'ns.example' as a name server, because it is not a "
            "numeric IP address") in log
    assert "FATAL: Could not find any nameservers." in log
