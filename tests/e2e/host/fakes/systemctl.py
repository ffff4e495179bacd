#!/usr/bin/python3 -IS
"""Stand-in for systemctl inside a test sandbox.

Units are known from their unit files; state lives under /run/fake-systemd:
  enabled/UNIT      present while the unit is enabled
  active/UNIT       pid of the running ExecStart process (its process group)
  entered/UNIT      when the unit last became active: realtime and monotonic
  logs/UNIT.log     stdout and stderr of that process
  calls.log         every invocation, one line, argv joined by blanks
  knobs/UNIT.json   behaviour a test asks for (see tests/e2e/README.md)
postgresql.service drives the real cluster 15/main through pg_ctlcluster.
"""
import fcntl
import json
import os
import shlex
import signal
import subprocess
import sys
import time

STATE = "/run/fake-systemd"
UNIT_DIRS = ("/etc/systemd/system", "/lib/systemd/system")
PG_UNIT = "postgresql.service"
# The cluster's own unit, an instance of Debian's postgresql@.service template.
PG_CLUSTER_UNIT = "postgresql@15-main.service"
PG_PID_FILE = "/run/postgresql/15-main.pid"
PG_CTL = ["pg_ctlcluster", "--skip-systemctl-redirect", "15", "main"]
STOP_GRACE = 10.0

KNOWN_FLAGS = {"--system", "--user", "--all", "-a", "--no-legend", "--full", "-l",
               "--no-pager", "--quiet", "-q", "--now", "--no-block", "--no-ask-password"}
# Properties `show` knows, in the order systemd prints them whatever -p says;
# systemd keeps the Active* timestamps after a stop.
SHOW_PROPERTIES = ("MainPID", "Id", "LoadState", "ActiveState", "SubState", "UnitFileState",
                   "ActiveEnterTimestamp", "ActiveEnterTimestampMonotonic")
UNIT_VERBS = {"start", "stop", "restart", "reload", "enable", "disable",
              "is-active", "is-enabled", "status"}


