"""Configuration check: `velko2 -f FILE -k parse` exits with the number of
unrecognised lines, or stops on a fatal configuration error."""
import pytest

from conftest import run

HOST = "visible_hostname proxy.test\n"


@pytest.fixture
def workdir(tmp_path):
    # The fix-ups insist on the MIME table, icon and error directories,
    # relative to the working directory by default.
    (tmp_path / "etc" / "icons").mkdir(parents=True)
    (tmp_path / "etc" / "errors").mkdir()
    (tmp_path / "etc" / "mime.conf").write_text("")
    return tmp_path


def check(velko2, workdir, text):
    conf = workdir / "velko.conf"
    conf.write_text(text)
    return run([str(velko2), "-f", str(conf), "-k", "parse"], cwd=workdir, timeout=60)


def test_empty_file_parses_clean(velko2, workdir):
    r = check(velko2, workdir, "")
    if r.returncode != 0:
        # Only a host without a fully qualified name may stop an empty file.
        assert b"visible_hostname" in r.stdout + r.stderr, r.stderr.decode(errors="replace")
    r = check(velko2, workdir, "# only comments\n\n\t\t\n" + HOST)
    assert r.returncode == 0, r.stderr.decode(errors="replace")


def test_three_bad_lines_give_status_three(velko2, workdir):
    r = check(velko2, workdir, HOST + "no_such_option 1\n   # indented comment\nHTTP_PORT 8080\nicp_port 3131\n")
    assert r.returncode == 3, r.stderr.decode(errors="replace")
    log = r.stderr.decode(errors="replace")
    assert "line 2 unrecognized: 'no_such_option 1'" in log
    assert "line 4 unrecognized: 'HTTP_PORT 8080'" in log


def test_status_is_capped_at_255(velko2, workdir):
    r = check(velko2, workdir, HOST + "bogus\n" * 300)
    assert r.returncode == 255


@pytest.mark.parametrize(
    "text, message",
    [
        ("icp_port 3130\nicp_port lots\n", "Bungled velko.conf line 2: icp_port lots"),
        ("http_port 65536\n", "Bungled velko.conf line 1: http_port 65536"),
        ("append_domain example.com\n", "append_domain must begin with a '.'"),
        ("cachemgr_passwd hunter2 all\nicp_port login=u:hunter2\n", "login=u:***"),
    ],
)
def test_fatal_lines_stop_the_check(velko2, workdir, text, message):
    r = check(velko2, workdir, text + HOST)
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert r.returncode != 0
    assert message in out
    assert "hunter2" not in out


def test_missing_file_is_fatal(velko2, workdir):
    r = run([str(velko2), "-f", str(workdir / "absent.conf"), "-k", "parse"], cwd=workdir, timeout=60)
    assert r.returncode != 0
    assert b"Unable to open configuration file" in r.stdout + r.stderr
