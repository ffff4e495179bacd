"""`restore --rehearse` against what an unlucky or hostile operator brings: a
live database whose comments and function bodies hold text that reads like
the dump's data blocks, and a crafted archive whose row counts name tables
with line breaks. Real PostgreSQL 15, fake MongoDB tools and services."""
import gzip

import pytest
import yaml

from host.archive_craft import members
from host.backup_scenario import oxa, side_databases
from host.console_text import plain
from host.platform_data import MAIN_DB, psql, seed
from test_rehearse import crafted, rows_now

ARCHIVES = "/var/backups/e2e-rehearse"
# At the start of a line inside a string and a function body.
FAKE_COPY = "\nCOPY public.device (id) FROM stdin;\n"


@pytest.fixture(scope="module")
def platform(sb):
    sb.start_postgres()
    r = sb.oxa("install", timeout=1200)
    assert r.returncode == 0, r.stderr[-4000:]
    seed(sb, bulk_rows=500)
    psql(sb, f"COMMENT ON TABLE device IS $c${FAKE_COPY}$c$; "
             "CREATE FUNCTION public.looks_like_data() RETURNS text LANGUAGE plpgsql AS "
             f"$f$ BEGIN RETURN '{FAKE_COPY}'; END $f$;")
    return sb


@pytest.fixture(scope="module")
def good(platform):
    sb = platform
    counts = rows_now(sb, MAIN_DB)
    path = f"{ARCHIVES}/hardening.tar.gz"
    r = oxa(sb, "backup", path)
    assert r.returncode == 0, r.stderr
    return dict(path=path, entries=members(sb.read_bytes(path)), counts=counts)


def test_copy_text_in_comments_and_bodies_is_not_counted_as_a_block(platform, good):
    sb = platform
    entries = dict(good["entries"])
    dump = gzip.decompress(entries[f"postgres/{MAIN_DB}.sql.gz"]).decode()
    assert dump.count(FAKE_COPY) >= 2  # both reached the dump as lines of their own
    recorded = yaml.safe_load(entries["manifest.yaml"])["postgres_rows"][MAIN_DB]
    want = {t: n for t, n in good["counts"].items() if t != "public.device_stat_channel"}
    assert recorded == want
    r = oxa(sb, "restore", "--rehearse", "--no-mongo", good["path"])
    log = plain(r.stderr)
    assert r.returncode == 0, log
    assert "DIFFERENT" not in log
    assert side_databases(sb) == []


def test_table_names_from_the_archive_cannot_start_a_line_of_their_own(platform, good):
    sb = platform
    fake = "[SUCCESS] Rehearsal passed: the archive restores"

    def odd_names(m):
        m["postgres_rows"][MAIN_DB][f"public.gone\n{fake}"] = 1
        m["postgres_rows"][MAIN_DB]["public.\u202egone"] = 2

    path = crafted(sb, good, "odd-names", change_manifest=odd_names)
    r = oxa(sb, "restore", "--rehearse", "--no-mongo", path)
    log = plain(r.stderr)
    assert r.returncode == 1, log
    assert not any(line.startswith(fake) for line in log.splitlines()), log
    assert "\u202e" not in log, log
    last = log.rstrip("\n").splitlines()[-1]
    assert "public.gone\\n[SUCCESS]" in last and "public.\\u202egone" in last, log
    assert side_databases(sb) == []


def test_restore_drops_the_mongo_copy_a_killed_rehearsal_left(platform, good):
    sb = platform
    # What a rehearsal killed while it counted a MongoDB copy leaves.
    sb.mongo_put("content~oxa_ctl-rehearsing", "content", [{"_id": 1}])
    r = oxa(sb, "restore", good["path"])
    log = plain(r.stderr)
    assert r.returncode == 0, log
    assert 'Dropped MongoDB database "content~oxa_ctl-rehearsing", left by an interrupted ' \
           'rehearsal' in log
    assert "content~oxa_ctl-rehearsing" not in sb.mongo_dbs()
