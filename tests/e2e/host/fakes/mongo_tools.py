#!/usr/bin/python3 -IS
"""Stand-in for the MongoDB client programs inside a test sandbox.

Installed as /usr/bin/mongosh, /usr/bin/mongo, /usr/bin/mongodump and
/usr/bin/mongorestore; the name it runs under decides what it does. The
"server" is a directory tree:
  /var/lib/fake-mongo/DB/COLLECTION.json   a JSON list of documents
A database exists while it holds at least one collection file. State of the
fake itself lives under /run/fake-mongo:
  calls.log    every invocation as a JSON list (argv[0] is the program name)
  knobs.json   {"mongodump": {"hang": S, "exit": N, "stderr": "..."}, ...}
               "partial": N with "exit" lets mongorestore restore N collections
               first; "once": true removes the program's knob after one use. A
               list of such settings is used one per call, first to last.

The archive mongodump writes and mongorestore reads is a real gzip stream
(with --gzip) around a JSON document {"format": ARCHIVE_FORMAT, "dbs":
{DB: {COLLECTION: [documents]}}}; it only has to round-trip between the two.
"""
import gzip
import json
import os
import re
import shutil
import sys
import time
import zlib

DATA = "/var/lib/fake-mongo"
STATE = "/run/fake-mongo"
ARCHIVE_FORMAT = "oxa-fake-mongo-archive/1"
SYSTEM_DBS = ("admin", "config", "local")
GETDBNAMES = "db.getMongo().getDBNames().join(',')"
PING = "db.adminCommand({ping: 1}).ok"
DROP = re.compile(r'^db\.getSiblingDB\(("(?:[^"\\]|\\.)*")\)\.dropDatabase\(\)\.ok$')
COUNT = re.compile(r'^var d = db\.getSiblingDB\(("(?:[^"\\]|\\.)*")\), n = \{\}; '
                   r'd\.getCollectionNames\(\)\.forEach\(function \(c\) \{ n\[c\] = '
                   r'd\.getCollection\(c\)\.countDocuments\(\{\}\); \}\); JSON\.stringify\(n\)$')
SIZE = re.compile(r'^var names = (\[.*\]); db\.adminCommand\(\{listDatabases: 1\}\)\.databases')


