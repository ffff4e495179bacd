"""Whether a test session left anything on the machine it runs on.

The session's controller (the only process without xdist, else the one that
starts the workers) takes a snapshot before any test runs and compares after
every worker has ended. In /, /srv and /home nothing else on the machine
makes or removes entries while tests run, so every change counts; that is
where a command that wrote a relative path from a host directory would leave
its file. /tmp is shared with the rest of the machine (compilers, other
copies of this suite, benchmarks), so there only names this suite makes
count: the staging directories of oxa_ctl and the names its scenarios use
under /tmp. Those may appear on the host only if a command meant for a
sandbox ran on the host. The session's own scratch directory holds every
host-side temporary file of the run and is removed at the end.
"""
import os
import re
import shutil
import tempfile
from pathlib import Path

WATCHED = ("/", "/srv", "/home")
TMP = "/tmp"
# Staging directories oxa_ctl makes under $TMPDIR.
PRODUCT_TMP_PREFIXES = ("oxa-backup-", "oxa-restore-")
SCRATCH_PREFIX = "oxa-e2e-run-"
SCRATCH_ENV = "OXA_E2E_SCRATCH"
SUITE = Path(__file__).resolve().parents[1]


def entries(directory):
    try:
        return set(os.listdir(directory))
    except OSError:
        return set()


def snapshot():
    return {d: entries(d) for d in (*WATCHED, TMP)}


def suite_tmp_names(root=SUITE):
    """Names the suite's sources use directly under /tmp ("/tmp/probe" gives "probe")."""
    names = set()
    for path in root.rglob("*.py"):
        names.update(re.findall(r"/tmp/([\w.][\w.-]*)", path.read_text(errors="replace")))
    return {n for n in names if not n.endswith("-")}  # prefixes: oxa_ctl's are listed above


def changes(before, after, tmp_names, scratch_name):
    """Lines naming what appeared in or vanished from the watched directories."""
    found = []
    for directory in WATCHED:
        for name in sorted(after[directory] - before[directory]):
            found.append(f"appeared: {os.path.join(directory, name)}")
        for name in sorted(before[directory] - after[directory]):
            found.append(f"vanished: {os.path.join(directory, name)}")
    for name in sorted(after[TMP] - before[TMP]):
        if name == scratch_name or name in tmp_names or name.startswith(PRODUCT_TMP_PREFIXES):
            found.append(f"appeared: {os.path.join(TMP, name)}")
    return found


class HostWatch:
    """Snapshot now, and a scratch directory for the session's assets and
    sandbox state, which the workers inherit through the environment."""

    def __init__(self):
        self.before = snapshot()
        self.scratch = tempfile.mkdtemp(prefix=SCRATCH_PREFIX, dir=TMP)
        self._saved = os.environ.get(SCRATCH_ENV)
        os.environ[SCRATCH_ENV] = self.scratch

    def finish(self):
        """Remove the scratch directory (a crashed worker's leftovers too);
        what the session left on the host."""
        if self._saved is None:
            os.environ.pop(SCRATCH_ENV, None)
        else:
            os.environ[SCRATCH_ENV] = self._saved
        shutil.rmtree(self.scratch, ignore_errors=True)
        return changes(self.before, snapshot(), suite_tmp_names(),
                       os.path.basename(self.scratch))


def scratch_dir():
    """Where this session keeps host-side temporary files (sandbox state among them)."""
    return os.environ.get(SCRATCH_ENV) or TMP
