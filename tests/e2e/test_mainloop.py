"""The main loop waits in the select pass: an idle proxy uses next to no CPU."""
import os
import signal
import time


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    # utime and stime: fields 14 and 15 of the line, 12 and 13 after the name
    return (int(fields[11]) + int(fields[12])) / ticks


def test_idle_loop_does_not_spin(make_velko):
    v = make_velko().start()
    time.sleep(1)  # start-up work is not idle time
    before = cpu_seconds(v.proc.pid)
    time.sleep(10)
    used = cpu_seconds(v.proc.pid) - before
    # under a second per idle minute, with room for a sanitizer build
    assert used < 0.5, f"{used:.2f} s of CPU in 10 idle seconds"
    v.signal(signal.SIGTERM)
    assert v.wait_exit() == 0
    assert "Exiting normally.\n" in v.log_text()
    v.assert_clean_log()
