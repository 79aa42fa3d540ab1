"""The cache manager through curl: the menu and the pages every module
registers, password-protected actions, passwords kept out of the logs,
offline_toggle and shutdown, and the internal icon URLs."""
import shutil

import pytest

from conftest import SOURCE, curl_request

PASSWORD = "s3cr3t-Pw9"
MANAGER = [
    "acl all src 0.0.0.0/0.0.0.0",
    "acl manager proto cache_object",
    "acl localhost src 127.0.0.1/255.255.255.255",
    "http_access allow manager localhost",
    "http_access deny manager",
    "http_access allow localhost",
    "http_access deny all",
    f"cachemgr_passwd {PASSWORD} config shutdown offline_toggle",
]


def request(v, target, *args, proxy=False, url=None, timeout=60):
    """One GET with curl; target (a cache_object URL) goes on the request
    line, to this proxy's port unless url names another. (status, headers, body)"""
    return curl_request(v.http_port, url or f"http://127.0.0.1:{v.http_port}/", *args, proxy=proxy,
                        target=target, timeout=timeout)


def page(v, action, *args):
    status, headers, body = request(v, f"cache_object://localhost/{action}", *args)
    return status, headers, body.decode("latin-1")


def menu(v):
    status, _, body = page(v, "")
    assert status == 200
    rows = [line.split("\t") for line in body.splitlines()]
    return {row[0].strip(): (row[1], row[2]) for row in rows}


@pytest.fixture
def manager(make_velko):
    """A proxy that lets the local machine use the manager; with_icons gives
    it the default MIME table and the icons."""
    def start(settings=None, lines=(), with_icons=False):
        v = make_velko(settings=settings, lines=MANAGER + list(lines))
        if with_icons:
            for icon in (SOURCE / "etc" / "icons").glob("*.png"):
                shutil.copy(icon, v.root / "etc" / "icons" / icon.name)
            shutil.copy(SOURCE / "etc" / "mime.conf", v.root / "etc" / "mime.conf")
        return v.start()
    return start


def test_info_and_the_menu(manager):
    v = manager()
    status, headers, body = page(v, "info")
    assert status == 200
    assert headers["content-type"] == "text/plain"
    assert body.startswith("Velko Object Cache: Version Velko/")
    for line in ("Connection information for velko:\n", "\tNumber of HTTP requests received:\t",
                 "Median Service Times (seconds)  5 min    60 min:\n", "File descriptor usage for velko:\n",
                 "\tMaximum number of file descriptors:   "):
        assert line in body

    actions = menu(v)
    # pages of the modules already in the program, with their protection
    for name in ("menu", "info", "counters", "utilization", "histograms", "filedescriptors", "objects",
                 "mem", "cbdata", "events", "comm_incoming", "ipcache", "idns", "http_headers",
                 "pconn", "refresh", "forward", "store_check_cachable_stats", "active_requests"):
        assert actions.get(name, (None, None))[1] == "public", name
    for name in ("config", "shutdown", "offline_toggle"):
        assert actions[name][1] == "protected", name
    assert actions["menu"][0] == "This Cachemanager Menu"
    v.assert_clean_log()


def test_a_protected_action_needs_its_password_and_the_password_is_never_logged(manager):
    v = manager()
    status, headers, body = page(v, "config")
    assert status == 401
    assert headers["www-authenticate"] == 'Basic realm="config"'
    status, _, _ = page(v, "config@wrong-one")
    assert status == 401

    status, _, body = page(v, f"config@{PASSWORD}")
    assert status == 200
    assert "cachemgr_passwd XXXXXXXXXX config shutdown offline_toggle\n" in body
    status, _, body = page(v, "config", "-u", f"admin:{PASSWORD}")
    assert status == 200 and "http_port 127.0.0.1:" in body

    # a cache_object URL does not fit curl's own URL syntax, so the proxy's
    # form is checked too: curl asks for it as a proxy request
    status, _, _ = request(v, f"cache_object://localhost/config@{PASSWORD}", proxy=True)
    assert status == 200

    v.signal(15)
    assert v.wait_exit() == 0
    access = (v.root / "logs" / "access.log").read_text()
    assert access.count("GET cache_object://localhost/config@*** ") == 3, access
    assert access.count("GET cache_object://localhost/config ") == 2, access
    for text in (access, v.log_text(), v.stderr_text()):
        assert PASSWORD not in text
        assert "wrong-one" not in text
    assert f"CACHEMGR: admin@127.0.0.1 requesting 'config'" in v.log_text()


