// Archives crafted entry by entry, as no packer of ours would write them:
// verification must refuse what a restore would act on unchecked, and the
// archive is read through one descriptor that only a regular file gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "backup/format/archive.h"
#include "backup/archive/file_reader.h"
#include "backup/archive/gzip.h"
#include "backup/archive/tar_stream.h"

namespace backup {
namespace {

namespace fs = std::filesystem;

// The writer passes compressed bytes to the lambda, which collects them in out. Finish must come
// before the return: it ends the compressed data and writes the gzip trailer, and without it a
// reader would meet an unexpected end.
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

// (name, content) in order; a name ending in "/" is a directory.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Declared outside the block because the writer's sink holds a reference to it; the writer is
  // gone before the finished tar is compressed.
  std::string tar;
  {
    auto w = archive::TarWriter::Open([&](std::string_view d) -> core::Result<void> {
      tar.append(d);
      return {};
    });
    EXPECT_TRUE(w);
    for (const auto& [name, content] : entries) {
      archive::TarHeader h;
      // The trailing slash only selects the type and is cut from the stored name: "mongo/" becomes
      // a directory header "mongo" with mode 0755 and size 0, and its content is ignored.
      bool dir = name.ends_with('/');
      h.name = dir ? name.substr(0, name.size() - 1) : name;
      h.type = dir ? archive::TarHeader::Type::kDirectory : archive::TarHeader::Type::kRegular;
      h.perm = dir ? 0755 : 0644;
      // A tar header precedes its data, so the size has to be exact before WriteData is called.
      h.size = dir ? 0 : static_cast<int64_t>(content.size());
      EXPECT_TRUE((*w)->WriteHeader(h));
      if (!dir) {
        EXPECT_TRUE((*w)->WriteData(content));
      }
    }
    EXPECT_TRUE((*w)->Finish());
  }
  return Gzip(tar);
}

// Gives each test its own temporary directory and a manifest, m_, that matches the entries Crafted
// writes. A test adds entries or swaps files to break that match in one chosen way.
class ArchiveEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-archive-entries-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl has to be a writable array; dir_ keeps
    // its own copy of the result.
    dir_ = ::mkdtemp(tmpl);
    // These lists must stay in step with the entries in Crafted. Otherwise the genuine archive
    // would no longer verify, and the refusals below would have other causes.
    m_.PostgresDBs = {"balo-oxa", "balo-oxa-vod"};
    m_.MongoDBs = {"images"};
    m_.HasTokens = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of its statement, so the bytes are in the file
  // before the path is returned. An existing file of that name is overwritten.
  std::string Put(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The genuine entries, with `extra` after them.
  std::string Crafted(const std::vector<std::pair<std::string, std::string>>& extra) {
    // The manifest comes first, so a single pass knows the listed databases before it meets a
    // dump. The order and the number of entries also matter to EveryPassReadsTheFileOpenedFirst,
    // which expects eight names with the main dump at index 5.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"manifest.yaml", RenderManifest(m_)},
        {"mongo/", ""},
        {"mongo/images.archive.gz", Gzip("images")},
        {"postgres/", ""},
        {"postgres/balo-oxa-vod.sql.gz", Gzip("CREATE TABLE v ();\n")},
        {"postgres/balo-oxa.sql.gz", Gzip("CREATE TABLE m ();\n")},
        {"tokens/", ""},
        {"tokens/.oxa_ctl_tokens", "access=a\nrefresh=r\n"},
    };
    // Extras go last, so a duplicate is the second of its pair; the expected messages quote the
    // genuine name first and the crafted one after it.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return Put("a.tar.gz", Archive(entries));
  }

  std::string dir_;
  backupManifest m_;
};

