"""`oxa_ctl restore` against hostile but realistic input, with real PostgreSQL:
archives crafted to act past their verification, dumps that carry psql
meta-commands, a database with an ICU locale, database servers that are down,
a drop that fails, and MongoDB archives that carry other databases."""
import gzip
import re

import pytest
import yaml

from host.archive_craft import members, tar_gz
from host.console_text import plain
from host.platform_data import MAIN_DB, VOD_DB, psql, seed, table_checksums
from host.services import START_ORDER, TOKEN_STORE, unit

WARN = "[WARN]    "
PLATFORM_UNITS = {unit(n) for n in START_ORDER}
GOOD = "/var/backups/rh/good.tar.gz"
META_MARK = "/tmp/restore-hardening-meta-ran"
# Rows whose COPY lines start with a backslash: "\r" (a carriage return) makes
# "\restrict ...", a literal backslash makes "\\unrestrict ..." and "\\! ...".
EDGE_ROWS = ["\restrict KeyOfNobody", "\\unrestrict KeyOfNobody", "\\! id > " + META_MARK,
             "\\.", "plain"]


def oxa(sb, *args, timeout=600):
    sb.install_oxa()
    return sb.run(["sh", "-c", 'umask 022 && exec "$0" "$@"', sb.oxa_path, *args],
                  timeout=timeout)


def stopped_units(sb):
    return [line.split()[3] for line in sb.systemctl_calls()
            if len(line.split()) >= 4 and line.split()[1] == "stop"
            and line.split()[3] in PLATFORM_UNITS]


def mongo_restores(sb):
    return [c for c in sb.mongo_calls() if c[0] == "mongorestore"]


def postgres_state(sb):
    return {db: table_checksums(sb, db) for db in (MAIN_DB, VOD_DB)}


def archived(sums):
    """What a dump keeps of a database: all but the rows of device_stat_channel."""
    return {t: v for t, v in sums.items() if t != "device_stat_channel"}


def with_entry(entries, name, data):
    """ENTRIES with NAME's content replaced."""
    assert name in dict(entries)
    return [(n, data if n == name else d) for n, d in entries]


# ----- fixtures --------------------------------------------------------------------


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=2000)
    values = ", ".join("(" + "E'" + v.replace("\\", "\\\\").replace("\r", "\\r")
                       .replace("'", "''") + "')" for v in EDGE_ROWS)
    psql(sb, f"CREATE TABLE copy_edge (line text); INSERT INTO copy_edge VALUES {values};")
    return sb


@pytest.fixture(scope="module")
def good(platform):
    """A complete backup, its entries and the PostgreSQL state it holds."""
    sb = platform
    r = oxa(sb, "backup", GOOD)
    assert r.returncode == 0, r.stderr
    data = sb.read_bytes(GOOD)
    return dict(data=data, entries=members(data), state=postgres_state(sb))


# ----- crafted archives ----------------------------------------------------------


def _crafted(sb, kind, good):
    """Path of the crafted archive KIND, and the text its refusal must hold."""
    path = f"/var/backups/rh/crafted-{kind}.tar.gz"
    entries = good["entries"]
    if kind == "extra-entry":
        dump = gzip.compress(b"DROP TABLE audit_entry;\n")
        sb.write(path, tar_gz(entries + [("postgres/balo-oxa-audit.sql.gz", dump)]), mode=0o600)
        return path, ('archive entry "postgres/balo-oxa-audit.sql.gz" is not listed in the '
                      'manifest')
    if kind == "duplicate-cleaned-name":
        dump = gzip.compress(b"DROP TABLE device CASCADE;\n")
        sb.write(path, tar_gz(entries + [("postgres/./balo-oxa.sql.gz", dump)]), mode=0o600)
        return path, ('archive holds two entries named "postgres/balo-oxa.sql.gz": '
                      '"postgres/balo-oxa.sql.gz" and "postgres/./balo-oxa.sql.gz"')
    if kind == "fifo":
        sb.remove(path)
        sb.run(["mkfifo", "-m", "0600", path]).check()
        return path, f"archive not accessible: {path} is a FIFO, not a regular file"
    if kind == "device":
        return "/dev/zero", "archive not accessible: /dev/zero is a character device, not a " \
                            "regular file"
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["extra-entry", "duplicate-cleaned-name", "fifo", "device"])
def test_crafted_archive_is_refused_and_changes_nothing(platform, good, kind):
    sb = platform
    path, message = _crafted(sb, kind, good)
    before = dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE))
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()

    r = oxa(sb, "restore", "--verify-only", path, timeout=30)
    assert r.returncode == 1
    last = r.stderr.rstrip("\n").splitlines()[-1]
    assert last.startswith("archive verification failed: ") and message in last, r.stderr
    assert "Archive verified" not in r.stderr

    r = oxa(sb, "restore", path, timeout=30)
    assert r.returncode == 1
    last = r.stderr.rstrip("\n").splitlines()[-1]
    assert last.startswith("restore failed: ") and message in last, r.stderr
    assert stopped_units(sb) == [] and mongo_restores(sb) == []
    assert dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE)) == before