def log_call(argv):
    os.makedirs(STATE, exist_ok=True)
    line = json.dumps(argv) + "\n"
    fd = os.open(os.path.join(STATE, "calls.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def knob(program):
    path = os.path.join(STATE, "knobs.json")
    try:
        with open(path, encoding="utf-8") as f:
            knobs = json.load(f)
    except (OSError, ValueError):
        return {}
    settings = knobs.get(program, {})
    if isinstance(settings, list):
        rest = settings[1:]
        settings = settings[0] if settings else {}
        if rest:
            knobs[program] = rest
        else:
            del knobs[program]
        with open(path + ".new", "w", encoding="utf-8") as f:
            json.dump(knobs, f)
        os.replace(path + ".new", path)
    elif settings.get("once"):
        del knobs[program]
        with open(path + ".new", "w", encoding="utf-8") as f:
            json.dump(knobs, f)
        os.replace(path + ".new", path)
    return settings


def fail(text, code=1):
    sys.stderr.write(text.rstrip("\n") + "\n")
    sys.exit(code)


def databases():
    try:
        names = sorted(os.listdir(DATA))
    except FileNotFoundError:
        return []
    return [n for n in names if os.path.isdir(os.path.join(DATA, n)) and collections(n)]


def collections(db):
    try:
        return sorted(f[:-5] for f in os.listdir(os.path.join(DATA, db)) if f.endswith(".json"))
    except FileNotFoundError:
        return []


def read_collection(db, coll):
    with open(os.path.join(DATA, db, coll + ".json"), encoding="utf-8") as f:
        return json.load(f)


def write_collection(db, coll, docs):
    directory = os.path.join(DATA, db)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, coll + ".json")
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(docs, f)
    os.replace(path + ".new", path)


def option(argv, name):
    """Value of --name=VALUE or --name VALUE; True for a bare --name; None if absent."""
    for i, arg in enumerate(argv):
        if arg == name:
            nxt = argv[i + 1] if i + 1 < len(argv) else None
            return nxt if nxt is not None and not nxt.startswith("--") else True
        if arg.startswith(name + "="):
            return arg[len(name) + 1:]
    return None


def shell(argv):
    """mongosh/mongo: only the database-name query and the ping are understood."""
    script = option(argv, "--eval")
    if script is None or script is True:
        fail("fake mongo shell: only --eval is supported")
    if script.strip() == PING:
        sys.stdout.write("1\n")
        return
    count = COUNT.match(script.strip())
    if count:
        db = json.loads(count[1])
        sys.stdout.write(json.dumps({c: len(read_collection(db, c)) for c in collections(db)})
                         + "\n")
        return
    size = SIZE.match(script.strip())
    if size:
        # The bytes of the collection files stand for the size on disk.
        total = sum(os.path.getsize(os.path.join(DATA, db, c + ".json"))
                    for db in json.loads(size[1]) for c in collections(db))
        sys.stdout.write(f"{total}\n")
        return
    drop = DROP.match(script.strip())
    if drop:
        shutil.rmtree(os.path.join(DATA, json.loads(drop[1])), ignore_errors=True)
        sys.stdout.write("1\n")
        return
    if script.strip() != GETDBNAMES:
        fail(f"fake mongo shell: unsupported script: {script}")
    names = sorted(set(SYSTEM_DBS) | set(databases()))
    sys.stdout.write(",".join(names) + "\n")


def mongodump(argv):
    db = option(argv, "--db")
    if not isinstance(db, str):
        fail("fake mongodump: --db NAME is required")
    archive = option(argv, "--archive")
    if not isinstance(archive, str):
        fail("fake mongodump: --archive=PATH is required")
    compressed = option(argv, "--gzip") is True
    data = {coll: read_collection(db, coll) for coll in collections(db)}
    body = json.dumps({"format": ARCHIVE_FORMAT, "dbs": {db: data}}).encode()
    try:
        with open(archive, "wb") as f:
            f.write(gzip.compress(body, 6) if compressed else body)
    except OSError as e:
        fail(f"Failed: error opening archive {archive}: {e.strerror}")
    for coll, docs in data.items():
        sys.stderr.write(f"writing {db}.{coll} to archive '{archive}'\n"
                         f"done dumping {db}.{coll} ({len(docs)} documents)\n")


def options(argv, name):
    """Every value of --name VALUE or --name=VALUE."""
    out = []
    for i, arg in enumerate(argv):
        if arg == name and i + 1 < len(argv):
            out.append(argv[i + 1])
        elif arg.startswith(name + "="):
            out.append(arg[len(name) + 1:])
    return out


def namespace_pattern(pattern):
    """mongorestore's --nsInclude: "*" matches any text, a backslash escapes."""
    out, chars = [], iter(pattern)
    for c in chars:
        if c == "\\":
            out.append(re.escape(next(chars, "\\")))
        elif c == "*":
            out.append(".*")
        else:
            out.append(re.escape(c))
    return re.compile("".join(out), re.S)


def mongorestore(argv, partial=None):
    include = [namespace_pattern(p) for p in options(argv, "--nsInclude")]
    archive = option(argv, "--archive")
    compressed = option(argv, "--gzip") is True
    drop = option(argv, "--drop") is True
    # --nsFrom PATTERN --nsTo PATTERN: only the "DB.*" -> "OTHER.*" renaming.
    rename = dict(zip(options(argv, "--nsFrom"), options(argv, "--nsTo")))
    for src, dst in rename.items():
        if not (src.endswith(".*") and dst.endswith(".*")):
            fail(f"fake mongorestore: unsupported renaming {src} -> {dst}")
    rename = {src[:-2]: dst[:-2] for src, dst in rename.items()}
    if archive is None:
        fail("fake mongorestore: only --archive is supported")
    if archive is True:
        raw = sys.stdin.buffer.read()
    else:
        try:
            with open(archive, "rb") as f:
                raw = f.read()
        except OSError as e:
            fail(f"Failed: {archive}: {e.strerror}")
    try:
        body = gzip.decompress(raw) if compressed else raw
        doc = json.loads(body)
        if doc.get("format") != ARCHIVE_FORMAT:
            raise ValueError("not an archive")
        dbs = doc["dbs"]
    except (OSError, EOFError, zlib.error, ValueError, KeyError, TypeError) as e:
        fail(f"Failed: stream or file does not appear to be a mongodump archive ({e})")
    count = done = 0
    for db, colls in sorted(dbs.items()):
        for coll, docs in sorted(colls.items()):
            if include and not any(p.fullmatch(f"{db}.{coll}") for p in include):
                continue
            if partial is not None and done == partial:
                fail(f"Failed: {db}.{coll}: error restoring from archive: connection reset")
            done += 1
            into = rename.get(db, db)
            path = os.path.join(DATA, into, coll + ".json")
            if drop or not os.path.exists(path):
                write_collection(into, coll, docs)
            else:
                write_collection(into, coll, read_collection(into, coll) + docs)
            sys.stderr.write(f"restoring {into}.{coll} from archive\n")
            count += len(docs)
    sys.stderr.write(f"{count} document(s) restored successfully. 0 document(s) failed to "
                     "restore.\n")


PROGRAMS = {"mongosh": shell, "mongo": shell, "mongodump": mongodump,
            "mongorestore": mongorestore}


def main():
    program = os.path.basename(sys.argv[0])
    argv = sys.argv[1:]
    log_call([program] + argv)
    settings = knob(program)
    if settings.get("hang"):
        time.sleep(float(settings["hang"]))
    if program == "mongorestore" and "partial" in settings:
        mongorestore(argv, partial=int(settings["partial"]))
    if int(settings.get("exit", 0)) != 0:
        sys.stdout.write(settings.get("stdout", ""))
        sys.stderr.write(settings.get("stderr", ""))
        sys.exit(int(settings["exit"]))
    if program not in PROGRAMS:
        fail(f"fake mongo tools: unknown program {program}")
    PROGRAMS[program](argv)


if __name__ == "__main__":
    main()
