/*
 * Checks how a staging directory is packed into a gzipped tar and how that archive is read, walked
 * and verified, along with the manifest's text form and the rules for entry names. Stage fills the
 * fixture's staging_ directory and returns the matching manifest, packArchive writes an archive
 * under out_, and the tests then cut or flip bytes, or change the staging tree and pack again.
 * Damage to the archive file tests the outer gzip stream, while damage to a staged dump before
 * packing tests the inner one. Many checks compare exact error texts, so rewording a message
 * breaks them. The packing test changes file owners, which on Linux needs root rights.
 */
#include "backup/format/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "backup/archive/file_reader.h"
#include "backup/archive/gzip.h"
#include "backup/archive/tar_stream.h"

namespace backup {
namespace {

namespace fs = std::filesystem;

// Packs the text into a complete gzip stream in memory. The result is whole only after Finish,
// which writes the trailer that the damage tests later flip or cut off.
std::string Gzip(const std::string& text) {
  std::string out;
  archive::GzipWriter w([&](std::string_view d) -> core::Result<void> {
    out.append(d);
    return {};
  });
  EXPECT_TRUE(w.Write(text));
  EXPECT_TRUE(w.Finish());
  return out;
}

// Bytes from a fixed seed are the same on every run and hardly compress, so an archive holding
// them stays about as large as the input. Tests that need a certain size, or an offset inside a
// certain entry, depend on this.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// An entry as ReadAll found it, with its content read to the end.
struct Entry {
  archive::TarHeader header;
  std::string content;
};

// Everything in an archive, read with the host layers directly, so the
// checks do not depend on the code under test.
std::vector<Entry> ReadAll(const std::string& path) {
  // Three readers are stacked, each pulling from the one below through a lambda that holds a
  // reference: tar from gzip, gzip from the file. The file and gz objects must therefore outlive
  // tar.
  std::vector<Entry> out;
  auto file = archive::FileReader::Open(path);
  EXPECT_TRUE(file);
  if (!file) return out;
  archive::GzipReader gz([&](char* b, size_t n) { return file->Read(b, n); });
  auto tar = archive::TarReader::Open([&](char* b, size_t n) { return gz.Read(b, n); });
  EXPECT_TRUE(tar);
  while (true) {
    auto h = (*tar)->Next();
    EXPECT_TRUE(h) << h.error().text();
    // An empty value marks the end of the archive. A failed read leaves the loop too; the
    // expectation above has already recorded it.
    if (!h || !*h) break;
    Entry e{**h, ""};
    char buf[8192];
    while (true) {
      // Zero bytes mean the end of this entry, not of the archive. The content is drained before
      // the loop asks for the next header.
      auto n = (*tar)->Read(buf, sizeof buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      e.content.append(buf, *n);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Keeps input and output apart: staging_ is what gets packed, and out_ receives archives, so
// listing out_ reveals a temporary file left behind by packing.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-archive-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    staging_ = dir_ + "/staging";
    out_ = dir_ + "/out";
    fs::create_directories(staging_);
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sets the mode with a separate chmod because the mode of a newly created file is cut by the
  // umask: with 022, a wanted 0666 would end up as 0644. The chmod also covers files that existed
  // before, which keep their old mode when truncated.
  void Put(const std::string& path, const std::string& content, mode_t mode) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The mode is set explicitly for the same reason as in Put, so that the packed directory can be
  // compared with 0755 under any umask.
  void Mkdir(const std::string& rel) {
    fs::create_directories(staging_ + "/" + rel);
    ::chmod((staging_ + "/" + rel).c_str(), 0755);
  }
  // A directory iterator returns names in no defined order, so they are sorted to make comparisons
  // stable.
  std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns the wait status of the shell, which is 0 only when the command ran and exited with 0.
  static int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

  // A complete staging directory like the one a backup assembles.
  backupManifest Stage() {
    // The manifest and the files written below must agree, since tests hand the returned value to
    // VerifyArchive as the truth about the archive. HasTokens in particular promises the tokens
    // file.
    backupManifest m;
    m.CreatedAt = "2026-12-15T03:00:00+01:00";
    m.OxaCtlVersion = "26.08.1";
    m.PostgresDBs = {"balo-oxa", "balo-oxa-vod"};
    m.MongoDBs = {"images", "content"};
    m.HasTokens = m.RequestedPostgres = m.RequestedMongo = m.RequestedTokens = true;
    Put(staging_ + "/manifest.yaml", RenderManifest(m), 0644);
    Mkdir("mongo");
    Mkdir("postgres");
    Mkdir("tokens");
    Put(staging_ + "/mongo/images.archive.gz", Gzip("images archive"), 0644);
    Put(staging_ + "/mongo/content.archive.gz", Gzip("content archive"), 0644);
    // The run of x shrinks to almost nothing, while the 200000 bytes of noise stay nearly full
    // size. This dump therefore makes up most of the archive, and an offset at half or two thirds
    // of the file falls inside it.
    Put(staging_ + "/postgres/balo-oxa.sql.gz", Gzip(std::string(300000, 'x') + Noise(200000, 1)),
        0666);
    Put(staging_ + "/postgres/balo-oxa-vod.sql.gz", Gzip("CREATE TABLE vod ();\n"), 0666);
    Put(staging_ + "/tokens/.oxa_ctl_tokens", "access=a\nrefresh=r\n", 0600);
    return m;
  }

  std::string dir_, staging_, out_;
};

TEST_F(ArchiveTest, PacksTheStagingTreeInWalkOrderWithItsMetadata) {
  Stage();
  Put(staging_ + "/postgres/extra.sql", "owned by nobody", 0640);
  // 65534 is the usual number of nobody and nogroup on Debian systems, and the test expects those
  // names in the header. The number 54321 below is expected to have no account.
  ASSERT_EQ(::chown((staging_ + "/postgres/extra.sql").c_str(), 65534, 65534), 0);
  Put(staging_ + "/postgres/unknown.sql", "owned by a number", 0600);
  ASSERT_EQ(::chown((staging_ + "/postgres/unknown.sql").c_str(), 54321, 54321), 0);
  // Half a second rounds up, just below it rounds down.
  struct timespec up[2] = {{0, UTIME_OMIT}, {1700000000, 500000000}};
  // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time. The tokens file at 1700000000.5 must be stored as 1700000001, and the mongo
  // directory, one nanosecond short of the half, as 1700000000.
  struct timespec down[2] = {{0, UTIME_OMIT}, {1700000000, 499999999}};
  ::utimensat(AT_FDCWD, (staging_ + "/tokens/.oxa_ctl_tokens").c_str(), up, 0);
  ::utimensat(AT_FDCWD, (staging_ + "/mongo").c_str(), down, 0);

  std::string archive = out_ + "/oxa-backup-20261215-030000.tar.gz";
  // The trailing slash is deliberate: it must not leak into the entry names, which are relative to
  // the staging directory with or without it.
  ASSERT_TRUE(packArchive(staging_ + "/", archive));

  auto entries = ReadAll(archive);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.header.name);
  // A directory comes before its contents and siblings are in byte order, whatever order they were
  // created in. That is why balo-oxa-vod precedes balo-oxa.sql.gz: "-" is 0x2d and "." is 0x2e.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "manifest.yaml", "mongo", "mongo/content.archive.gz", "mongo/images.archive.gz",
                "postgres", "postgres/balo-oxa-vod.sql.gz", "postgres/balo-oxa.sql.gz",
                "postgres/extra.sql", "postgres/unknown.sql", "tokens", "tokens/.oxa_ctl_tokens"}));
  // Holds pointers into entries, so that vector must not grow or be moved from after this point.
  std::map<std::string, const Entry*> by_name;
  for (const auto& e : entries) by_name[e.header.name] = &e;