// Unlisted dumps are refused only for a part that is selected, but a repeated name is refused even
// when its part is left out. Names are compared after cleaning: in
// "postgres//x/../balo-oxa-vod.sql.gz" the empty component goes and ".." cancels "x", which leaves
// the name of the genuine dump.
TEST_F(ArchiveEntries, EveryDumpEntryIsListedAndNoNameComesTwice) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> extra;
    // An empty initializer selects the postgres and mongo checks; a case switches off just the
    // part it names.
    VerifyParts parts;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"genuine", {}, {}, nullptr},
      {"dump the manifest does not list",
       {{"postgres/balo-oxa-audit.sql.gz", Gzip("DROP TABLE x;\n")}},
       {},
       "archive entry \"postgres/balo-oxa-audit.sql.gz\" is not listed in the manifest"},
      {"mongo archive the manifest does not list",
       {{"mongo/scratch.archive.gz", Gzip("x")}},
       {},
       "archive entry \"mongo/scratch.archive.gz\" is not listed in the manifest"},
      {"unlisted dump of a part left out",
       {{"mongo/scratch.archive.gz", Gzip("x")}},
       {.mongo = false},
       nullptr},
      {"second main dump under a name that cleans to the first",
       {{"postgres/./balo-oxa.sql.gz", Gzip("DROP TABLE m;\n")}},
       {},
       "archive holds two entries named \"postgres/balo-oxa.sql.gz\": "
       "\"postgres/balo-oxa.sql.gz\" and \"postgres/./balo-oxa.sql.gz\""},
      {"repeated separators and ..",
       {{"postgres//x/../balo-oxa-vod.sql.gz", Gzip("x")}},
       {.postgres = false},
       "archive holds two entries named \"postgres/balo-oxa-vod.sql.gz\": "
       "\"postgres/balo-oxa-vod.sql.gz\" and \"postgres//x/../balo-oxa-vod.sql.gz\""},
      {"second token file",
       {{"./tokens/.oxa_ctl_tokens", "access=b\nrefresh=b\n"}},
       {},
       "archive holds two entries named \"tokens/.oxa_ctl_tokens\": \"tokens/.oxa_ctl_tokens\" "
       "and \"./tokens/.oxa_ctl_tokens\""},
      {"second manifest",
       {{"./manifest.yaml", "postgres_dbs: []\n"}},
       {},
       "archive holds two entries named \"manifest.yaml\": \"manifest.yaml\" and "
       "\"./manifest.yaml\""},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same a.tar.gz, so the archive of one case does not reach the next.
    std::string path = Crafted(c.extra);
    auto r = VerifyArchive(path, m_, c.parts);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      // This has to be an ASSERT: the next line reads the error, which exists only when
      // verification failed.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
}

// The manifest, the check and the restore read one descriptor: replacing the
// file at the path after it was opened changes nothing they see.
TEST_F(ArchiveEntries, EveryPassReadsTheFileOpenedFirst) {
  std::string path = Crafted({});
  auto archive = archive::FileReader::OpenRegular(path);
  ASSERT_TRUE(archive) << archive.error().text();
  // Built in the same directory, so the rename below replaces the path in one step within one file
  // system. The file opened earlier lives on through its descriptor.
  std::string swapped = Put("swapped.tar.gz", Archive({{"manifest.yaml", "postgres_dbs: [evil]\n"},
                                                       {"postgres/evil.sql.gz", Gzip("x")}}));
  fs::rename(swapped, path);

  // The three passes share one reader and the test does not rewind it between them, so each
  // function has to begin at the start of the file by itself.
  auto manifest = readManifestFromArchive(*archive);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->PostgresDBs, m_.PostgresDBs);
  ASSERT_TRUE(VerifyArchive(*archive, *manifest, {}));
  std::vector<std::string> names;
  ASSERT_TRUE(WalkArchive(*archive, [&](ArchiveEntry& e) -> core::Result<void> {
    names.push_back(e.name);
    return {};
  }));
  // Eight is the count of the genuine entries; the archive now at the path holds two.
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(names.at(5), "postgres/balo-oxa.sql.gz");
}

