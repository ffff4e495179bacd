"""Sandbox helpers for the database tools: the fake MongoDB programs and
PostgreSQL programs that can be slowed down.

Mixed into Sandbox; everything here works through the sandbox's file view.
"""
import gzip
import json
import os
import shlex
from pathlib import Path

from .services import FAKE_DIR

FAKES = Path(__file__).resolve().parent / "fakes"
MONGO_TOOLS = ("mongosh", "mongo", "mongodump", "mongorestore")
MONGO_DATA = "/var/lib/fake-mongo"
MONGO_STATE = "/run/fake-mongo"
# What the fake mongodump writes and the fake mongorestore reads.
MONGO_ARCHIVE_FORMAT = "oxa-fake-mongo-archive/1"
PG_BIN = "/usr/lib/postgresql/15/bin"
SLOW_MARKS = "/run/slow-tools"


class DatabaseFakes:
    """Methods of Sandbox that drive the fake MongoDB and the slow PostgreSQL tools."""

    def install_mongo_fakes(self):
        """The four MongoDB programs at /usr/bin, an empty server, an empty call log."""
        script = (FAKES / "mongo_tools.py").read_bytes()
        self.write(f"{FAKE_DIR}/mongo_tools.py", script, mode=0o755)
        for tool in MONGO_TOOLS:
            self.write(f"/usr/bin/{tool}", script, mode=0o755)
        self.mkdir(MONGO_DATA)
        self.mkdir(MONGO_STATE)
        self.write(f"{MONGO_STATE}/calls.log", "")

    # ----- data ---------------------------------------------------------------

    def mongo_put(self, db, coll, docs):
        """Replace collection COLL of database DB by DOCS (a list of JSON-able dicts)."""
        self.write(f"{MONGO_DATA}/{db}/{coll}.json", json.dumps(docs))

    def mongo_get(self, db, coll):
        """Documents of DB.COLL, or None when the collection does not exist."""
        path = f"{MONGO_DATA}/{db}/{coll}.json"
        return json.loads(self.read(path)) if self.exists(path) else None

    def mongo_dbs(self):
        """{db: {collection: documents}} of every database the fake server holds."""
        out = {}
        root = self.path(MONGO_DATA)
        for db in sorted(os.listdir(root)):
            colls = sorted(f[:-5] for f in os.listdir(os.path.join(root, db))
                           if f.endswith(".json"))
            if colls:
                out[db] = {c: self.mongo_get(db, c) for c in colls}
        return out

    def mongo_drop(self, db=None):
        """Drop database DB, or every database."""
        self.remove(f"{MONGO_DATA}/{db}" if db else MONGO_DATA)
        self.mkdir(MONGO_DATA)

    # ----- calls and behaviour -------------------------------------------------

    def mongo_calls(self):
        """Every call of the fake tools so far, each an argv list (program name first)."""
        return [json.loads(line) for line in self.read(f"{MONGO_STATE}/calls.log").splitlines()]

    def clear_mongo_calls(self):
        self.write(f"{MONGO_STATE}/calls.log", "")

    def mongo_knob(self, program, **settings):
        """PROGRAM (mongosh, mongo, mongodump, mongorestore) misbehaves:
        hang=S sleeps first; exit=N (non-zero) prints stdout=/stderr= and fails
        without doing anything."""
        path = f"{MONGO_STATE}/knobs.json"
        current = json.loads(self.read(path)) if self.exists(path) else {}
        current.setdefault(program, {}).update(settings)
        self.write(path, json.dumps(current, indent=1))

    def mongo_knob_calls(self, program, *calls):
        """PROGRAM's next calls misbehave one after the other: each of CALLS is
        a dict of mongo_knob's settings ({} runs normally); later calls run
        normally."""
        path = f"{MONGO_STATE}/knobs.json"
        current = json.loads(self.read(path)) if self.exists(path) else {}
        current[program] = list(calls)
        self.write(path, json.dumps(current, indent=1))

    @staticmethod
    def mongo_archive(dbs):
        """The gzip-compressed archive the fake mongodump writes, holding DBS
        ({db: {collection: documents}}), which may be several databases."""
        return gzip.compress(json.dumps({"format": MONGO_ARCHIVE_FORMAT, "dbs": dbs}).encode(), 6)

    def clear_mongo_knobs(self):
        self.remove(f"{MONGO_STATE}/knobs.json")

    def remove_mongo_tool(self, *names):
        """Take programs away (e.g. "mongosh", so that "mongo" is the shell found)."""
        for name in names:
            self.remove(f"/usr/bin/{name}")

    def restore_mongo_tools(self):
        script = self.read_bytes(f"{FAKE_DIR}/mongo_tools.py")
        for tool in MONGO_TOOLS:
            self.write(f"/usr/bin/{tool}", script, mode=0o755)

    # ----- wrapped PostgreSQL programs ---------------------------------------

    def wrap_pg_tool(self, name, sleep=0, exit=0, stderr="", after_bytes=None, when=None):
        """Make PostgreSQL program NAME (pg_dump, psql, ...) misbehave when its
        arguments hold the word WHEN (every call without WHEN): sleep SLEEP
        seconds first; with a non-zero EXIT print STDERR and fail, after passing
        on the first AFTER_BYTES bytes of the real program's output if given.
        Otherwise the real program runs. The real binary moves to NAME.real;
        a matching call leaves its pid in /run/slow-tools/NAME.started."""
        real = f"{PG_BIN}/{name}.real"
        if not self.exists(real):
            os.rename(self._writable_path(f"{PG_BIN}/{name}"), self._writable_path(real))
        self.mkdir(SLOW_MARKS, mode=0o777)
        self.remove(f"{SLOW_MARKS}/{name}.started")
        condition = "true" if when is None else \
            f'case " $* " in *{shlex.quote(" " + when + " ")}*) true;; *) false;; esac'
        # Renamed into place, so a reader never sees the marker without its pid.
        body = [f"  echo $$ > {SLOW_MARKS}/{name}.started.$$ && "
                f"mv {SLOW_MARKS}/{name}.started.$$ {SLOW_MARKS}/{name}.started"]
        if sleep:
            body.append(f"  sleep {float(sleep)}")
        if exit:
            if after_bytes is not None:
                body.append(f'  {real} "$@" | head -c {int(after_bytes)}')
            body.append(f"  printf %s {shlex.quote(stderr)} >&2")
            body.append(f"  exit {int(exit)}")
        self.write(f"{PG_BIN}/{name}",
                   "#!/bin/sh\n"
                   f"if {condition}; then\n" + "\n".join(body) + "\nfi\n"
                   f'exec {real} "$@"\n', mode=0o755)

    def pg_tool_started(self, name):
        """Whether a call of the wrapped program NAME matched (and is, or was, running)."""
        return self.exists(f"{SLOW_MARKS}/{name}.started")

    def kill_wrapped_pg_tool(self, name):
        """Kill the matching call of NAME that is still sleeping, so it never runs."""
        marker = f"{SLOW_MARKS}/{name}.started"
        if self.exists(marker):
            pid = self.read(marker).strip()
            self.run(["sh", "-c", f"pkill -KILL -P {pid}; kill -KILL {pid}"])

    def unwrap_pg_tool(self, name):
        """Put the real program back."""
        real = f"{PG_BIN}/{name}.real"
        if self.exists(real):
            os.replace(self._writable_path(real), self._writable_path(f"{PG_BIN}/{name}"))
        self.remove(f"{SLOW_MARKS}/{name}.started")