  using Type = archive::TarHeader::Type;
  const auto& mongo = by_name["mongo"]->header;
  EXPECT_EQ(mongo.type, Type::kDirectory);
  EXPECT_EQ(mongo.perm, 0755u);
  EXPECT_EQ(mongo.size, 0);
  EXPECT_EQ(mongo.mtime, 1700000000);
  EXPECT_EQ(by_name["tokens/.oxa_ctl_tokens"]->header.mtime, 1700000001);
  EXPECT_EQ(by_name["tokens/.oxa_ctl_tokens"]->header.perm, 0600u);
  EXPECT_EQ(by_name["tokens/.oxa_ctl_tokens"]->content, "access=a\nrefresh=r\n");
  EXPECT_EQ(by_name["postgres/balo-oxa.sql.gz"]->header.perm, 0666u);
  EXPECT_EQ(by_name["postgres/balo-oxa.sql.gz"]->content,
            Get(staging_ + "/postgres/balo-oxa.sql.gz"));
  EXPECT_EQ(by_name["manifest.yaml"]->header.type, Type::kRegular);
  EXPECT_EQ(by_name["manifest.yaml"]->header.uname, "root");
  EXPECT_EQ(by_name["manifest.yaml"]->header.gname, "root");
  const auto& nobody = by_name["postgres/extra.sql"]->header;
  EXPECT_EQ(nobody.uid, 65534u);
  EXPECT_EQ(nobody.uname, "nobody");
  EXPECT_EQ(nobody.gname, "nogroup");
  EXPECT_EQ(nobody.perm, 0640u);
  const auto& unknown = by_name["postgres/unknown.sql"]->header;
  EXPECT_EQ(unknown.uid, 54321u);
  EXPECT_EQ(unknown.gid, 54321u);
  // An owner without an account keeps its number and gets an empty name instead of making the
  // packing fail.
  EXPECT_EQ(unknown.uname, "");
  EXPECT_EQ(unknown.gname, "");

  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The archive contains the tokens, so only its owner may read it, even though some of the packed
  // files are 0666. The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The archive is the only file in the directory, so packing left no temporary file beside it.
  EXPECT_EQ(Files(out_), std::vector<std::string>{"oxa-backup-20261215-030000.tar.gz"});
  // Other tools read it as a plain ustar archive.
  EXPECT_EQ(Run("gzip -t " + archive), 0);
  EXPECT_EQ(Run("tar -tzf " + archive + " >/dev/null"), 0);
}

TEST_F(ArchiveTest, FailedPackingLeavesNothingAndKeepsAnOlderArchive) {
  Stage();
  std::string archive = out_ + "/backup.tar.gz";
  Put(archive, "older archive", 0600);
  // A symbolic link is neither a file nor a directory of a backup.
  fs::create_symlink("/etc/passwd", staging_ + "/postgres/zz-link");
  // The link sorts last within postgres, so packing has already handled the manifest, the mongo
  // archives and both dumps when it meets the link. The failure thus comes in the middle of
  // writing, and the older archive must survive it.
  auto r = packArchive(staging_, archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), staging_ + "/postgres/zz-link: not a regular file or directory");
  EXPECT_EQ(Get(archive), "older archive");
  EXPECT_EQ(Files(out_), std::vector<std::string>{"backup.tar.gz"});

