"""The command line as an operator meets it: help, version, parse errors,
guards and the instance lock, through the real binary."""
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

from host.console_text import ANSI
from host.sandbox import DEFAULT_OXA_CTL

OXA = str(Path(os.environ.get("OXA_CTL") or DEFAULT_OXA_CTL))
COMMANDS = ["add-service", "backup", "disable-logging", "disable-services-autostart",
            "disable-vod", "enable-logging", "enable-services-autostart", "enable-vod",
            "install", "restore", "setup-search", "start-all-services", "status",
            "stop-all-services", "update"]


def oxa(*args, user=None):
    """Runs the binary on this host for paths that stop before touching anything."""
    prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] if user else []
    return subprocess.run([*prefix, OXA, *args], capture_output=True, text=True, timeout=30,
                          stdin=subprocess.DEVNULL)


def test_no_arguments_lists_the_commands():
    r = oxa()
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ("Please specify one command of: " + ", ".join(COMMANDS[:-1]) +
                        " or " + COMMANDS[-1] + "\n")


@pytest.mark.parametrize("args", [["help"], ["--help"], ["help", "install"], ["-h"]])
def test_top_level_help_goes_to_stdout(args):
    r = oxa(*args)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.startswith("Usage:\n  oxa_ctl [OPTIONS] <command>")
    for name in COMMANDS:
        assert re.search(rf"^  {re.escape(name)} +\S", r.stdout, re.M), name


def test_command_help_shows_options_and_defaults():
    r = oxa("backup", "--help")
    assert r.returncode == 0
    assert "--keep-days" in r.stdout and "(default: 0)" in r.stdout
    assert "(default: 0 3 * * *)" in r.stdout
    r = oxa("setup-search", "doctor", "-h")
    assert r.returncode == 0
    assert "Diagnose OXA search" in r.stdout


@pytest.mark.parametrize("args", [["-v"], ["--version"], ["--version", "install"],
                                  ["install", "-v"], ["restore", "--version"]])
def test_version_anywhere_runs_nothing(args):
    # As a normal user: had install run, the root guard would have spoken.
    r = oxa(*args, user="nobody")
    assert (r.returncode, r.stdout, r.stderr) == (0, "26.08.1\n", "")


@pytest.mark.parametrize("args,text", [
    (["restore"], "the required argument `path` was not provided"),
    (["instal"], "Unknown command `instal', did you mean `install'?"),
    (["frobnicate"], "Unknown command `frobnicate'. Please specify one command of: "),
    (["install", "--bogus"], "unknown flag `bogus'"),
    (["backup", "--keep-days"], "expected argument for flag `--keep-days'"),
])
def test_parse_errors_stop_before_any_guard(args, text):
    r = oxa(*args, user="nobody")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.startswith(text)
    assert "Executing" not in r.stderr and "root" not in r.stderr


def test_non_root_sees_only_the_headline_and_the_root_message():
    r = oxa("start-all-services", user="nobody")
    assert r.returncode == 1
    lines = ANSI.sub("", r.stderr).splitlines()
    assert len(lines) == 2, r.stderr
    assert re.fullmatch(r"\d\d:\d\d:\d\d ▸ Executing start-all-services command", lines[0])
    assert lines[1] == "this command must be run as root or with sudo"


def test_logging_name_check_comes_before_root():
    r = oxa("enable-logging", user="nobody")
    assert r.returncode == 1
    assert r.stderr.endswith(
        "service name is required, e.g.: oxa_ctl enable-logging manager-balo-oxa-vod\n")


def test_second_guarded_command_fails_at_once_on_the_lock(sb):
    sb.trust_repo()
    sb.apt_install("gateway-balo-oxa-balo-api")
    sb.install_oxa()
    # The first instance holds the lock while it waits at its question.
    first = sb.spawn([sb.oxa_path, "enable-vod"])
    try:
        deadline = time.monotonic() + 20
        while "oxa_ctl.lock" not in sb.sh("ls /run").stdout:
            assert time.monotonic() < deadline, "first instance never took the lock"
            time.sleep(0.1)
        time.sleep(0.5)
        started = time.monotonic()
        second = sb.oxa("stop-all-services")
        assert time.monotonic() - started < 10
        assert second.returncode == 1
        assert second.stderr.endswith("another instance of oxa_ctl is already running\n")
        out, err = first.communicate(b"n\n", timeout=30)
        assert first.returncode == 0, err
        assert b"Aborted, nothing changed" in err
    finally:
        if first.poll() is None:
            first.kill()
    # The lock file stays behind and does not block the next command.
    assert sb.exists("/run/oxa_ctl.lock")
    again = sb.oxa("disable-services-autostart")
    assert again.returncode == 0, again.stderr