// A FIFO would block the open (no writer) or the reads; a device would never
// end. Both are refused at once, on every entry point.
TEST_F(ArchiveEntries, OnlyRegularFilesAreRead) {
  std::string fifo = dir_ + "/fifo";
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {fifo, fifo + " is a FIFO, not a regular file"},
      {"/dev/zero", "/dev/zero is a character device, not a regular file"},
      {dir_, dir_ + " is a directory, not a regular file"},
      {dir_ + "/none", "stat " + dir_ + "/none: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto check = archive::CheckRegularFile(c.path);
    ASSERT_FALSE(check) << c.path;
    EXPECT_EQ(check.error().text(), c.error);
    auto m = readManifestFromArchive(c.path);
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error().text(), c.error);
    // VerifyArchive puts "open archive: " before the reason, while readManifestFromArchive passes
    // on the text of CheckRegularFile unchanged.
    auto v = VerifyArchive(c.path, m_, {});
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().text(), "open archive: " + c.error);
  }
}

// A restore reads the manifest and verifies in one pass: the plan is made
// from the manifest the moment the pass meets it, and decides what the rest
// of the pass checks.
TEST_F(ArchiveEntries, OnePassReadsTheManifestThenVerifiesWhatThePlanSelects) {
  // The one extra entry is unlisted, so this archive passes when the plan leaves mongo out and
  // fails when the plan selects everything.
  std::string path = Crafted({{"mongo/scratch.archive.gz", Gzip("x")}});
  auto archive = archive::FileReader::OpenRegular(path);
  ASSERT_TRUE(archive);
  // Counts the callback's runs: the plan must be asked for once, not once per entry.
  int plans = 0;
  auto without_mongo = CheckArchive(*archive, [&](const backupManifest& m) {
    ++plans;
    EXPECT_EQ(m.PostgresDBs, m_.PostgresDBs);
    return core::Result<VerifyParts>(VerifyParts{.mongo = false});
  });
  ASSERT_TRUE(without_mongo) << without_mongo.error().error.text();
  EXPECT_EQ(plans, 1);
  // The returned manifest is complete: it still lists the mongo databases that the plan excluded
  // from the checks.
  EXPECT_EQ(without_mongo->MongoDBs, m_.MongoDBs);

  // A restore's loads judge the dumps they read; the pass leaves their content
  // to them, not their names.
  std::string dump = Gzip("CREATE TABLE m ();\n");
  // A gzip stream ends in eight bytes, the CRC-32 and then the length. Changing the byte at size -
  // 8 spoils only the checksum; the compressed data still unpacks in full.
  dump[dump.size() - 8] ^= 1;
  auto flipped = archive::FileReader::OpenRegular(
      Put("flipped.tar.gz", Archive({{"manifest.yaml", "postgres_dbs: [balo-oxa]\n"},
                                     {"postgres/balo-oxa.sql.gz", dump}})));
  ASSERT_TRUE(flipped);
  EXPECT_TRUE(CheckArchive(*flipped, [](const backupManifest&) {
    return core::Result<VerifyParts>(VerifyParts{.postgres_read_by_loads = true});
  }));
  // The same bytes are refused once the plan no longer leaves the postgres content to the loads,
  // which shows that the acceptance above came from that flag.
  EXPECT_FALSE(CheckArchive(
      *flipped, [](const backupManifest&) { return core::Result<VerifyParts>(VerifyParts{}); }));

  auto everything = CheckArchive(
      *archive, [](const backupManifest&) { return core::Result<VerifyParts>(VerifyParts{}); });
  ASSERT_FALSE(everything);
  // The manifest was read and the plan agreed, so the refusal belongs to the verifying stage.
  EXPECT_EQ(everything.error().stage, CheckStage::kVerify);
  EXPECT_EQ(everything.error().error.text(),
            "archive entry \"mongo/scratch.archive.gz\" is not listed in the manifest");
}