  // A missing target directory fails before anything is written.
  EXPECT_FALSE(packArchive(staging_, dir_ + "/missing/backup.tar.gz"));
}

// A file-size limit makes the archive's writes fail part way, as a full disk
// does: the archive must not appear and no temporary file may stay.
TEST_F(ArchiveTest, FullDiskLeavesNoArchiveAndNoTemporaryFile) {
  Stage();
  // Four MiB of noise cannot be compressed below the limit of one MiB set further down. The parent
  // writes this file before the limit exists.
  Put(staging_ + "/postgres/balo-oxa.sql.gz", Noise(4 << 20, 2), 0666);
  std::string archive = out_ + "/backup.tar.gz";
  Put(archive, "older archive", 0600);
  std::string result = dir_ + "/result";
  // The limit and the ignored signal would affect the rest of the test program, so they are set in
  // a child process. The child reports its result through a file.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 1 << 20 is one MiB. Going over the limit raises SIGXFSZ, which kills a process by default;
    // as it is ignored, the write fails with EFBIG instead, and packArchive gets to clean up.
    struct rlimit lim = {1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = packArchive(staging_, archive);
    // The stream closes at the end of this statement, so the text is on disk before _exit. _exit
    // in turn keeps the child from running the fixture's TearDown, which would delete the
    // directory the parent still needs.
    std::ofstream(result) << (r ? std::string("packed") : r.error().text());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // False if a signal ended the child, which is what would happen if SIGXFSZ were not ignored.
  ASSERT_TRUE(WIFEXITED(status));
  std::string text = Get(result);
  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  EXPECT_EQ(Get(archive), "older archive");
  EXPECT_EQ(Files(out_), std::vector<std::string>{"backup.tar.gz"});
}

TEST(ManifestTest, RendersKeysInOrderWithQuotedTimeAndEmptyLists) {
  backupManifest m;
  m.CreatedAt = "2026-12-15T03:00:00Z";
  m.OxaCtlVersion = "26.08.1";
  m.PostgresDBs = {"balo-oxa", "balo-oxa-vod"};
  m.RequestedPostgres = true;
  m.RequestedMongo = true;
  // The whole text is compared, so key order, indentation and the quotes are all fixed here. The
  // version 26.08.1 has two dots, cannot be taken for a number and stays plain; an empty list is
  // written as [] and not left blank.
  EXPECT_EQ(RenderManifest(m),
            "created_at: \"2026-12-15T03:00:00Z\"\n"
            "oxa_ctl_version: 26.08.1\n"
            "postgres_dbs:\n"
            "  - balo-oxa\n"
            "  - balo-oxa-vod\n"
            "mongo_dbs: []\n"
            "has_tokens: false\n"
            "requested_postgres: true\n"
            "requested_mongo: true\n"
            "requested_tokens: false\n");
  // Values a YAML reader would take for another type are quoted.
  m.OxaCtlVersion = "1.0";
  m.MongoDBs = {"true", "a b"};
  // The round trip checks the quoting by its effect: "1.0" must not come back as 1, nor "true" as
  // a boolean.
  auto back = ParseManifest(RenderManifest(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->OxaCtlVersion, "1.0");
  EXPECT_EQ(back->MongoDBs, (std::vector<std::string>{"true", "a b"}));
  EXPECT_EQ(back->PostgresDBs, m.PostgresDBs);
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
  EXPECT_TRUE(back->RequestedMongo);
  EXPECT_FALSE(back->HasTokens);
}

TEST(ManifestTest, ParsesTolerantly) {
  struct Case {
    std::string yaml;
    std::vector<std::string> postgres;
    bool has_tokens;
    std::string version;
  };
  // Accepted are unknown keys, lists without indentation, and keys with no value, which count as
  // an empty list or false. Even an empty text parses, to a manifest with nothing in it.
  const Case cases[] = {
      {"created_at: \"x\"\noxa_ctl_version: 1.2.3\npostgres_dbs: [a]\nhas_tokens: true\n"
       "future_key: {nested: 1}\n",
       {"a"},
       true,
       "1.2.3"},
      {"postgres_dbs:\n- balo-oxa\nrequested_tokens: true\n", {"balo-oxa"}, false, ""},
      {"postgres_dbs: []\nmongo_dbs: []\n", {}, false, ""},
      {"postgres_dbs:\nhas_tokens:\n", {}, false, ""},
      {"", {}, false, ""},
  };
  for (const auto& c : cases) {
    // Adds the YAML text to any failure in this round, since the expectations alone do not say
    // which case they belong to.
    SCOPED_TRACE(c.yaml);
    auto m = ParseManifest(c.yaml);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->PostgresDBs, c.postgres);
    EXPECT_TRUE(m->MongoDBs.empty());
    EXPECT_EQ(m->HasTokens, c.has_tokens);
    EXPECT_EQ(m->OxaCtlVersion, c.version);
  }
  // Tolerance ends where a value has the wrong shape: a list at the top level, a plain string for
  // a list, a word that is no boolean, a list for a string, or broken syntax.
  for (const char* bad : {"- a list\n", "postgres_dbs: balo-oxa\n", "has_tokens: maybe\n",
                          "created_at: [1, 2]\n", "a: [unclosed\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseManifest(bad));
  }
}

TEST(ManifestTest, RowCountsRoundTripAndStayOptional) {
  backupManifest m;
  m.PostgresDBs = {"balo-oxa", "balo-oxa-vod"};
  // The second table name contains doubled quotes, as SQL writes a quote inside a quoted
  // identifier, and must survive as a YAML key. The zero count and the database without tables
  // check that neither is dropped as empty.
  m.PostgresRows = {{"balo-oxa", {{"public.items", 3}, {"public.\"My \"\"T\"\"\"", 0}}},
                    {"balo-oxa-vod", {}}};
  auto text = RenderManifest(m);
  auto back = ParseManifest(text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->PostgresRows) << text;
  EXPECT_EQ(*back->PostgresRows, *m.PostgresRows) << text;

  // Older archives have no counts: that is not zero counts.
  m.PostgresRows.reset();
  // An unset value writes no key at all, so a reader can tell "not counted" from "counted, no
  // tables".
  EXPECT_EQ(RenderManifest(m).find("postgres_rows"), std::string::npos);
  back = ParseManifest(RenderManifest(m));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->PostgresRows);

  // A count must be a plain whole number that is not negative. The exponent form is refused, and
  // so is the twenty-digit value, which exceeds the largest unsigned 64-bit number,
  // 18446744073709551615.
  for (const char* bad :
       {"postgres_rows: [1]\n", "postgres_rows: {a: [1]}\n", "postgres_rows: {a: {public.t: -1}}\n",
        "postgres_rows: {a: {public.t: 1e3}}\n",
        "postgres_rows: {a: {public.t: 99999999999999999999}}\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseManifest(bad));
  }
}

TEST(ClassifyEntryTest, CleansNamesAndCountsOnlyRegularFiles) {
  struct Case {
    std::string name;
    bool regular;
    EntryKind kind;
    std::string label;
  };
  // Names are cleaned before they are matched. "other/../../postgres/x.sql.gz" climbs above the
  // root and becomes "../postgres/x.sql.gz", so it is no dump, and an absolute path stays absolute
  // and does not match either. "postgres/.sql.gz" fails because nothing is left for the label.
  const Case cases[] = {
      {"postgres/balo-oxa.sql.gz", true, EntryKind::kPostgresDump, "balo-oxa"},
      {"./postgres//balo-oxa-vod.sql.gz", true, EntryKind::kPostgresDump, "balo-oxa-vod"},
      {"postgres/../postgres/x.sql.gz", true, EntryKind::kPostgresDump, "x"},
      {"postgres/./a.b.sql.gz", true, EntryKind::kPostgresDump, "a.b"},
      {"postgres/balo-oxa.sql.gz", false, EntryKind::kOther, ""},
      {"postgres/.sql.gz", true, EntryKind::kOther, ""},
      {"postgres/x.sql", true, EntryKind::kOther, ""},
      {"other/../../postgres/x.sql.gz", true, EntryKind::kOther, ""},
      {"/postgres/x.sql.gz", true, EntryKind::kOther, ""},
      {"mongo/content.archive.gz", true, EntryKind::kMongoArchive, "content"},
      {"mongo//images.archive.gz", true, EntryKind::kMongoArchive, "images"},
      {"mongo", false, EntryKind::kOther, ""},
      {"tokens/.oxa_ctl_tokens", true, EntryKind::kTokens, ""},
      {"./tokens/./.oxa_ctl_tokens", true, EntryKind::kTokens, ""},
      {"tokens/.oxa_ctl_tokens", false, EntryKind::kOther, ""},
      {"tokens/other", true, EntryKind::kOther, ""},
      {"manifest.yaml", true, EntryKind::kOther, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryClass got = ClassifyEntry(c.name, c.regular);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.label, c.label);
  }
  // In "a/b/../../.." two of the ".." cancel a and b and the third has nothing left to cancel, so
  // it remains. An empty name becomes "." and not an empty string.
  EXPECT_EQ(CleanEntryName("./manifest.yaml"), "manifest.yaml");
  EXPECT_EQ(CleanEntryName("a/b/../../.."), "..");
  EXPECT_EQ(CleanEntryName("mongo/"), "mongo");
  EXPECT_EQ(CleanEntryName(""), ".");
}

TEST_F(ArchiveTest, ReadsTheManifestFromAnyPlaceAndStopsThere) {
  backupManifest m = Stage();
  std::string archive = out_ + "/a.tar.gz";
  ASSERT_TRUE(packArchive(staging_, archive));
  // Only the first entry is needed: a damaged tail does not matter here.
  fs::resize_file(archive, fs::file_size(archive) / 2);
  // Half of the archive is gone, so reading on to the end would fail. Success shows that reading
  // stops once the manifest is complete.
  auto got = readManifestFromArchive(archive);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->PostgresDBs, m.PostgresDBs);
  EXPECT_EQ(got->CreatedAt, m.CreatedAt);

  // Archives of the system tar: "./manifest.yaml", and a manifest after others.
  std::string dot = out_ + "/dot.tar.gz", late = out_ + "/late.tar.gz";
  ASSERT_EQ(Run("tar -czf " + dot + " -C " + staging_ + " ./manifest.yaml"), 0);
  // tar stores the members in the order given, so the manifest comes last here and the dumps and
  // the tokens have to be skipped to reach it.
  ASSERT_EQ(Run("tar -czf " + late + " -C " + staging_ + " postgres tokens manifest.yaml"), 0);
  for (const auto& path : {dot, late}) {
    auto r = readManifestFromArchive(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->MongoDBs, m.MongoDBs);
    EXPECT_TRUE(r->HasTokens);
  }
}

TEST_F(ArchiveTest, ManifestReadErrors) {
  Stage();
  std::string plain = out_ + "/plain.tar.gz";
  Put(plain, "just some text, certainly not gzip\n", 0644);
  std::string none = out_ + "/none.tar.gz";
  ASSERT_EQ(Run("tar -czf " + none + " -C " + staging_ + " postgres"), 0);
  std::string bad = out_ + "/bad.tar.gz";
  // The broken manifest replaces the good one only now; the archive without a manifest was made
  // before and is not affected.
  Put(staging_ + "/manifest.yaml", "postgres_dbs: [unclosed\n", 0644);
  ASSERT_EQ(Run("tar -czf " + bad + " -C " + staging_ + " manifest.yaml"), 0);
  std::string notar = out_ + "/notar.gz";
  // Valid gzip around four 512-byte blocks that are no tar headers, so the failure must come from
  // the tar layer.
  Put(notar, Gzip(std::string(2048, 'z')), 0644);

  auto r = readManifestFromArchive(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gzip reader: gzip: invalid header");
  r = readManifestFromArchive(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "manifest.yaml not found in archive");
  r = readManifestFromArchive(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("parse manifest: ")) << r.error().text();
  r = readManifestFromArchive(notar);
  ASSERT_FALSE(r);
  // The exact wording is left open. What matters is that a damaged archive is not reported as a
  // sound one that merely lacks a manifest.
  EXPECT_NE(r.error().text(), "manifest.yaml not found in archive");
  r = readManifestFromArchive(out_ + "/missing.tar.gz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stat " + out_ + "/missing.tar.gz: No such file or directory");
}

TEST_F(ArchiveTest, WalkStreamsEntriesAndChecksTheWholeStream) {
  Stage();
  std::string archive = out_ + "/a.tar.gz";
  ASSERT_TRUE(packArchive(staging_, archive));

  std::vector<std::string> seen;
  std::string tokens;
  // Takes a copy of one entry's source out of the visitor, to try it after the walk has ended.
  ByteSource kept;
  auto r = WalkArchive(archive, [&](ArchiveEntry& e) -> core::Result<void> {
    // The entry name of a directory carries no slash, so the test adds one to record the type
    // along with the name.
    seen.push_back(e.name + (e.regular ? "" : "/"));
    if (e.name == "postgres/balo-oxa.sql.gz") {
      char buf[100];
      // At most 100 bytes of a dump of about 200000 are read. The walk has to skip the rest by
      // itself, or the next header would be looked for inside the dump.
      auto n = e.read(buf, sizeof buf);  // a part only: the rest is skipped
      EXPECT_TRUE(n && *n > 0);
      kept = e.read;
    }
    if (e.name == "tokens/.oxa_ctl_tokens") {
      char buf[100];
      for (auto n = e.read(buf, sizeof buf); n && *n > 0; n = e.read(buf, sizeof buf))
        tokens.append(buf, *n);
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  // One manifest, three directories, two mongo archives, two postgres dumps and the tokens file.
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen.front(), "manifest.yaml");
  EXPECT_EQ(seen[1], "mongo/");
  EXPECT_EQ(tokens, "access=a\nrefresh=r\n");
  char c;
  EXPECT_FALSE(kept(&c, 1));  // a source outlives its visit only as an error

  // The visitor's own error comes back unchanged and ends the walk.
  int visits = 0;
  r = WalkArchive(archive, [&](ArchiveEntry&) -> core::Result<void> {
    ++visits;
    return core::Fail("stop here");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stop here");
  EXPECT_EQ(visits, 1);

  // A damaged byte in the last gzip block, after the tar end marker is read:
  // only the check of the outer trailer catches it.
  std::string bytes = Get(archive);
  // The last eight bytes are the CRC-32 and then the length, so size - 6 is the third byte of the
  // checksum. The compressed data and the length stay correct.
  bytes[bytes.size() - 6] ^= 0x01;  // inside the stored CRC-32
  std::string damaged = out_ + "/damaged.tar.gz";
  Put(damaged, bytes, 0600);
  // The visitor reads nothing and accepts every entry, so the error can come only from the walk
  // itself, which must read past the end of the tar to reach the trailer.
  r = WalkArchive(damaged, [](ArchiveEntry&) -> core::Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tar walk: gzip: ")) << r.error().text();

  r = WalkArchive(out_ + "/missing", [](ArchiveEntry&) -> core::Result<void> { return {}; });
  ASSERT_FALSE(r);
  // A failed open gets the prefix "open archive: ", while a bad gzip header below is reported
  // without it.
  EXPECT_EQ(r.error().text(), "open archive: stat " + out_ + "/missing: No such file or directory");
  Put(out_ + "/plain", "plain text", 0644);
  r = WalkArchive(out_ + "/plain", [](ArchiveEntry&) -> core::Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gzip reader: gzip: invalid header");
}

TEST_F(ArchiveTest, VerifyReadsEverySelectedDumpToItsEnd) {
  backupManifest m = Stage();
  std::string good = out_ + "/good.tar.gz";
  ASSERT_TRUE(packArchive(staging_, good));
  EXPECT_TRUE(VerifyArchive(good, m, {}));

  // Truncated inside the big dump: named also when that part is not selected.
  std::string truncated = out_ + "/truncated.tar.gz";
  Put(truncated, Get(good).substr(0, fs::file_size(good) * 2 / 3), 0600);
  // Leaving postgres out does not help: the bytes of the dump must still be passed to reach what
  // follows, so both rounds give the same message.
  for (VerifyParts parts : {VerifyParts{}, VerifyParts{.postgres = false}}) {
    auto r = VerifyArchive(truncated, m, parts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "archive is truncated or damaged in entry \"postgres/balo-oxa.sql.gz\": "
              "unexpected EOF");
  }
  // Only the gzip trailer is missing: every entry is complete.
  Put(truncated, Get(good).substr(0, fs::file_size(good) - 8), 0600);
  // Only the last eight bytes were cut. The tar inside is complete with its end marker, so the
  // message can name no entry.
  auto r = VerifyArchive(truncated, m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "archive is truncated or damaged: unexpected EOF");

  // A dump whose own checksum is wrong, inside an intact outer stream.
  std::string dump = Get(staging_ + "/postgres/balo-oxa.sql.gz");
  // Flips one bit in the first byte of the dump's stored checksum. This is done before packing, so
  // the outer gzip checksum is computed over the changed byte and stays right; only unpacking the
  // dump itself can reveal the damage.
  dump[dump.size() - 8] ^= 0x40;
  Put(staging_ + "/postgres/balo-oxa.sql.gz", dump, 0666);
  std::string flipped = out_ + "/flipped.tar.gz";
  ASSERT_TRUE(packArchive(staging_, flipped));
  r = VerifyArchive(flipped, m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "archive entry \"postgres/balo-oxa.sql.gz\" is damaged: gzip: invalid checksum");
  // Parts that will not be restored are not judged.
  EXPECT_TRUE(VerifyArchive(flipped, m, {.postgres = false}));

  // A database the manifest lists but the archive lacks.
  fs::remove(staging_ + "/postgres/balo-oxa.sql.gz");
  // One file is removed from each part, so each call below can report a different gap: postgres
  // first, then mongo once postgres is left out, and nothing once both are.
  fs::remove(staging_ + "/mongo/images.archive.gz");
  std::string missing = out_ + "/missing.tar.gz";
  ASSERT_TRUE(packArchive(staging_, missing));
  r = VerifyArchive(missing, m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "manifest lists postgres database \"balo-oxa\" but the archive has no entry "
            "\"postgres/balo-oxa.sql.gz\"");
  r = VerifyArchive(missing, m, {.postgres = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "manifest lists mongo database \"images\" but the archive has no entry "
            "\"mongo/images.archive.gz\"");
  EXPECT_TRUE(VerifyArchive(missing, m, {.postgres = false, .mongo = false}));
  fs::remove_all(staging_ + "/tokens");
  // Packs to the same path again, which replaces the archive from the step before.
  ASSERT_TRUE(packArchive(staging_, missing));
  // Tokens are still selected, so with both databases left out the missing tokens file is the only
  // thing left to report.
  r = VerifyArchive(missing, m, {.postgres = false, .mongo = false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "manifest lists a tokens file but the archive has no entry \"tokens/.oxa_ctl_tokens\"");
}

TEST_F(ArchiveTest, VerifyChecksTheOuterStreamEvenWhereNoEntryIsInspected) {
  backupManifest m = Stage();
  std::string archive = out_ + "/a.tar.gz";
  ASSERT_TRUE(packArchive(staging_, archive));
  // A flipped byte in the middle lands in the big dump's bytes.
  std::string bytes = Get(archive);
  // XOR with 0xff inverts the whole byte, so it is certain to differ from the original.
  bytes[bytes.size() / 2] ^= 0xff;
  Put(archive, bytes, 0600);
  // Only the failure is checked, not its text, because a changed byte in compressed data may show
  // up in more than one way.
  EXPECT_FALSE(VerifyArchive(archive, m, {}));
  // With all three parts off no dump is unpacked, yet the outer stream is still read and checked
  // to its end. The reason after "gzip: " can vary, so only the start is compared.
  auto r = VerifyArchive(archive, m, {.postgres = false, .mongo = false, .tokens = false});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("archive is truncated or damaged: gzip: "))
      << r.error().text();
}

TEST_F(ArchiveTest, CopyFileCreatesWithTheModeOrTruncates) {
  Put(dir_ + "/src", "secret", 0644);
  // Under this umask a file created with 0644 would get 0600. Finding 0644 afterwards shows that
  // copyFile does not leave the mode to the umask. The setting is process-wide, so it is put back
  // right after the copy.
  mode_t old = ::umask(0077);
  ASSERT_TRUE(copyFile(dir_ + "/src", dir_ + "/new", 0644));
  ::umask(old);
  struct stat st {};
  ::stat((dir_ + "/new").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Get(dir_ + "/new"), "secret");

  // The old content is longer than the new one on purpose: without truncation the file would read
  // "secretonger old content".
  Put(dir_ + "/existing", "much longer old content", 0640);
  ASSERT_TRUE(copyFile(dir_ + "/src", dir_ + "/existing", 0600));
  EXPECT_EQ(Get(dir_ + "/existing"), "secret");
  ::stat((dir_ + "/existing").c_str(), &st);
  // The mode argument applies only to a file that copyFile creates; an existing one keeps its 0640
  // although 0600 was asked for.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  auto r = copyFile(dir_ + "/absent", dir_ + "/dst", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + dir_ + "/absent: No such file or directory");
  // A missing source must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(dir_ + "/dst"));
  r = copyFile(dir_ + "/src", dir_ + "/no/dir/dst", 0600);
  ASSERT_FALSE(r);
  // The message names the path that could not be opened, here the destination, since the source
  // exists.
  EXPECT_EQ(r.error().text(), "open " + dir_ + "/no/dir/dst: No such file or directory");
}

}  // namespace
}  // namespace backup