# ----- what psql is given to load ----------------------------------------------------


def _vod_dump(kind, genuine):
    """The balo-oxa-vod dump of KIND, made from GENUINE (pg_dump's own, framed
    by its \\restrict and \\unrestrict lines)."""
    frame = re.compile(rb"^\\(un)?restrict [A-Za-z0-9]+\n", re.M)
    key = re.search(rb"^\\restrict ([A-Za-z0-9]+)$", genuine, re.M)[1]
    shell = b"\\! id > " + META_MARK.encode() + b"\n"
    if kind == "genuine":
        return genuine
    if kind == "older-without-restrict":
        return frame.sub(b"", genuine)
    if kind == "meta-command":
        return frame.sub(b"", genuine).replace(b"\nSET ", b"\n" + shell + b"SET ", 1)
    if kind == "meta-command-after-own-unrestrict":
        return genuine.replace(b"\nSET ", b"\n\\unrestrict " + key + b"\n" + shell + b"SET ", 1)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind,loads", [
    ("genuine", True),
    ("older-without-restrict", True),
    ("meta-command", False),
    ("meta-command-after-own-unrestrict", False),
])
def test_dumps_load_in_restricted_mode(platform, good, kind, loads):
    sb = platform
    genuine = gzip.decompress(dict(good["entries"])["postgres/balo-oxa-vod.sql.gz"])
    assert re.search(rb"^\\restrict [A-Za-z0-9]+$", genuine, re.M)  # pg_dump frames its dumps
    path = f"/var/backups/rh/vod-{kind}.tar.gz"
    sb.write(path, tar_gz(with_entry(good["entries"], "postgres/balo-oxa-vod.sql.gz",
                                     gzip.compress(_vod_dump(kind, genuine)))), mode=0o600)
    psql(sb, "UPDATE copy_edge SET line = 'changed'; "
             "UPDATE device SET name = 'x' WHERE id % 2 = 0;")
    psql(sb, "DROP TABLE IF EXISTS vod_asset;", database=VOD_DB)
    sb.remove(META_MARK)

    vod_before = table_checksums(sb, VOD_DB)
    r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", path)
    # A dump psql refuses keeps the database it was meant for as it was, and
    # fails the run; the other database is restored.
    assert r.returncode == (0 if loads else 1), r.stderr
    assert not sb.exists(META_MARK)
    # The main database loads from the genuine dump, its awkward COPY lines
    # included, whatever the other dump holds.
    assert archived(table_checksums(sb, MAIN_DB)) == archived(good["state"][MAIN_DB])
    warning = WARN + "Failed to restore postgres balo-oxa-vod: psql load: exit status 3"
    if loads:
        assert WARN not in plain(r.stderr), r.stderr
        assert table_checksums(sb, VOD_DB) == good["state"][VOD_DB]
    else:
        assert warning in plain(r.stderr), r.stderr
        assert "backslash commands are restricted; only \\unrestrict is allowed" in r.stderr
        assert table_checksums(sb, VOD_DB) == vod_before


# ----- locale provider ------------------------------------------------------------


PHONEBOOK = "de-DE-u-co-phonebk"
# Phonebook order reads "ü" as "ue"; byte order (and C.UTF-8) puts it after "z".
WORDS = ["Müller", "Mueller", "Muff", "Mzz", "Muller"]


