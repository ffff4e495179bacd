"""Ctrl-C and SIGTERM while a command waits on a child: the child goes first,
the instance lock only after it."""
import time

import pytest

from host.services import START_ORDER, unit

FIRST = unit(START_ORDER[0])


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(*START_ORDER)
    return sb


def wait_for(predicate, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def stuck_start_running(sb):
    return sb.sh("pgrep -f 'systemctl start --system " + FIRST + "'").returncode == 0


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
        proc.communicate(timeout=30)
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
        time.sleep(1.5)  # past the fake's start-up, to where it ignores signals
        sb.sh("kill -INT $(pidof oxa_ctl)").check()
        began = time.monotonic()
        # Still holding the lock while the child lives.
        time.sleep(1)
        assert stuck_start_running(sb)
        assert "another instance" in sb.oxa("stop-all-services").stderr
        proc.communicate(timeout=60)
        waited = time.monotonic() - began
        assert proc.returncode == 130
        assert 8 < waited < 30
        assert not stuck_start_running(sb)
    finally:
        sb.clear_knobs()
        if proc.poll() is None:
            proc.kill()
