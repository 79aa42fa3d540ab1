"""Name resolution in the real velko2: the start-up DNS tests, the DNS
socket and where the name servers come from."""
import http.server
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import dnsmasq_on_53, exchange, free_loopback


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


# --- lookups of the running proxy, against dnsmasq on port 53 ---

@pytest.fixture
def dnsmasq53():
    """dnsmasq on a loopback address of its own at port 53 (the port the
    proxy asks): web.test and two.test have records, the rest of .test
    does not exist."""
    yield from dnsmasq_on_53("--host-record=web.test,127.0.0.1,120",
                             "--host-record=two.test,127.0.0.1,30",
                             "--host-record=two.test,127.0.0.2,30")


@pytest.fixture
def origin():
    """A small origin server on 127.0.0.1 and a free port."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"hello from the origin\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()
    thread.join(timeout=5)


def _get(proxy_port, url, timeout=60):
    """One HTTP/1.0 request through the proxy: (status, whole reply)."""
    data = exchange(proxy_port, f"GET {url} HTTP/1.0\r\n\r\n".encode(), timeout)
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, data


ALLOW_ALL = ["acl all src 0.0.0.0/0.0.0.0", "http_access allow all"]


def test_proxy_resolves_through_its_dns_client(make_velko, dnsmasq53, origin):
    v = make_velko(settings={"dns_nameservers": dnsmasq53,
                             "debug_options": "ALL,1 14,3 78,3"}, lines=ALLOW_ALL).start()
    status, reply = _get(v.http_port, f"http://web.test:{origin}/")
    assert status == 200, reply
    assert reply.endswith(b"hello from the origin\n")
    log = v.log_text()
    assert f"received" in log and f"from {dnsmasq53}." in log
    assert "ipcacheParse: #0 127.0.0.1\n" in log

    # Two addresses, only one of which the origin listens on: the connect
    # moves on to the other whatever order the answer gives.
    for _ in range(2):
        status, reply = _get(v.http_port, f"http://two.test:{origin}/")
        assert status == 200, reply

    # A name that does not exist: the DNS error page, with the server's text.
    status, reply = _get(v.http_port, f"http://nx.test:{origin}/")
    assert status == 503, reply
    assert b"Name Error: The domain name does not exist." in reply

    # Answered from the IP cache: no second query for either name.
    queries = v.log_text().count("idnsALookup: buf is")
    assert _get(v.http_port, f"http://web.test:{origin}/")[0] == 200
    assert _get(v.http_port, f"http://nx.test:{origin}/")[0] == 503
    assert v.log_text().count("idnsALookup: buf is") == queries
    stop(v)
    v.assert_clean_log()


def test_silent_nameserver_is_given_up(make_velko, origin):
    if os.geteuid() != 0:
        pytest.skip("a name server address on port 53 needs root")
    # Nothing listens there: every query goes unanswered.
    silent = free_loopback(53)
    if silent is None:
        pytest.skip("no free loopback address for port 53")
    # The lookup outlasts connect_timeout: the connection waits for it, and
    # the client gets the name lookup's failure, not a connect time-out.
    v = make_velko(settings={"dns_nameservers": silent, "dns_retransmit_interval": "1 seconds",
                             "dns_timeout": "5 seconds", "connect_timeout": "2 seconds",
                             "debug_options": "ALL,1 78,3"}, lines=ALLOW_ALL).start()
    t0 = time.monotonic()
    status, reply = _get(v.http_port, f"http://silent.test:{origin}/", timeout=120)
    took = time.monotonic() - t0
    assert status == 503, reply
    assert b"X-Velko-Error: ERR_DNS_FAIL" in reply
    assert b"The name lookup reported: <STRONG>Timeout</STRONG>" in reply
    # Sent at 0, 1 and 3 s (the wait doubles after each pass over the one
    # server); at the scan at 7 s the 5 s are over and it is given up. The
    # third send has two seconds to spare, so a busy machine gives the same
    # tries; it can only make the whole take longer.
    assert took >= 6.0, took
    log = v.log_text()
    assert re.search(r"idnsCheckQueue: ID [0-9a-f]+: giving up after 3 tries", log), log
    assert log.count("timeout\n") >= 3
    stop(v)
    v.assert_clean_log()


def test_hosts_file_names_need_no_query(make_velko, origin):
    v = make_velko(lines=ALLOW_ALL)
    hosts = v.root / "etc" / "hosts"
    hosts.write_text("127.0.0.1 fromhosts.test\n::1 fromhosts.test\n")
    v.write_config({"hosts_file": str(hosts), "debug_options": "ALL,1 14,3 78,3"},
                   lines=ALLOW_ALL)
    v.start()
    status, reply = _get(v.http_port, f"http://fromhosts.test:{origin}/")
    assert status == 200, reply
    log = v.log_text()
    assert "ipcacheAddEntryFromHosts: Skipping IPv6 address '::1'\n" in log
    assert "idnsALookup" not in log
    stop(v)
    v.assert_clean_log()


def test_reconfigure_opens_a_new_dns_socket(make_velko, dnsmasq53, origin):
    v = make_velko(settings={"dns_nameservers": dnsmasq53}, lines=ALLOW_ALL).start()
    r = v.run("-k", "reconfigure")
    if b"command pipe is not available" in r.stderr:
        pytest.skip("the command pipe is not in this build")
    assert r.returncode == 0, r.stderr
    log = v.wait_log("Ready to serve requests.\n(.|\n)*Ready to serve requests.", regex=True)
    assert len(re.findall(r"DNS Socket created at", log)) == 2
    assert log.count(f"Adding nameserver {dnsmasq53} from velko.conf") == 2
    status, reply = _get(v.http_port, f"http://web.test:{origin}/")
    assert status == 200, reply
    stop(v)
    v.assert_clean_log()