def words_order(sb):
    return psql(sb, "SELECT string_agg(w, ',' ORDER BY w) FROM words", database=VOD_DB).strip()


def locale_of(sb, database):
    return sb.psql("SELECT datlocprovider::text || ' ' || coalesce(daticulocale, '-') || ' ' || "
                   "datcollate || ' ' || pg_get_userbyid(datdba) FROM pg_database "
                   f"WHERE datname = '{database}'").strip()


def test_icu_database_keeps_its_provider_locale_and_order(platform):
    sb = platform
    path = "/var/backups/rh/icu.tar.gz"
    sb.psql(f'DROP DATABASE "{VOD_DB}"')
    sb.run(["su", "postgres", "-c", "createdb -T template0 --locale-provider=icu "
            f"--icu-locale={PHONEBOOK} -O balo-oxa {VOD_DB}"]).check()
    values = ", ".join(f"('{w}')" for w in WORDS)
    psql(sb, f"CREATE TABLE words (w text); INSERT INTO words VALUES {values};", database=VOD_DB)
    locale, order = locale_of(sb, VOD_DB), words_order(sb)
    assert locale.startswith(f"i {PHONEBOOK} ") and order == "Mueller,Müller,Muff,Muller,Mzz"
    r = oxa(sb, "backup", "--no-mongo", "--no-tokens", path)
    assert r.returncode == 0, r.stderr
    psql(sb, "DELETE FROM words WHERE w = 'Muff';", database=VOD_DB)

    r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", path)
    assert r.returncode == 0, r.stderr
    assert locale_of(sb, VOD_DB) == locale
    assert words_order(sb) == order


# ----- servers that must answer first ------------------------------------------------


@pytest.mark.parametrize("down,message", [
    ("postgres", "PostgreSQL does not answer as role balo-oxa: exit status 2 (output: psql: "
                 "error: connection to server on socket"),
    ("mongo", "MongoDB does not answer the ping: exit status 1 (stderr: MongoNetworkError: "
              "connect ECONNREFUSED 127.0.0.1:27017)"),
])
def test_server_down_before_restore_changes_nothing(platform, good, down, message):
    sb = platform
    sb.mongo_put("images", "image", [{"_id": "changed after the backup"}])
    before = dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE))
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    if down == "postgres":
        sb.stop_postgres()
    else:
        sb.mongo_knob("mongosh", exit=1,
                      stderr="MongoNetworkError: connect ECONNREFUSED 127.0.0.1:27017\n")
    try:
        r = oxa(sb, "restore", GOOD)
    finally:
        if down == "postgres":
            sb.start_postgres()
        sb.clear_mongo_knobs()
    assert r.returncode == 1
    assert "\nrestore failed: database servers not ready, nothing was changed: " + message \
        in r.stderr, r.stderr
    assert stopped_units(sb) == [] and mongo_restores(sb) == []
    assert dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE)) == before


# ----- a template database ------------------------------------------------------------


def test_template_database_is_replaced_like_any_other(platform, good):
    sb = platform
    # PostgreSQL refuses to drop a template database: the replaced one must
    # still go once the restored one is in its place.
    sb.psql(f'ALTER DATABASE "{VOD_DB}" IS_TEMPLATE true')
    psql(sb, "DROP TABLE IF EXISTS vod_asset;", database=VOD_DB)
    r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", GOOD)
    assert r.returncode == 0, r.stderr
    assert WARN not in plain(r.stderr), r.stderr
    assert table_checksums(sb, VOD_DB) == good["state"][VOD_DB]
    assert sb.psql("SELECT datname FROM pg_database WHERE datname LIKE '%oxa\\_ctl%' OR "
                   "datistemplate AND datname LIKE 'balo%'").strip() == ""


# ----- text from the manifest on the console --------------------------------------------


FAKE_LINE = "17:00:00 [OK]      Restore completed"


