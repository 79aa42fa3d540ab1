"""The client database in the real velko2: it counts each client's
established connections, which a maxconn ACL compares; with client_db off
the ACL never matches."""
import signal
import socket
import time

import pytest

from conftest import read_http_reply


def request(sock, url, keep_alive=True):
    """Sends one request on an open connection; returns the reply's status."""
    hdr = "Proxy-Connection: keep-alive\r\n" if keep_alive else ""
    sock.sendall(f"GET {url} HTTP/1.0\r\n{hdr}\r\n".encode())
    return read_http_reply(sock.makefile("rb"))[0]


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=60)


@pytest.mark.parametrize("client_db, second", [("on", 403), ("off", 200)])
def test_maxconn_counts_established_connections(make_velko, ok_origin, client_db, second):
    v = make_velko(settings={"client_db": client_db},
                   lines=["acl all src 0.0.0.0/0.0.0.0",
                          "acl crowded maxconn 1",
                          "http_access deny crowded",
                          "http_access allow all"]).start()
    url = f"http://127.0.0.1:{ok_origin}/"
    first = connect(v.http_port)
    assert request(first, url) == 200
    with connect(v.http_port) as other:
        # two connections from this address now: more than one
        assert request(other, url, keep_alive=False) == second
    first.close()
    # once the proxy has seen both closes, one connection is fine again
    deadline = time.monotonic() + 30
    while True:
        with connect(v.http_port) as again:
            status = request(again, url, keep_alive=False)
        if status == 200 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert status == 200
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    v.assert_clean_log()