TEST_F(ArchiveEntries, OnePassSaysWhereItStopped) {
  auto all = [](const backupManifest&) { return core::Result<VerifyParts>(VerifyParts{}); };
  std::string damaged_dump = Gzip("CREATE TABLE m ();\n");
  damaged_dump[damaged_dump.size() - 8] ^= 1;
  // The error is a prefix, since the text after "parse manifest: " is the YAML parser's own.
  struct Case {
    const char* what;
    std::string bytes;
    CheckStage stage;
    std::string error;
  } cases[] = {
      {"not gzip", "plain text", CheckStage::kManifest, "gzip reader: gzip: invalid header"},
      {"no manifest", Archive({{"postgres/balo-oxa.sql.gz", Gzip("x")}}), CheckStage::kManifest,
       "manifest.yaml not found in archive"},
      {"manifest that is not YAML", Archive({{"manifest.yaml", "{"}}), CheckStage::kManifest,
       "parse manifest: "},
      {"damaged dump after the manifest",
       Archive({{"manifest.yaml", "postgres_dbs: [balo-oxa]\n"},
                {"postgres/balo-oxa.sql.gz", damaged_dump}}),
       CheckStage::kVerify,
       "archive entry \"postgres/balo-oxa.sql.gz\" is damaged: gzip: invalid checksum"},
      // Entries before the manifest are all checked (the plan is not known
      // yet), and against the manifest once it comes.
      {"damaged dump before the manifest",
       Archive({{"mongo/images.archive.gz", damaged_dump}, {"manifest.yaml", "mongo_dbs: []\n"}}),
       CheckStage::kManifest,
       "archive entry \"mongo/images.archive.gz\" is damaged: gzip: invalid checksum"},
      {"unlisted dump before the manifest",
       Archive({{"postgres/x.sql.gz", Gzip("x")}, {"manifest.yaml", "postgres_dbs: []\n"}}),
       CheckStage::kVerify, "archive entry \"postgres/x.sql.gz\" is not listed in the manifest"},
  };
  for (const auto& c : cases) {
    auto archive = archive::FileReader::OpenRegular(Put("c.tar.gz", c.bytes));
    ASSERT_TRUE(archive);
    auto r = CheckArchive(*archive, all);
    ASSERT_FALSE(r) << c.what;
    // The stage shows how far the pass had come. A damaged dump ahead of the manifest fails at
    // once, as kManifest; an unlisted one can be judged only when the manifest arrives, so it is
    // reported as kVerify.
    EXPECT_EQ(r.error().stage, c.stage) << c.what;
    EXPECT_TRUE(r.error().error.text().starts_with(c.error))
        << c.what << ": " << r.error().error.text();
  }

  // The plan's own refusal ends the pass with its words.
  auto archive = archive::FileReader::OpenRegular(Crafted({}));
  ASSERT_TRUE(archive);
  auto refused = CheckArchive(*archive, [](const backupManifest&) -> core::Result<VerifyParts> {
    return core::Fail("nothing to restore");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, CheckStage::kPlan);
  EXPECT_EQ(refused.error().error.text(), "nothing to restore");
  // So does a stop from outside.
  std::atomic<bool> stop{true};
  // The flag is already set before the call. The archive is whole and the plan accepts it, so only
  // the flag can end this pass.
  auto stopped = CheckArchive(*archive, all, &stop);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().error.text().ends_with("stopped")) << stopped.error().error.text();
}

// A clone reads the same open file with a position of its own: the check and
// the loads run side by side over one descriptor's file.
TEST_F(ArchiveEntries, ClonesReadTheSameFileIndependently) {
  std::string path = Put("f", "0123456789");
  auto first = archive::FileReader::OpenRegular(path);
  ASSERT_TRUE(first);
  // The clone is taken before the path is replaced, so both readers must go on seeing the digits
  // and not the letters.
  auto second = first->Clone();
  ASSERT_TRUE(second);
  Put("other", "abcdefghij");
  fs::rename(dir_ + "/other", path);
  char buf[4];
  // value_or(0) turns a failed read into a length of 0, which fails the assertion instead of
  // touching a missing value.
  ASSERT_EQ(first->Read(buf, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // The first reader stands at 4 by now. If the two shared a file offset, as descriptors made by
  // dup do, this would give "456".
  ASSERT_EQ(second->Read(buf, 3).value_or(0), 3u);
  EXPECT_EQ(std::string(buf, 3), "012");
  ASSERT_EQ(first->Read(buf, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "4567");
  // Rewind takes the second reader from 3 back to 0; without it the next four bytes would be
  // "3456".
  ASSERT_TRUE(second->Rewind());
  ASSERT_EQ(second->Read(buf, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
}

}  // namespace
}  // namespace backup