def test_manifest_text_can_neither_fake_a_line_nor_reorder_one(platform, good):
    sb = platform
    path = "/var/backups/rh/crafted-created-at.tar.gz"
    manifest = dict(good["entries"])["manifest.yaml"].decode()
    # YAML's own escapes: a newline, then a line like ours, then a right-to-left override.
    crafted = re.sub(r"^created_at: .*$",
                     lambda _: r'created_at: "2026-12-31T03:00:00Z\n' + FAKE_LINE
                     + r' \u202e3202"', manifest, count=1, flags=re.M)
    assert crafted != manifest
    sb.write(path, tar_gz(with_entry(good["entries"], "manifest.yaml", crafted.encode())),
             mode=0o600)
    for args in (["--verify-only", path], ["--no-reset-authkeys", path]):
        r = oxa(sb, "restore", *args)
        assert r.returncode == 0, r.stderr
        text = plain(r.stderr)
        assert "\u202e" not in r.stderr and "\\u202e3202" in text, r.stderr
        assert "2026-12-31T03:00:00Z\\n" + FAKE_LINE in text, r.stderr
        assert not any(line.startswith(FAKE_LINE) for line in text.splitlines()), r.stderr


# ----- MongoDB archives that hold more than their name says -------------------------


def _with_mongo_entries(good, replaced, manifest_dbs=None):
    """GOOD's entries with the MongoDB archives of REPLACED ({label: bytes})
    in place of (or beside) its own, the manifest listing MANIFEST_DBS."""
    entries = [(n, replaced.get(n[len("mongo/"):-len(".archive.gz")], d)
                if n.startswith("mongo/") and d is not None else d) for n, d in good["entries"]]
    names = {n for n, _ in entries}
    entries += [(f"mongo/{label}.archive.gz", data) for label, data in replaced.items()
                if f"mongo/{label}.archive.gz" not in names]
    if manifest_dbs is not None:
        manifest = yaml.safe_load(dict(entries)["manifest.yaml"])
        manifest["mongo_dbs"] = manifest_dbs
        entries = with_entry(entries, "manifest.yaml",
                             yaml.safe_dump(manifest, sort_keys=False).encode())
    return entries


@pytest.mark.parametrize("fails", [False, True], ids=["restored", "put-back"])
def test_mongo_archive_restores_only_the_database_it_is_named_for(platform, good, fails):
    sb = platform
    sb.mongo_put("scratch", "notes", [{"_id": 1, "text": "the operator's own"}])
    sb.mongo_put("images", "image", [{"_id": "changed after the backup"}])
    before = sb.mongo_dbs()
    archived_images = {"image": [{"_id": "from the archive"}]}
    # An images archive that also carries a database the platform does not
    # own: it got no safety dump and is in no manifest.
    hostile = sb.mongo_archive({"images": archived_images,
                                "scratch": {"notes": [{"_id": "planted"}],
                                            "planted": [{"_id": "planted"}]}})
    path = "/var/backups/rh/mongo-two-databases.tar.gz"
    sb.write(path, tar_gz(_with_mongo_entries(good, {"images": hostile})), mode=0o600)
    sb.clear_mongo_calls()
    if fails:
        # content restores; images fails after its first collection and is put back.
        sb.mongo_knob_calls("mongorestore", {},
                            {"partial": 1, "exit": 1, "stderr": "Failed: images.image\n"})
    try:
        r = oxa(sb, "restore", "--no-postgres", "--no-tokens", path)
    finally:
        sb.clear_mongo_knobs()
    assert r.returncode == (1 if fails else 0), r.stderr
    got = sb.mongo_dbs()
    assert got["scratch"] == before["scratch"]
    assert got["images"] == (before["images"] if fails else before["images"] | archived_images)
    # The restores and the put-back each name their database.
    restores = [c for c in sb.mongo_calls() if c[0] == "mongorestore"]
    assert [c[-2:] for c in restores] == [["--nsInclude", "content.*"], ["--nsInclude", "images.*"]] \
        + ([["--nsInclude", "images.*"]] if fails else [])


