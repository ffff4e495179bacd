"""Ctrl-C and SIGTERM while a command waits on a child: the child goes first,
the instance lock only after it."""
import re
import signal
import time

import pytest

from host.console_text import plain
from host.services import START_ORDER, unit

FIRST = unit(START_ORDER[0])
# Bound on waits for events: reached only when something hangs, however busy
# the machine. The tool's own bounds are checked by its log time stamps.
HANG = 300
# What oxa_ctl gives a child that ignores the signal before it kills it.
CHILD_GRACE = 10


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(*START_ORDER)
    return sb


def wait_for(predicate, timeout=HANG):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def stuck_start_pids(sb):
    return sb.run(["pgrep", "-f", "systemctl start --system " + FIRST]).stdout.split()


def stuck_start_running(sb):
    return bool(stuck_start_pids(sb))


def ignores_int_and_term(sb):
    """Whether the stuck start has reached the point where it ignores both signals."""
    for pid in stuck_start_pids(sb):
        try:
            status = sb.read(f"/proc/{pid}/status")
        except OSError:
            continue
        ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        wanted = 1 << (signal.SIGINT - 1) | 1 << (signal.SIGTERM - 1)
        if ignored & wanted == wanted:
            return True
    return False


def stamp(line):
    """Seconds since midnight of a time-stamped log line."""
    h, m, s = map(int, re.match(r"(\d\d):(\d\d):(\d\d) ", line).groups())
    return h * 3600 + m * 60 + s


def start_hanging(sb, **knob):
    sb.clear_knobs()
    sb.knob(FIRST, "start", hang=120, **knob)
    sb.install_oxa()
    proc = sb.spawn(["/usr/sbin/oxa_ctl", "start-all-services"])
    assert wait_for(lambda: stuck_start_running(sb)), "the start never began"
    return proc


@pytest.mark.parametrize("sig,status", [("INT", 130), ("TERM", 143)])
def test_signal_stops_the_child_before_the_lock_is_freed(platform, sig, status):
    sb = platform
    proc = start_hanging(sb)
    try:
        busy = sb.oxa("stop-all-services")
        assert busy.returncode == 1
        assert "another instance of oxa_ctl is already running" in busy.stderr
        sb.sh(f"kill -{sig} $(pidof oxa_ctl)").check()
        proc.communicate(timeout=HANG)
        assert proc.returncode == status
        # Gone with the tool, not left running unsupervised.
        assert not stuck_start_running(sb)
        after = sb.oxa("stop-all-services")
        assert "another instance" not in after.stderr
    finally:
        sb.clear_knobs()
        if proc.poll() is None:
            proc.kill()


def test_child_that_ignores_the_signal_is_killed_after_a_bound(platform):
    sb = platform
    proc = start_hanging(sb, deaf=True)
    try:
        assert wait_for(lambda: ignores_int_and_term(sb)), "the start never turned deaf"
        sent = time.time()  # before the signal: the tool's wait can only be longer
        sb.sh("kill -INT $(pidof oxa_ctl)").check()
        # Still holding the lock while the child lives: the child is there
        # after the refused run as well as before.
        assert "another instance" in sb.oxa("stop-all-services").stderr
        assert stuck_start_running(sb)
        _, err = proc.communicate(timeout=HANG)
        assert proc.returncode == 130
        assert not stuck_start_running(sb)
    finally:
        sb.clear_knobs()
        if proc.poll() is None:
            proc.kill()
    # The kill, on the tool's clock: the grace after the signal, not the
    # child's own two minutes.
    killed = [line for line in plain(err.decode()).splitlines()
              if f"Failed to start {START_ORDER[0]}: " in line]
    assert len(killed) == 1 and killed[0].endswith("signal: Killed"), err
    t = time.localtime(sent)
    waited = (stamp(killed[0]) - (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec)) % 86400
    assert CHILD_GRACE <= waited < 60, killed[0]
