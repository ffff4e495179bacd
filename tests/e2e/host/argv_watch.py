"""Argument lists of oxa_ctl and every process below it, sampled from /proc
while a command runs: where a secret passed on a command line would show to
any local user (ps), however briefly."""
import os
import threading
import time

PROGRAM = "oxa_ctl"


def _processes(mnt_ns):
    """{pid: (ppid, argv)} of the processes in mount namespace MNT_NS (host pids)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{entry}/ns/mnt") != mnt_ns:
                continue
            with open(f"/proc/{entry}/stat", "rb") as f:
                ppid = int(f.read().rpartition(b")")[2].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                raw = f.read()
        except (OSError, ValueError):
            continue  # gone meanwhile
        if raw:
            found[int(entry)] = (ppid, tuple(a.decode(errors="replace")
                                             for a in raw.rstrip(b"\0").split(b"\0")))
    return found


def _below_the_program(procs):
    """The argv of every oxa_ctl process and of all its descendants."""
    roots = {pid for pid, (_, argv) in procs.items()
             if os.path.basename(argv[0]) == PROGRAM}
    chosen, changed = set(roots), True
    while changed:
        changed = False
        for pid, (ppid, _) in procs.items():
            if pid not in chosen and ppid in chosen:
                chosen.add(pid)
                changed = True
    return {procs[pid][1] for pid in chosen}


def running_programs(sb):
    """Base names of oxa_ctl and the programs below it running in SB now."""
    return {os.path.basename(argv[0]) for argv in _below_the_program(_processes(sb.mnt_ns))}


class ArgvWatch:
    """with ArgvWatch(sb) as watch: ...  then watch.seen holds every distinct
    argv of oxa_ctl and its children in sandbox SB during the block."""

    def __init__(self, sb, interval=0.005):
        self.sb = sb
        self.interval = interval
        self.seen = set()
        self.samples = 0
        self._stop = threading.Event()
        self._thread = None

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=30)

    def _run(self):
        while not self._stop.is_set():
            self.seen |= _below_the_program(_processes(self.sb.mnt_ns))
            self.samples += 1
            time.sleep(self.interval)

    def programs(self):
        """Base names of the programs seen."""
        return {os.path.basename(argv[0]) for argv in self.seen}

    def holding(self, *secrets):
        """The argument lists that contain any of SECRETS (should be none)."""
        return [argv for argv in self.seen if any(s and s in a for s in secrets for a in argv)]
