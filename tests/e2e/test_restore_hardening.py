"""`oxa_ctl restore` against hostile but realistic input, with real PostgreSQL:
archives crafted to act past their verification, dumps that carry psql
meta-commands, a database with an ICU locale, database servers that are down,
a template database, manifest text on the console, and MongoDB archives that
carry other databases."""
import gzip
import re

import pytest

from host.archive_craft import tar_gz
from host.console_text import plain
from host.hostile_restore import good, platform  # noqa: F401 (fixtures)
from host.hostile_restore import (GOOD, META_MARK, WARN, archived, mongo_restores, oxa,
                                  postgres_state, stopped_units, with_entry, with_mongo_entries)
from host.platform_data import MAIN_DB, VOD_DB, psql, table_checksums
from host.services import TOKEN_STORE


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
    sb.write(path, tar_gz(with_mongo_entries(good, {"images": hostile})), mode=0o600)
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
    sb.write(path, tar_gz(with_mongo_entries(good, {"*": every},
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