def log_call(argv):
    os.makedirs(STATE, exist_ok=True)
    line = " ".join(["systemctl"] + argv) + "\n"
    # Open to every account: the read-only verbs are run by ordinary users too.
    fd = os.open(os.path.join(STATE, "calls.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
    try:
        if os.fstat(fd).st_uid == os.geteuid():
            os.fchmod(fd, 0o666)
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def normalize(unit):
    return unit if "." in unit else unit + ".service"


def unit_file(unit):
    for directory in UNIT_DIRS:
        path = os.path.join(directory, unit)
        if os.path.isfile(path):
            return path
    return None


def known(unit):
    return unit in (PG_UNIT, PG_CLUSTER_UNIT) or unit_file(unit) is not None


def unit_settings(unit):
    """Description and ExecStart of a unit file ([Service]/[Unit] keys only)."""
    settings = {}
    path = unit_file(unit)
    if path is None:
        return settings
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and key in ("Description", "ExecStart") and key not in settings:
                settings[key] = value.strip()
    return settings


def knobs(unit):
    try:
        with open(os.path.join(STATE, "knobs", unit + ".json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            # The state letter follows the parenthesised command name.
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def pid_path(unit):
    return os.path.join(STATE, "active", unit)


def read_pid(unit):
    try:
        with open(pid_path(unit), encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def pg_running():
    return subprocess.run(PG_CTL + ["status"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def pg_cluster_alive():
    """The cluster's postmaster from its pid file: readable by every account,
    unlike the data directory that pg_ctlcluster status looks into."""
    try:
        with open(PG_PID_FILE, encoding="ascii") as f:
            return alive(int(f.readline().strip()))
    except (OSError, ValueError):
        return False


def state(unit, as_reader=False):
    """(active state, sub state) as systemd reports them."""
    if unit in (PG_UNIT, PG_CLUSTER_UNIT):
        running = pg_cluster_alive() if as_reader else pg_running()
        if unit == PG_CLUSTER_UNIT:
            return ("active", "running") if running else ("inactive", "dead")
        return ("active", "exited") if running else ("inactive", "dead")
    pid = read_pid(unit)
    if pid is None:
        return ("inactive", "dead")
    return ("active", "running") if alive(pid) else ("failed", "failed")


class Failure(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code
        self.text = text


def do_start(unit):
    if unit in (PG_UNIT, PG_CLUSTER_UNIT):
        run_pg("start")
        return
    if state(unit)[0] == "active":
        return
    command = unit_settings(unit).get("ExecStart", "")
    argv = shlex.split(command.lstrip("-@+!:"))
    if not argv:
        raise Failure(1, f"Failed to start {unit}: Unit {unit} has no ExecStart.")
    os.makedirs(os.path.join(STATE, "logs"), exist_ok=True)
    os.makedirs(os.path.join(STATE, "active"), exist_ok=True)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "FAKE_UNIT": unit, "LANG": "C"}
    if knobs(unit).get("no_bind"):
        env["FAKE_NO_BIND"] = "1"
    with open(os.path.join(STATE, "logs", unit + ".log"), "ab") as log:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                cwd="/", env=env, start_new_session=True)
    with open(pid_path(unit), "w", encoding="ascii") as f:
        f.write(f"{proc.pid}\n")
    os.makedirs(os.path.join(STATE, "entered"), exist_ok=True)
    with open(os.path.join(STATE, "entered", unit), "w", encoding="ascii") as f:
        json.dump({"realtime": time.time(), "monotonic": time.monotonic()}, f)


def do_stop(unit):
    if unit in (PG_UNIT, PG_CLUSTER_UNIT):
        if pg_running():
            run_pg("stop")
        return
    pid = read_pid(unit)
    if pid is None:
        return
    if not knobs(unit).get("keep_port"):
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + STOP_GRACE
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if alive(pid):
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            while alive(pid) and time.monotonic() < deadline + 5:
                time.sleep(0.02)
    # With keep_port the process lives on, like a service that ignored the stop.
    os.unlink(pid_path(unit))


def run_pg(action):
    proc = subprocess.run(PG_CTL + [action], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if proc.returncode != 0:
        raise Failure(1, f"Job for {PG_UNIT} failed.\n{proc.stdout.decode(errors='replace')}")


def set_enabled(unit, on):
    path = os.path.join(STATE, "enabled", unit)
    if on:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()
    elif os.path.exists(path):
        os.unlink(path)


def is_enabled(unit):
    return os.path.exists(os.path.join(STATE, "enabled", unit))


def act(verb, unit, flags):
    """Perform one verb on one unit; returns (exit code, stdout text)."""
    if verb == "is-active":
        active = state(unit)[0]
        return (0 if active == "active" else 3), active + "\n"
    if verb == "is-enabled":
        if not known(unit):
            raise Failure(1, f"Failed to get unit file state for {unit}: No such file or directory")
        return (0, "enabled\n") if is_enabled(unit) else (1, "disabled\n")
    if verb == "status":
        active, sub = state(unit)
        if not known(unit):
            raise Failure(4, f"Unit {unit} could not be found.")
        return (0 if active == "active" else 3), f"* {unit}\n   Active: {active} ({sub})\n"
    if verb in ("enable", "disable"):
        if not known(unit):
            raise Failure(1, f"Failed to {verb} unit: Unit file {unit} does not exist.")
        if is_enabled(unit) != (verb == "enable"):
            link = f"/etc/systemd/system/multi-user.target.wants/{unit}"
            sys.stderr.write(f"Created symlink {link} \u2192 {unit_file(unit) or unit}.\n"
                             if verb == "enable" else f"Removed \"{link}\".\n")
        set_enabled(unit, verb == "enable")
        if "--now" in flags:
            (do_start if verb == "enable" else do_stop)(unit)
        return 0, ""
    if verb == "start":
        if not known(unit):
            raise Failure(5, f"Failed to start {unit}: Unit {unit} not found.")
        do_start(unit)
        return 0, ""
    if verb == "stop":
        if not known(unit):
            raise Failure(5, f"Failed to stop {unit}: Unit {unit} not loaded.")
        do_stop(unit)
        return 0, ""
    if verb == "restart":
        if not known(unit):
            raise Failure(5, f"Failed to restart {unit}: Unit {unit} not found.")
        do_stop(unit)
        do_start(unit)
        return 0, ""
    if verb == "reload":
        if not known(unit):
            raise Failure(5, f"Failed to reload {unit}: Unit {unit} not found.")
        if unit in (PG_UNIT, PG_CLUSTER_UNIT) and pg_running():
            run_pg("reload")
        elif state(unit)[0] != "active":
            raise Failure(1, f"{unit} is not active, cannot reload.")
        return 0, ""
    raise AssertionError(verb)


def all_units():
    units = {PG_UNIT}
    for directory in UNIT_DIRS:
        try:
            names = os.listdir(directory)
        except OSError:
            continue
        units.update(n for n in names if n.endswith(".service") and "@" not in n
                     and os.path.isfile(os.path.join(directory, n)))
    return sorted(units)


def list_units():
    lines = []
    for unit in all_units():
        active, sub = state(unit)
        description = unit_settings(unit).get("Description", unit)
        lines.append(f"{unit} loaded {active} {sub} {description}\n")
    return "".join(lines)


def entered(unit):
    """(realtime, monotonic) seconds of the last activation, or None."""
    try:
        with open(os.path.join(STATE, "entered", unit), encoding="ascii") as f:
            stamp = json.load(f)
        return float(stamp["realtime"]), float(stamp["monotonic"])
    except (OSError, ValueError, KeyError):
        return None


def show(units, properties):
    """Blocks of KEY=VALUE, one per unit in argument order, separated by a
    blank line, as systemctl show prints them; unknown units are not-found."""
    blocks = []
    for unit in units:
        apply_knob(knobs(unit).get("show", {}))
        if known(unit):
            active, sub = state(unit, as_reader=True)
            enabled = "enabled" if is_enabled(unit) else "disabled"
            if unit == PG_CLUSTER_UNIT:
                enabled = "enabled-runtime"
            stamp = entered(unit)
            pid = read_pid(unit) if active == "active" else None
            values = dict(Id=unit, LoadState="loaded", ActiveState=active, SubState=sub,
                          UnitFileState=enabled, MainPID=str(pid or 0),
                          # In the caller's time zone, as systemd prints it.
                          ActiveEnterTimestamp=time.strftime(
                              "%a %Y-%m-%d %H:%M:%S %Z", time.localtime(stamp[0]))
                          if stamp else "",
                          ActiveEnterTimestampMonotonic=str(int(stamp[1] * 1e6))
                          if stamp else "0")
        else:
            values = dict(Id=unit, LoadState="not-found", ActiveState="inactive",
                          SubState="dead", UnitFileState="", MainPID="0",
                          ActiveEnterTimestamp="", ActiveEnterTimestampMonotonic="0")
        wanted = [p for p in SHOW_PROPERTIES if not properties or p in properties]
        blocks.append("".join(f"{p}={values[p]}\n" for p in wanted))
    return "\n".join(blocks)


def split_properties(argv):
    """argv without -p/--property options, and the properties they name."""
    rest, properties, i = [], [], 0
    while i < len(argv):
        a = argv[i]
        if a in ("-p", "--property"):
            if i + 1 >= len(argv):
                raise Failure(1, f"systemctl: option requires an argument -- '{a.lstrip('-')}'")
            properties += argv[i + 1].split(",")
            i += 2
            continue
        if a.startswith("--property="):
            properties += a.partition("=")[2].split(",")
        elif a.startswith("-p") and len(a) > 2:
            properties += a[2:].split(",")
        else:
            rest.append(a)
        i += 1
    return rest, [p for p in properties if p]


def apply_knob(knob):
    """Hang, then fail (exiting here) or add text, as a test asked."""
    if knob.get("deaf"):
        # A verb stuck where SIGINT and SIGTERM do not reach it.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if knob.get("hang"):
        time.sleep(float(knob["hang"]))
    if "exit" in knob and int(knob["exit"]) != 0:
        sys.stderr.write(knob.get("stderr", ""))
        sys.stdout.write(knob.get("stdout", ""))
        sys.exit(int(knob["exit"]))
    if "stderr" in knob:
        sys.stderr.write(knob["stderr"])


def main(argv):
    log_call(argv)
    try:
        argv, properties = split_properties(argv)
    except Failure as failure:
        sys.stderr.write(failure.text + "\n")
        return failure.code
    flags = [a for a in argv if a.startswith("-")]
    words = [a for a in argv if not a.startswith("-")]
    for flag in flags:
        if flag not in KNOWN_FLAGS:
            sys.stderr.write(f"systemctl: unrecognized option '{flag}'\n")
            return 1
    if not words:
        sys.stderr.write("fake systemctl: no verb given\n")
        return 1
    verb, units = words[0], [normalize(u) for u in words[1:]]
    if verb == "daemon-reload":
        return 0
    if verb == "list-units":
        sys.stdout.write(list_units())
        return 0
    if verb == "show":
        # Read-only: no job lock, so it answers beside a running start or stop.
        sys.stdout.write(show([normalize(u) for u in words[1:]], properties))
        return 0
    if verb not in UNIT_VERBS:
        sys.stderr.write(f"Unknown command verb {verb}.\n")
        return 1
    if not units:
        sys.stderr.write("Too few arguments.\n")
        return 1

    os.makedirs(STATE, exist_ok=True)
    # One verb at a time, like systemd's job queue: start and stop never interleave.
    with open(os.path.join(STATE, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        code = 0
        for unit in units:
            knob = knobs(unit).get(verb, {})
            apply_knob(knob)
            try:
                rc, out = act(verb, unit, flags)
            except Failure as failure:
                sys.stderr.write(failure.text + "\n")
                return failure.code
            if verb in ("is-active", "is-enabled") and "stdout" in knob:
                out = knob["stdout"]
            elif "stdout" in knob:
                out = knob["stdout"] + out
            if "--quiet" not in flags and "-q" not in flags:
                sys.stdout.write(out)
            code = code or rc
        return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
