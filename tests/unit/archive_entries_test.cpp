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

#include "backup/archive.h"
#include "backup/archive/file_reader.h"
#include "backup/archive/gzip.h"
#include "backup/archive/tar_stream.h"

namespace backup {
namespace {

namespace fs = std::filesystem;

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
  std::string tar;
  {
    auto w = archive::TarWriter::Open([&](std::string_view d) -> core::Result<void> {
      tar.append(d);
      return {};
    });
    EXPECT_TRUE(w);
    for (const auto& [name, content] : entries) {
      archive::TarHeader h;
      bool dir = name.ends_with('/');
      h.name = dir ? name.substr(0, name.size() - 1) : name;
      h.type = dir ? archive::TarHeader::Type::kDirectory : archive::TarHeader::Type::kRegular;
      h.perm = dir ? 0755 : 0644;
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

class ArchiveEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-archive-entries-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    m_.PostgresDBs = {"balo-oxa", "balo-oxa-vod"};
    m_.MongoDBs = {"images"};
    m_.HasTokens = true;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Put(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The genuine entries, with `extra` after them.
  std::string Crafted(const std::vector<std::pair<std::string, std::string>>& extra) {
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
    entries.insert(entries.end(), extra.begin(), extra.end());
    return Put("a.tar.gz", Archive(entries));
  }

  std::string dir_;
  backupManifest m_;
};

TEST_F(ArchiveEntries, EveryDumpEntryIsListedAndNoNameComesTwice) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> extra;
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
    std::string path = Crafted(c.extra);
    auto r = VerifyArchive(path, m_, c.parts);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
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
  std::string swapped = Put("swapped.tar.gz", Archive({{"manifest.yaml", "postgres_dbs: [evil]\n"},
                                                       {"postgres/evil.sql.gz", Gzip("x")}}));
  fs::rename(swapped, path);

  auto manifest = readManifestFromArchive(*archive);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->PostgresDBs, m_.PostgresDBs);
  ASSERT_TRUE(VerifyArchive(*archive, *manifest, {}));
  std::vector<std::string> names;
  ASSERT_TRUE(WalkArchive(*archive, [&](ArchiveEntry& e) -> core::Result<void> {
    names.push_back(e.name);
    return {};
  }));
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(names.at(5), "postgres/balo-oxa.sql.gz");
}

// A FIFO would block the open (no writer) or the reads; a device would never
// end. Both are refused at once, on every entry point.
TEST_F(ArchiveEntries, OnlyRegularFilesAreRead) {
  std::string fifo = dir_ + "/fifo";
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
    auto v = VerifyArchive(c.path, m_, {});
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error().text(), "open archive: " + c.error);
  }
}

}  // namespace
}  // namespace backup