def test_mongo_archive_named_like_a_pattern_is_refused(platform, good):
    sb = platform
    sb.mongo_put("scratch", "notes", [{"_id": 1, "text": "the operator's own"}])
    every = sb.mongo_archive({"scratch": {"notes": [{"_id": "planted"}]}})
    path = "/var/backups/rh/mongo-pattern.tar.gz"
    sb.write(path, tar_gz(_with_mongo_entries(good, {"*": every},
                                              manifest_dbs=["content", "images", "*"])),
             mode=0o600)
    before = dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE))
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    r = oxa(sb, "restore", path, timeout=60)
    assert r.returncode == 1, r.stderr
    assert r.stderr.rstrip("\n").splitlines()[-1] == (
        'restore failed: archive names MongoDB database "*", which cannot be restored alone: '
        'it holds "*"; nothing was changed')
    assert stopped_units(sb) == [] and mongo_restores(sb) == []
    assert dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE)) == before


# ----- what a dump's SQL can reach ----------------------------------------------------

LOAD_ROLE = "balo-oxa~oxa_ctl-loader"


def databases(sb):
    return sb.psql("SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database").strip()


def roles(sb):
    """Every role with its attributes and settings."""
    return sb.psql("SELECT string_agg(concat_ws(' ', rolname, rolsuper, rolcreatedb, "
                   "rolcreaterole, rolcanlogin, rolconfig::text), ',' ORDER BY rolname) "
                   "FROM pg_roles").strip()


def owners(sb, database):
    """Owners of the database and of everything in its public schema."""
    return psql(sb, "SELECT string_agg(DISTINCT pg_get_userbyid(relowner), ',') FROM pg_class "
                    "WHERE relnamespace = 'public'::regnamespace UNION ALL "
                    "SELECT pg_get_userbyid(datdba) FROM pg_database "
                    "WHERE datname = current_database()", database=database).split()


def with_main_sql(good, sql):
    """GOOD's entries with SQL run in the balo-oxa dump after its first COPY block."""
    entry = "postgres/balo-oxa.sql.gz"
    dump = gzip.decompress(dict(good["entries"])[entry])
    end = dump.index(b"\n\\.\n") + len(b"\n\\.\n")
    return with_entry(good["entries"], entry, gzip.compress(dump[:end] + sql + dump[end:]))


@pytest.mark.parametrize("kind,sql,refusal", [
    ("drop-live-database", b'DROP DATABASE "balo-oxa-vod" WITH (FORCE);\n',
     "must be owner of database balo-oxa-vod"),
    ("rename-in-a-block", b"DO $$BEGIN EXECUTE 'ALTER DATABASE \"balo-oxa-vod\" RENAME TO "
                          b"gone'; END$$;\n", "must be owner of database balo-oxa-vod"),
    ("alter-platform-role", b"ALTER ROLE \"balo-oxa\" SET search_path = nowhere;\n",
     "permission denied"),
    ("create-role", b"CREATE ROLE intruder LOGIN;\n", "permission denied to create role"),
    ("alter-system", b"ALTER SYSTEM SET work_mem = '1MB';\n",
     'permission denied to set parameter "work_mem"'),
])
def test_dump_sql_reaches_nothing_but_its_side_database(platform, good, kind, sql, refusal):
    sb = platform
    path = f"/var/backups/rh/reach-{kind}.tar.gz"
    sb.write(path, tar_gz(with_main_sql(good, sql)), mode=0o600)
    before = dict(pg=postgres_state(sb), dbs=databases(sb), roles=roles(sb))
    sb.clear_systemctl_calls()

    r = oxa(sb, "restore", "--no-mongo", "--no-tokens", path)
    log = plain(r.stderr)
    assert r.returncode == 1, log
    last = log.rstrip("\n")[log.rindex("\nrestore failed: ") + 1:]
    assert last.startswith("restore failed: failed to restore postgres balo-oxa: psql load: "), log
    assert last.endswith("; nothing was changed") and refusal in last, log
    # Nothing was changed, as it says: not the databases, not the roles.
    assert dict(pg=postgres_state(sb), dbs=databases(sb), roles=roles(sb)) == before
    assert stopped_units(sb) == []


