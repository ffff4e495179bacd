"""Data of an installed platform for backup and restore scenarios: tables in
the platform's PostgreSQL databases, MongoDB collections, and checksums that
show whether they came back exactly."""
import json
import shlex

MAIN_DB = "balo-oxa"
VOD_DB = "balo-oxa-vod"
AUDIT_DB = "balo-oxa-audit"
ROLE = "balo-oxa"

# Values that break naive quoting or encoding on their way through a dump.
AWKWARD_NAMES = ["plain", "it's quoted", 'double "q"', "back\\slash", "tab\there",
                 "new\nline", "ünïcødé ✓", "percent % and $HOME", ""]

MAIN_SCHEMA = """
CREATE TABLE device (
    id serial PRIMARY KEY,
    name text,
    authkey text,
    created timestamptz NOT NULL
);
CREATE TABLE device_stat_channel (
    id bigserial PRIMARY KEY,
    device_id integer NOT NULL REFERENCES device(id),
    channel text NOT NULL,
    bytes bigint NOT NULL
);
CREATE TABLE event_log (
    id bigint PRIMARY KEY,
    device_id integer REFERENCES device(id),
    kind text NOT NULL,
    payload text NOT NULL,
    at timestamptz NOT NULL
);
CREATE INDEX event_log_device ON event_log (device_id);
CREATE VIEW device_names AS SELECT id, name FROM device;
"""


def psql(sb, sql, database=MAIN_DB, user=ROLE, timeout=600):
    """Run SQL in DATABASE as USER (the platform role by default; local trust),
    stopping at the first error; unaligned tuples-only output."""
    command = (f"psql -XAtq -v ON_ERROR_STOP=1 -U {shlex.quote(user)} -d {shlex.quote(database)}"
               f" -f -")
    return sb.run(["su", "postgres", "-c", command], input=sql, timeout=timeout).check().stdout


def quote_literal(text):
    return "E'" + text.replace("\\", "\\\\").replace("'", "''").replace("\n", "\\n") \
        .replace("\t", "\\t") + "'"


def seed_postgres(sb, bulk_rows=50_000):
    """Fresh tables and rows in the main, VOD and audit databases."""
    def key(i):
        return "NULL" if i % 4 == 3 else quote_literal(f"key-{i:04d}-" + "k" * 20)

    devices = ",\n".join(
        f"({quote_literal(name)}, {key(i)},"
        f" '2024-01-01 00:00:00+00'::timestamptz + interval '{i} hours')"
        for i, name in enumerate(AWKWARD_NAMES * 12))
    psql(sb, "DROP VIEW IF EXISTS device_names; "
             "DROP TABLE IF EXISTS event_log, device_stat_channel, device;\n"
         + MAIN_SCHEMA
         + f"INSERT INTO device (name, authkey, created) VALUES\n{devices};\n"
         + "INSERT INTO device_stat_channel (device_id, channel, bytes)\n"
           "  SELECT 1 + g % 100, 'ch-' || g, g * 1000 FROM generate_series(1, 2000) g;\n"
         + "INSERT INTO event_log (id, device_id, kind, payload, at)\n"
           f"  SELECT g, 1 + g % 100, (ARRAY['login','logout','stream','error'])[1 + g % 4],\n"
           "         md5(g::text) || md5((g * 7)::text) || repeat('x', g % 40),\n"
           "         '2024-01-01'::timestamptz + g * interval '1 second'\n"
           f"  FROM generate_series(1, {int(bulk_rows)}) g;\n")
    psql(sb, "DROP TABLE IF EXISTS vod_asset;\n"
             "CREATE TABLE vod_asset (id serial PRIMARY KEY, title text NOT NULL, "
             "seconds integer);\n"
             "INSERT INTO vod_asset (title, seconds) SELECT 'Title ' || g || ' ''quoted''', "
             "g * 60 FROM generate_series(1, 300) g;\n", database=VOD_DB)
    psql(sb, "DROP TABLE IF EXISTS audit_entry;\n"
             "CREATE TABLE audit_entry (id serial PRIMARY KEY, what text);\n"
             "INSERT INTO audit_entry (what) SELECT 'audit ' || g "
             "FROM generate_series(1, 50) g;\n", database=AUDIT_DB)


def seed_mongo(sb):
    """The platform's two MongoDB databases, and one a backup leaves alone."""
    sb.mongo_drop()
    sb.mongo_put("images", "image", [{"_id": f"img{i}", "path": f"/img/{i}.png",
                                      "size": i * 1024} for i in range(40)])
    sb.mongo_put("images", "thumb", [{"_id": f"th{i}", "of": f"img{i}"} for i in range(10)])
    sb.mongo_put("content", "content", [{"_id": i, "title": f"Content {i} ✓", "tags": ["a", "b"]}
                                        for i in range(60)])
    sb.mongo_put("content", "playlist", [{"_id": "p1", "items": list(range(60))}])
    sb.mongo_put("scratch", "notes", [{"_id": 1, "text": "not part of any backup"}])


def seed(sb, bulk_rows=50_000):
    seed_postgres(sb, bulk_rows)
    seed_mongo(sb)


def table_checksums(sb, database):
    """{table: "rows md5"} for every table of the public schema, plus
    {sequence: last_value} for its sequences. Byte order, so that the sums do
    not depend on the database's collation."""
    tables = psql(sb, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
                      "ORDER BY 1", database=database).split()
    sums = {}
    for table in tables:
        ident = '"' + table.replace('"', '""') + '"'
        sums[table] = psql(sb, f"SELECT count(*) || ' ' || coalesce(md5(string_agg(t::text, ',' "
                               f"ORDER BY t::text COLLATE \"C\")), '-') FROM {ident} t",
                           database=database).strip()
    for seq in psql(sb, "SELECT sequencename FROM pg_sequences WHERE schemaname = 'public' "
                        "ORDER BY 1", database=database).split():
        sums["seq " + seq] = psql(sb, f"SELECT coalesce(last_value, 0) FROM pg_sequences "
                                      f"WHERE sequencename = '{seq}'", database=database).strip()
    return sums


def device_rows(sb):
    """(id, name, authkey) of every device, in id order."""
    out = psql(sb, "SELECT coalesce(json_agg(json_build_array(id, name, authkey) ORDER BY id), "
                   "'[]') FROM device")
    return [tuple(row) for row in json.loads(out)]


def database_exists(sb, database):
    return sb.psql(f"SELECT 1 FROM pg_database WHERE datname = '{database}'").strip() == "1"


def database_settings(sb, database):
    """Encoding, collation, ctype and owner of DATABASE."""
    return sb.psql("SELECT pg_encoding_to_char(encoding) || ' ' || datcollate || ' ' || "
                   "datctype || ' ' || pg_get_userbyid(datdba) FROM pg_database "
                   f"WHERE datname = '{database}'").strip()
