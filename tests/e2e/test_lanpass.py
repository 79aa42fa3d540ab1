"""LANPASS as a program: answers, exit statuses, the standard-error copy,
and its syslog messages as rsyslog receives them."""
import re

import pytest

from lanpass_env import LanpassFolder, run_lanpass, rsyslog  # noqa: F401 (fixture)

USERS = {"alice": ("Secret1", ["PROXY"]), "bob": ("hunter2", ["STAFF"]),
         "dave": ("50% off", ["PROXY"])}


def test_answers_and_exit_status(tmp_path):
    f = LanpassFolder(tmp_path / "lp", USERS)
    answers, err, rc = run_lanpass(f.env(), ["alice secret1", "alice wrong", "bob hunter2",
                                             "dave 50%25%20off", "x" * 300, "alice Secret1"])
    assert rc == 0, err
    assert answers == ["OK", "ERR", "ERR", "OK", "ERR", "OK"]
    assert err == ""


@pytest.mark.parametrize("conf, env, message", [
    (None, {}, "OpenConfigFile: Environment variables LANPASS and ETC are undefined."),
    ("", {"LANPASS": "{root}"}, "OpenConfigFile: No domains defined in {root}/lanpass.conf. At least one is needed."),
    (None, {"ETC": "{root}/nowhere"}, "OpenConfigFile: Failed to open {root}/nowhere/lanpass.conf."),
])
def test_unusable_configuration_ends_with_status_1(tmp_path, conf, env, message):
    f = LanpassFolder(tmp_path / "lp", USERS)
    if conf is not None:
        (f.root / "lanpass.conf").write_text(conf)
    e = f.env()
    e.pop("LANPASS")
    e.update({k: v.format(root=f.root) for k, v in env.items()})
    answers, err, rc = run_lanpass(e, ["alice secret1"], args=["-d"])
    assert rc == 1
    assert answers == []
    assert f"err: {message.format(root=f.root)}\r\n" in err


def test_debug_copy_shows_levels_but_never_a_password(tmp_path):
    f = LanpassFolder(tmp_path / "lp", USERS, deny="bob\n")
    (f.root / "lanpass.conf").write_text((f.root / "lanpass.conf").read_text() + "colour blue\n")
    answers, err, rc = run_lanpass(f.env(), ["alice Wrong-Pass", "bob hunter2", "mallory pw-of-mallory"],
                                   args=["-d"])
    assert rc == 0 and answers == ["ERR", "ERR", "ERR"]
    assert "err: ProcessLine: Ignoring 'colour' line.\r\n" in err
    assert "info: QueryDomain: user 'alice' can't be logged in\r\n" in err
    assert "debug: User bob found\r\n" in err
    assert "info: QueryDomain: Net32UserGetGroups rc = 2221 for user 'mallory'\r\n" in err
    for pw in ("Wrong-Pass", "WRONG-PASS", "hunter2", "pw-of-mallory"):
        assert pw not in err


def test_syslog_lines_reach_rsyslog(tmp_path, rsyslog):
    f = LanpassFolder(tmp_path / "lp", USERS, deny="bob\n")
    (f.root / "lanpass.conf").write_text((f.root / "lanpass.conf").read_text() + "colour blue\n")
    answers, err, rc = run_lanpass(f.env(), ["alice Wrong-Pass", "bob hunter2", "alice secret1"],
                                   prefix=rsyslog.prefix)
    assert rc == 0 and answers == ["ERR", "ERR", "OK"], err
    assert err == ""  # without -d nothing goes to standard error
    text = rsyslog.wait_for("can't be logged in")
    rsyslog.wait_for("User bob found")
    lines = [l for l in text.splitlines() if "lanpass[" in l]
    pids = {re.search(r"lanpass\[(\d+)\]:", l).group(1) for l in lines}
    assert len(pids) == 1, lines
    # err in the user facility, domain messages in the authorisation one
    # at info, list searches at debug
    assert "<11> lanpass[%s]: ProcessLine: Ignoring 'colour' line." % pids.pop() in text
    assert re.search(r"^<38> lanpass\[\d+\]: QueryDomain: user 'alice' can't be logged in$", text, re.M)
    assert re.search(r"^<15> lanpass\[\d+\]: User bob found$", text, re.M)
    for pw in ("Wrong-Pass", "WRONG-PASS", "hunter2", "secret1", "SECRET1"):
        assert pw not in text
