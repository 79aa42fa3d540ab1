"""Start-up, the single-instance lock, signals, the cache log's line forms
and the fatal sequence of the real velko2."""
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import _no_core_dumps, run, SOCKETS

LONG_LINE = re.compile(r"^(\d+) \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\|")
SHORT_LINE = re.compile(r"^(\d+)\|")


def usage_ok(r):
    err = r.stderr
    return (r.returncode == 1 and b"Usage: velko [-dhvzCDFHNRVYX]" in err
            and b"Velko Cache: Version Velko/" in err)


def test_version_text_names_the_variant(velko2):
    r = run([str(velko2), "-v"])
    assert r.returncode == 0
    out = r.stdout.decode()
    fds = 8192 if SOCKETS == "TCPIP32" else 2560
    bits = "32bit" if SOCKETS == "TCPIP32" else "16bit"
    assert out.startswith("In console\nVelko Cache: Version Velko/")
    assert f"-{SOCKETS}-" in out
    assert f"\t     Compiled with: Delay pools, ICMP, {fds} file descriptors\n" in out
    assert out.endswith(f"\t     Compiled for {bits} TCP/IP stack\n")
    # The "/" lead-in works as "-".
    assert run([str(velko2), "/v"]).stdout == r.stdout


def test_usage_text(velko2):
    r = run([str(velko2), "-h"])
    assert usage_ok(r)
    assert r.stderr.startswith(
        b"Usage: velko [-dhvzCDFHNRVYX] [-f config-file] [-[au] port] [-k signal]\n"
        b"\t[-n num] [-\xa4 x,y] [-p uClass,delta]\n"
        b"-a port  Specify HTTP port number (default: 3128).\n"
        b"-d level Write debugging to stderr also.\n"
        b"-f file  Use given config-file instead of\n\t etc/velko.conf\n")
    assert b"-u port  Specify ICP port number (default: 3130), disable with 0.\n" in r.stderr
    assert r.stderr.endswith(b"Velko Cache: Version " + r.stderr.split(b"Version ")[-1])


@pytest.mark.parametrize("args, message", [
    (["-q"], b"invalid option -- q"),
    (["-k"], b"option requires an argument -- k"),
    (["-k", ""], None),
    (["-k", "x"], None),
    (["-k", "reconfigurex"], None),
    (["-p", "1234567890,123456789"], None),   # 20 characters: refused, not cut
    (["-\xa4", "12345678901234567890"], None),
    (["-a", "70000"], None),
])
def test_bad_command_lines_show_the_usage(velko2, args, message):
    r = run([str(velko2), *[a.encode("latin-1") for a in args]])
    assert usage_ok(r), r.stderr
    if message:
        assert message in r.stderr


def test_fatal_error_from_the_command_line_aborts(velko2, tmp_path):
    r = run([str(velko2), "-m"], cwd=tmp_path)
    assert r.returncode == -signal.SIGABRT
    err = r.stderr.decode(errors="replace")
    lines = [l for l in err.splitlines() if l]
    fatal = next(i for i, l in enumerate(lines)
                 if "FATAL: Need to configure --enable-xmalloc-debug-trace to use -m option" in l)
    assert "Terminated abnormally." in lines[fatal + 1]
    assert "CPU Usage: 0.000 seconds = 0.000 user + 0.000 sys" in lines[fatal + 2]
    r = run([str(velko2), "-mX"], cwd=tmp_path)
    assert r.returncode == -signal.SIGABRT
    assert b"FATAL: Need to add -DMALLOC_DBG when compiling to use -mX option" in r.stderr


def test_parse_only_returns_the_count_of_unrecognised_lines(make_velko):
    v = make_velko(lines=["bogus one", "bogus two", "bogus three"])
    r = v.run("-k", "parse")
    assert r.returncode == 3, r.stderr
    assert not v.pid_file.exists()


def test_one_instance_per_number(make_velko):
    first = make_velko().start()
    pid = int(first.pid_file.read_text())
    assert pid == first.proc.pid

    again = first.run()
    assert again.returncode == 1
    assert f"WARNING: Velko process {first.instance} is already running!".encode() in again.stderr

    # Another number with the same configuration still wants the same port
    # (and pid file): the number alone makes no further instance.
    clash = subprocess.run([str(first.binary), "-n", str(99999 if first.instance != 99999 else 99998)], cwd=first.root,
                           env=first.env(), capture_output=True, timeout=60, preexec_fn=_no_core_dumps)
    assert clash.returncode != 0
    assert b"Cannot open HTTP Port" in clash.stderr, clash.stderr
    assert int(first.pid_file.read_text()) == first.proc.pid

    # Another number with a configuration of its own starts beside it.
    other = make_velko(runtime=first.runtime)
    assert other.instance != first.instance
    other.start()
    assert first.proc.poll() is None

    for v in (first, other):
        v.signal(signal.SIGINT)
        assert v.wait_exit() == 0