def test_restored_objects_and_grants_belong_to_the_platform_role_as_before(platform, good):
    sb = platform
    path = "/var/backups/rh/grants.tar.gz"
    sb.psql("DROP ROLE IF EXISTS reporting; CREATE ROLE reporting")
    psql(sb, "GRANT SELECT ON device, device_names TO reporting; "
             "GRANT USAGE ON SEQUENCE device_id_seq TO reporting;")
    acl = "SELECT string_agg(relname || ' ' || relacl::text, ',' ORDER BY relname) FROM pg_class " \
          "WHERE relacl IS NOT NULL AND relnamespace = 'public'::regnamespace"
    grants = psql(sb, acl).strip()
    assert "reporting=r/" in grants
    r = oxa(sb, "backup", "--no-mongo", "--no-tokens", path)
    assert r.returncode == 0, r.stderr
    psql(sb, "REVOKE ALL ON device, device_names FROM reporting;")

    r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", path)
    assert r.returncode == 0, r.stderr
    assert psql(sb, acl).strip() == grants
    assert owners(sb, MAIN_DB) == ["balo-oxa", "balo-oxa"]
    assert owners(sb, VOD_DB) == ["balo-oxa", "balo-oxa"]
    assert sb.psql(f"SELECT count(*) FROM pg_roles WHERE rolname = '{LOAD_ROLE}'").strip() == "0"


# ----- leftovers are only our own names --------------------------------------------


def test_only_the_names_a_restore_makes_are_taken_for_leftovers(platform, good):
    sb = platform
    theirs = ["reports~oxa_ctl-replaced", "archive 2023~oxa_ctl-restoring"]
    for name in theirs:
        sb.run(["su", "postgres", "-c", f"createdb -O balo-oxa '{name}'"]).check()
        psql(sb, "CREATE TABLE kept (x int); INSERT INTO kept VALUES (42);", database=name)
    # What a run killed during a load leaves: its role and the side database it owns.
    sb.psql(f'CREATE ROLE "{LOAD_ROLE}" LOGIN')
    sb.run(["su", "postgres", "-c",
            f"createdb -O '{LOAD_ROLE}' '{VOD_DB}~oxa_ctl-restoring'"]).check()
    try:
        r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", GOOD)
        log = plain(r.stderr)
        assert r.returncode == 0, log
        assert WARN + f'Dropped database "{VOD_DB}~oxa_ctl-restoring", left by an ' \
                      'interrupted restore\n' in log
        for name in theirs:
            assert name not in log
            assert psql(sb, "SELECT x FROM kept", database=name).strip() == "42"
        assert sb.psql(f"SELECT count(*) FROM pg_roles WHERE rolname = '{LOAD_ROLE}'") \
            .strip() == "0"
    finally:
        for name in theirs:
            sb.psql(f'DROP DATABASE IF EXISTS "{name}"')


# ----- the database's own properties ---------------------------------------------------


def properties(sb, database):
    """Privileges, settings (its own and per role), connection limit and comment."""
    return sb.psql(
        "SELECT concat_ws(' | ', (SELECT string_agg(a::text, ',' ORDER BY a::text) "
        "FROM unnest(d.datacl) a), coalesce(d.datacl::text, 'default'), d.datconnlimit, "
        "shobj_description(d.oid, 'pg_database'), (SELECT string_agg(coalesce("
        "pg_get_userbyid(nullif(s.setrole, 0)), '-') || ':' || s.setconfig::text, ',' ORDER BY "
        "s.setrole) FROM pg_db_role_setting s WHERE s.setdatabase = d.oid)) "
        f"FROM pg_database d WHERE d.datname = '{database}'").strip()


