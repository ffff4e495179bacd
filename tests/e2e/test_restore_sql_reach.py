"""What a restored archive's SQL can reach, with real PostgreSQL: dump SQL that
drops or renames a live database, alters the platform role, creates a role or
runs ALTER SYSTEM; owners and grants after a round trip; leftovers that are
only the restore's own names; the live database's own properties; a side
database that is never a copy of template1; the key reset run as the platform
role; and the databases an archive may replace."""
import gzip

import pytest
import yaml

from host.archive_craft import tar_gz
from host.console_text import plain
from host.hostile_restore import good, platform  # noqa: F401 (fixtures)
from host.hostile_restore import (GOOD, WARN, mongo_restores, oxa, postgres_state, stopped_units,
                                  with_entry, with_mongo_entries)
from host.platform_data import MAIN_DB, VOD_DB, psql
from host.services import TOKEN_STORE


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
    sb.write(path, tar_gz(with_mongo_entries(good, {db: planted},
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