def test_command_without_a_running_instance_fails(make_velko):
    v = make_velko()
    r = v.run("-k", "check")
    assert r.returncode == 1
    assert f"WARNING: Hmm...  Velko process {v.instance} is NOT running!".encode() in r.stderr


def test_command_to_a_running_instance(make_velko):
    v = make_velko().start()
    r = v.run("-k", "check")
    assert r.returncode == 0, r.stderr
    assert v.proc.poll() is None


def test_sigterm_waits_for_the_grace_period(make_velko):
    v = make_velko(settings={"shutdown_lifetime": "2 seconds"}).start()
    assert v.pid_file.exists()
    # An idle client connection keeps the select pass busy, so only the
    # shutdown event, a second after the grace period, ends the process.
    with socket.create_connection(("127.0.0.1", v.http_port)):
        time.sleep(0.2)
        began = time.monotonic()
        v.signal(signal.SIGTERM)
        assert v.wait_exit() == 0
        took = time.monotonic() - began
    # not before the grace period and the second after it; a slow machine
    # may take longer, which says nothing about the proxy
    assert took >= 2.5
    log = v.log_text()
    assert "shut_down, sig=15\n" in log
    assert "Waiting 2 seconds for active connections to finish\n" in log
    assert log.index("Preparing for shutdown") < log.index("Shutting down...")
    assert "Exiting normally.\n" in log
    assert not v.pid_file.exists()
    v.assert_clean_log()


def test_sigint_ends_without_grace_period(make_velko):
    v = make_velko(settings={"shutdown_lifetime": "600 seconds"}).start()
    with socket.create_connection(("127.0.0.1", v.http_port)):
        time.sleep(0.2)
        # The final shutdown runs a second after the signal is seen, long
        # before the grace period it skips would be over.
        v.signal(signal.SIGINT)
        assert v.wait_exit(timeout=120) == 0
    log = v.log_text()
    assert "shut_down, sig=2\n" in log
    assert "Waiting 0 seconds for active connections to finish\n" in log
    assert not v.pid_file.exists()


def test_pid_file_none_is_left_alone(make_velko):
    v = make_velko(settings={"pid_filename": "none"})
    (v.root / "none").write_text("keep\n")
    v.start()
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    assert (v.root / "none").read_text() == "keep\n"


def test_cache_log_line_forms(make_velko):
    v = make_velko().start()
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    lines = [l for l in v.log_text().split("\n") if l]
    assert len(lines) >= 6
    counters = []
    for i, line in enumerate(lines):
        m = LONG_LINE.match(line) or SHORT_LINE.match(line)
        assert m, f"line {i} has no line form: {line!r}"
        counters.append(int(m.group(1)))
        if counters[-1] < 4:
            assert LONG_LINE.match(line), "the first four lines carry the time"
        if i > 0 and SHORT_LINE.match(line):
            assert counters[-1] >= 4
    # The counter is the process's: lines before the log file opened went to
    # standard error, and every line in the file follows its predecessor.
    assert counters == list(range(counters[0], counters[0] + len(lines)))
    text = v.log_text()
    assert "|Starting Velko Cache version Velko/" in text and " for os2...\n" in text
    assert "|Ready to serve requests.\n" in text


def test_store_maintenance_runs_and_the_cache_log_is_a_table_descriptor(make_velko):
    v = make_velko(settings={"debug_options": "ALL,1 41,5"}).start()
    v.wait_log("eventRun: Running 'storeMaintain'", timeout=30)
    v.wait_log("eventRun: Running 'MaintainSwapSpace'", timeout=30)
    v.signal(signal.SIGUSR1)  # rotation registers the new log file in its turn
    v.wait_log("eventRun: Running 'MaintainSwapSpace'", timeout=30)
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    dump = [line for line in v.log_text().splitlines() if "Open FD" in line]
    assert sum(line.endswith(" " + str(v.cache_log)) for line in dump) == 1, dump
    assert "Exiting normally." in v.log_text()