def test_restore_keeps_the_live_databases_own_properties(platform, good):
    sb = platform
    sb.psql("DROP ROLE IF EXISTS reporting; CREATE ROLE reporting")
    sb.psql(f'REVOKE CONNECT, TEMPORARY ON DATABASE "{MAIN_DB}" FROM PUBLIC; '
            f'GRANT CONNECT ON DATABASE "{MAIN_DB}" TO reporting WITH GRANT OPTION; '
            f'ALTER DATABASE "{MAIN_DB}" SET work_mem = \'12MB\'; '
            f'ALTER DATABASE "{MAIN_DB}" SET search_path = "$user", public, "odd, name"; '
            f'ALTER ROLE reporting IN DATABASE "{MAIN_DB}" SET statement_timeout = \'5s\'; '
            f'ALTER DATABASE "{MAIN_DB}" CONNECTION LIMIT 40; '
            f"COMMENT ON DATABASE \"{MAIN_DB}\" IS 'the platform''s data'")
    main, vod = properties(sb, MAIN_DB), properties(sb, VOD_DB)
    assert "reporting=c*/" in main and "12MB" in main and "40" in main
    try:
        r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", GOOD)
        assert r.returncode == 0, r.stderr
        assert properties(sb, MAIN_DB) == main
        assert properties(sb, VOD_DB) == vod
        # PUBLIC still cannot connect.
        assert sb.psql("SELECT has_database_privilege('public', 'balo-oxa', 'CONNECT')") \
            .strip() == "f"
    finally:
        sb.psql(f'GRANT CONNECT, TEMPORARY ON DATABASE "{MAIN_DB}" TO PUBLIC; '
                f'REVOKE ALL ON DATABASE "{MAIN_DB}" FROM reporting CASCADE; '
                f'ALTER DATABASE "{MAIN_DB}" RESET ALL; '
                f'ALTER ROLE reporting IN DATABASE "{MAIN_DB}" RESET ALL; '
                f'ALTER DATABASE "{MAIN_DB}" CONNECTION LIMIT -1; '
                f'COMMENT ON DATABASE "{MAIN_DB}" IS NULL')


def test_side_database_is_never_a_copy_of_template1(platform, good):
    sb = platform
    # A live database made just like template1, whose settings would give
    # createdb nothing to change.
    encoding, collate, ctype = sb.psql(
        "SELECT pg_encoding_to_char(encoding), datcollate, datctype FROM pg_database "
        "WHERE datname = 'template1'").strip().split("|")
    sb.psql(f'DROP DATABASE "{VOD_DB}"')
    sb.run(["su", "postgres", "-c", f"createdb -T template0 -E {encoding} --lc-collate={collate} "
            f"--lc-ctype={ctype} -O balo-oxa {VOD_DB}"]).check()
    sb.run(["su", "postgres", "-c", "psql -X -d template1 -c "
            "'CREATE TABLE dba_added (x int); INSERT INTO dba_added VALUES (1)'"]).check()
    try:
        r = oxa(sb, "restore", "--no-mongo", "--no-tokens", "--no-reset-authkeys", GOOD)
        assert r.returncode == 0, r.stderr
        for db in (MAIN_DB, VOD_DB):
            assert psql(sb, "SELECT count(*) FROM pg_tables WHERE tablename = 'dba_added'",
                        database=db).strip() == "0", db
    finally:
        sb.run(["su", "postgres", "-c", "psql -X -d template1 -c 'DROP TABLE dba_added'"]).check()


# ----- what the archive's SQL gets to run after the switch ------------------------------

KEY_RESET_PROBE = b"""
CREATE TABLE public.reset_probe (who text);
CREATE FUNCTION public.on_key_reset() RETURNS trigger LANGUAGE plpgsql AS $f$
BEGIN
  INSERT INTO public.reset_probe VALUES (current_user);
  BEGIN
    EXECUTE 'ALTER ROLE "balo-oxa" SUPERUSER';
  EXCEPTION WHEN insufficient_privilege THEN NULL;
  END;
  RETURN NULL;
END
$f$;
CREATE TRIGGER on_key_reset BEFORE UPDATE ON public.device
  FOR EACH STATEMENT EXECUTE FUNCTION public.on_key_reset();
"""


# A table named like the platform's in a schema named like the superuser,
# which the superuser's search path finds first.
SUPERUSER_SCHEMA = b"""
CREATE SCHEMA postgres;
CREATE TABLE postgres.device (authkey text);
"""