def test_offline_toggle_and_shutdown_through_the_manager(manager):
    v = manager(settings={"shutdown_lifetime": "1 seconds"})
    status, _, body = page(v, "offline_toggle")
    assert status == 401
    status, _, body = page(v, f"offline_toggle@{PASSWORD}")
    assert (status, body) == (200, "offline_mode is now ON\n")
    v.wait_log("offline_mode now ON.")
    status, _, body = page(v, f"offline_toggle@{PASSWORD}")
    assert body == "offline_mode is now OFF\n"

    status, _, body = page(v, "shutdown")
    assert status == 401
    assert v.proc.poll() is None, "a refused shutdown leaves the proxy running"
    status, _, body = page(v, f"shutdown@{PASSWORD}")
    assert (status, body) == (200, "")
    assert v.wait_exit(timeout=60) == 0
    text = v.log_text()
    assert "Shutdown by command." in text and "shut_down, sig=0" in text
    assert "Exiting normally." in text
    v.assert_clean_log()


def test_every_menu_action_answers_a_page(manager, make_nginx):
    origin = make_nginx()
    (origin.www / "a.txt").write_text("cached text\n" * 100)
    v = manager()
    url = f"http://127.0.0.1:{origin.port}/a.txt"
    for _ in range(3):
        status, _, _ = request(v, None, proxy=True, url=url)
        assert status == 200

    actions = menu(v)
    assert len(actions) >= 25
    for name, (_, protection) in actions.items():
        if name == "shutdown":
            continue
        target = f"{name}@{PASSWORD}" if protection == "protected" else name
        status, headers, body = page(v, target)
        assert status == 200, name
        assert headers["content-type"] == "text/plain", name
        # no swap file is open, no external ACL type is configured
        if name not in ("openfd_objects", "external_acl"):
            assert body.strip(), f"{name} is empty"
    _, _, counters = page(v, "counters")
    values = dict(line.split(" = ") for line in counters.splitlines())
    assert int(values["client_http.requests"]) >= 3 + len(actions)
    assert int(values["server.http.requests"]) >= 1
    assert int(values["client_http.hits"]) >= 1
    _, _, objects = page(v, "objects")
    assert f"\tGET {url}\n" in objects
    _, _, info = page(v, "info")
    assert "\tNumber of clients accessing cache:\t1\n" in info
    _, _, io = page(v, "io")
    assert io.startswith("HTTP I/O\nnumber of reads: ") and not io.startswith("HTTP I/O\nnumber of reads: 0\n")

    status, _, _ = page(v, f"shutdown@{PASSWORD}")
    assert status == 200
    assert v.wait_exit(timeout=60) == 0
    err = v.stderr_text()
    assert "Sanitizer" not in err and "runtime error" not in err, err
    v.assert_clean_log()


def test_icons_are_served_from_internal_urls(manager):
    v = manager(with_icons=True)
    icon = (SOURCE / "etc" / "icons" / "dir.png").read_bytes()
    # as a proxy request for any host, and as a request for this proxy's path
    for url, proxy in ((f"http://any-host.example/velko-internal-static/icons/dir.png", True),
                       (f"http://127.0.0.1:{v.http_port}/velko-internal-static/icons/dir.png", False)):
        status, headers, body = request(v, None, proxy=proxy, url=url)
        assert status == 200, url
        assert headers["content-type"] == "image/png"
        assert headers["cache-control"] == "max-age=86400"
        assert int(headers["content-length"]) == len(icon)
        assert body == icon
    status, headers, body = request(v, None, url=f"http://127.0.0.1:{v.http_port}/velko-internal-static/icons/none.png")
    assert status == 404
    status, headers, body = request(v, None, url=f"http://127.0.0.1:{v.http_port}/velko-internal-periodic/store_digest")
    assert (status, body) == (404, b"This cache does not suport Cache Digests.\n")
    assert headers["content-type"] == "text/plain"
    text = v.log_text()
    assert "Loaded Icons." in text and "mimeInit: parse error" not in text
    access = (v.root / "logs" / "access.log").read_text()
    assert "TCP_MEM_HIT/200" in access and "/velko-internal-static/icons/dir.png" in access
    v.assert_clean_log()