def test_rotate_signal_rotates_the_cache_log(make_velko):
    v = make_velko(settings={"logfile_rotate": "2"}).start()
    v.signal(signal.SIGUSR1)
    deadline = time.monotonic() + 60
    rotated = v.cache_log.with_name("cache.log.0")
    while not rotated.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert rotated.exists()
    assert "Ready to serve requests." in rotated.read_text()
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    assert "Exiting normally." in v.log_text()
    # At the configured levels the renames themselves are not logged.
    assert "xrename" not in rotated.read_text() + v.log_text()


def test_unwritable_pid_file(make_velko):
    # Caught fatal signals: a warning, and the proxy serves on.
    v = make_velko(settings={"pid_filename": "/nonexistent-dir/velko.pid"}).start()
    assert "WARNING: Could not write pid file\n" in v.log_text()
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0

    # With -C the warning is a fatal abort, reported in the cache log.
    w = make_velko(settings={"pid_filename": "/nonexistent-dir/velko.pid"})
    w.start("-C", wait_ready=False)
    assert w.wait_exit() == -signal.SIGABRT
    log = w.log_text()
    assert "|FATAL: Could not write pid file\n" in log
    assert log.index("FATAL: Could not write pid file") < log.index("Terminated abnormally.")
    assert "Ready to serve requests." not in log


def test_create_swap_dirs_ends_the_process(make_velko):
    v = make_velko(settings={"cache_dir": None})
    r = v.run("-z")
    err = r.stderr.decode(errors="replace")
    assert "Creating Swap Directories\n" in err
    assert r.returncode == 0, err
    # The default directory: "cache" below the working directory, 16 x 256.
    assert all((v.root / "cache" / f"{i:02X}" / f"{k:02X}").is_dir() for i in range(16) for k in range(256))
    assert not v.pid_file.exists()


@pytest.mark.parametrize("word", ["r", "reconfigure", "rot", "d", "s", "shut", "i", "k", "c",
                                  "check"])
def test_command_words_select_a_command(make_velko, word):
    # With no instance running, every command word gets as far as the lock.
    v = make_velko()
    r = v.run("-k", word)
    assert r.returncode == 1
    assert b"Usage:" not in r.stderr
    assert f"Velko process {v.instance} is NOT running!".encode() in r.stderr


def test_parse_word_by_prefix(make_velko):
    v = make_velko(lines=["bogus"])
    r = v.run("-k", "p")
    assert r.returncode == 1          # one unrecognised line
    assert b"NOT running" not in r.stderr


def test_hosts_file_is_read_at_start(make_velko):
    v = make_velko(settings={"debug_options": "ALL,1 1,5"})
    hosts = v.root / "etc" / "hosts"
    hosts.write_text("# comment\n10.1.2.3 alpha beta.other.org # trailing\n")
    v.write_config({"debug_options": "ALL,1 1,5", "hosts_file": str(hosts),
                    "append_domain": ".example.com"})
    v.start()
    log = v.log_text()
    assert "etc_hosts: line is '# comment" not in log
    assert "etc_hosts: address is '10.1.2.3'\n" in log
    assert "etc_hosts: got hostname 'alpha'\n" in log
    assert "etc_hosts: got hostname 'beta.other.org'\n" in log
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    v.assert_clean_log()


@pytest.mark.parametrize("level, shown", [("0", False), ("1", True)])
def test_command_line_level_filters_the_standard_error_copy(make_velko, level, shown):
    v = make_velko().start("-d", level)
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
    # "Ready to serve requests." is a level-1 line: always in the log file,
    # on standard error only from -d 1 up.
    assert "|Ready to serve requests.\n" in v.log_text()
    assert ("|Ready to serve requests.\n" in v.stderr_text()) == shown
    # Level-0 lines reach standard error either way.
    assert "Starting Velko Cache version" in v.stderr_text()


def test_debug_toggle_signal_switches_full_debugging(make_velko):
    v = make_velko(settings={"logfile_rotate": "1"}).start()
    v.signal(signal.SIGUSR2)
    time.sleep(0.3)
    v.signal(signal.SIGUSR1)
    rotated = v.cache_log.with_name("cache.log.0")
    deadline = time.monotonic() + 60
    while not rotated.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    # The rename is a level-2 line: only full debugging shows it.
    v.wait_log("xrename: renaming")
    v.signal(signal.SIGINT)
    assert v.wait_exit() == 0