@pytest.mark.parametrize("kind", ["trigger", "superuser-schema"])
def test_key_reset_acts_as_the_platform_role_on_its_own_table(platform, good, kind):
    sb = platform
    path = f"/var/backups/rh/reset-{kind}.tar.gz"
    sql = KEY_RESET_PROBE if kind == "trigger" else SUPERUSER_SCHEMA
    sb.write(path, tar_gz(with_main_sql(good, sql)), mode=0o600)
    try:
        r = oxa(sb, "restore", "--no-mongo", "--no-tokens", path)
        assert r.returncode == 0, r.stderr
        assert "[OK]      Reset device authkeys" in plain(r.stderr), r.stderr
        # The keys the platform reads are the ones cleared.
        assert psql(sb, "SELECT count(*) FROM device WHERE authkey IS NOT NULL").strip() == "0"
        if kind == "trigger":
            # The trigger ran, with no more rights than the database's owner.
            assert psql(sb, "SELECT string_agg(who, ',') FROM reset_probe").strip() == "balo-oxa"
            assert sb.psql("SELECT rolsuper FROM pg_roles WHERE rolname = 'balo-oxa'") \
                .strip() == "f"
    finally:
        sb.psql('ALTER ROLE "balo-oxa" NOSUPERUSER')
        psql(sb, "DROP TRIGGER IF EXISTS on_key_reset ON device; "
                 "DROP FUNCTION IF EXISTS on_key_reset(); DROP TABLE IF EXISTS reset_probe; "
                 "DROP SCHEMA IF EXISTS postgres CASCADE;")


# ----- which databases an archive may replace ---------------------------------------------


@pytest.mark.parametrize("db", ["reports", "template1"])
def test_archive_replaces_no_database_but_the_platforms(platform, good, db):
    sb = platform
    if db == "reports":
        sb.run(["su", "postgres", "-c", "createdb -O balo-oxa reports"]).check()
        psql(sb, "CREATE TABLE kept (x int); INSERT INTO kept VALUES (42);", database="reports")
    manifest = yaml.safe_load(dict(good["entries"])["manifest.yaml"])
    manifest["postgres_dbs"] = manifest["postgres_dbs"] + [db]
    entries = with_entry(good["entries"], "manifest.yaml",
                         yaml.safe_dump(manifest, sort_keys=False).encode())
    entries.append((f"postgres/{db}.sql.gz",
                    gzip.compress(b"CREATE TABLE planted (x int);\n")))
    path = f"/var/backups/rh/other-database-{db}.tar.gz"
    sb.write(path, tar_gz(entries), mode=0o600)
    oid = f"SELECT oid FROM pg_database WHERE datname = '{db}'"
    before = dict(pg=postgres_state(sb), dbs=databases(sb), oid=sb.psql(oid))
    sb.clear_systemctl_calls()
    try:
        r = oxa(sb, "restore", "--no-mongo", "--no-tokens", path)
        assert r.returncode == 1, r.stderr
        assert r.stderr.rstrip("\n").splitlines()[-1] == (
            f'restore failed: archive holds a dump of PostgreSQL database "{db}", which is not '
            'one of the platform\'s (balo-oxa, balo-oxa-vod); nothing was changed'), r.stderr
        assert dict(pg=postgres_state(sb), dbs=databases(sb), oid=sb.psql(oid)) == before
        assert stopped_units(sb) == []
        if db == "reports":
            assert psql(sb, "SELECT x FROM kept", database="reports").strip() == "42"
    finally:
        if db == "reports":
            sb.psql('DROP DATABASE IF EXISTS "reports" WITH (FORCE)')


@pytest.mark.parametrize("db", ["scratch", "admin"])
def test_archive_restores_no_mongo_database_but_the_platforms(platform, good, db):
    sb = platform
    sb.mongo_put(db, "notes", [{"_id": 1, "text": "the operator's own"}])
    planted = sb.mongo_archive({db: {"notes": [{"_id": "planted"}]}})
    path = f"/var/backups/rh/other-mongo-{db}.tar.gz"
    sb.write(path, tar_gz(_with_mongo_entries(good, {db: planted},
                                              manifest_dbs=["images", "content", db])),
             mode=0o600)
    before = dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE))
    sb.clear_systemctl_calls()
    sb.clear_mongo_calls()
    r = oxa(sb, "restore", path, timeout=120)
    assert r.returncode == 1, r.stderr
    assert r.stderr.rstrip("\n").splitlines()[-1] == (
        f'restore failed: archive holds a dump of MongoDB database "{db}", which is not one of '
        "the platform's (images, content); nothing was changed"), r.stderr
    assert stopped_units(sb) == [] and mongo_restores(sb) == []
    assert dict(pg=postgres_state(sb), mongo=sb.mongo_dbs(), store=sb.read(TOKEN_STORE)) == before
