/*
 * Checks two text edits of service configuration files: uncommenting the loopback address setting
 * for RabbitMQ, and putting a cache size under storage.wiredTiger.engineConfig in mongod.conf.
 * Both take the whole file as a string and return the new text, so the cases compare complete
 * files, with comments and blank lines included. The MongoDB edit also returns a kind; where that
 * is not kChanged, the cases expect the input back untouched. Results that should be readable YAML
 * are parsed again, to show that the size landed under the right keys.
 */
#include "setup/common_config_edit.h"

#include <gtest/gtest.h>

#include <string>

#include "core/yaml_reader.h"

namespace setup {
namespace {

// The number sign must be the first character of its line. Blanks after it and around the equals
// sign are dropped, while whatever follows the address is kept, such as a trailing comment.
TEST(RabbitLoopback, EnablesOnlyTheCommentedLoopbackLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"# address family.\n#NODE_IP_ADDRESS=127.0.0.1\n\n#NODE_PORT=5672\n",
       "# address family.\nNODE_IP_ADDRESS=127.0.0.1\n\n#NODE_PORT=5672\n"},
      {"#  NODE_IP_ADDRESS = 127.0.0.1   # loopback only\n",
       "NODE_IP_ADDRESS=127.0.0.1   # loopback only\n"},
      {"#NODE_IP_ADDRESS=127.0.0.1", "NODE_IP_ADDRESS=127.0.0.1"},
      // Left alone: no such line, another address, not at the line start, and a
      // number sign whose line ends before the setting.
      {"#NODE_PORT=5672\n", "#NODE_PORT=5672\n"},
      {"#NODE_IP_ADDRESS=0.0.0.0\n", "#NODE_IP_ADDRESS=0.0.0.0\n"},
      {"  #NODE_IP_ADDRESS=127.0.0.1\n", "  #NODE_IP_ADDRESS=127.0.0.1\n"},
      {"# interface or#\nNODE_IP_ADDRESS=127.0.0.1\n",
       "# interface or#\nNODE_IP_ADDRESS=127.0.0.1\n"},
      {"#\n NODE_IP_ADDRESS=127.0.0.1\n", "#\n NODE_IP_ADDRESS=127.0.0.1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnableRabbitLoopback(c.in), c.want) << c.in;
}

// MongoDB's stock /etc/mongod.conf, as its Debian package ships it.
constexpr std::string_view kStockMongod =
    "# mongod.conf\n"
    "\n"
    "# for documentation of all options, see:\n"
    "#   http://docs.mongodb.org/manual/reference/configuration-options/\n"
    "\n"
    "# Where and how to store data.\n"
    "storage:\n"
    "  dbPath: /var/lib/mongodb\n"
    "#  engine:\n"
    "#  wiredTiger:\n"
    "\n"
    "# where to write logging data.\n"
    "systemLog:\n"
    "  destination: file\n"
    "  logAppend: true\n"
    "  path: /var/log/mongodb/mongod.log\n"
    "\n"
    "# network interfaces\n"
    "net:\n"
    "  port: 27017\n"
    "  bindIp: 127.0.0.1\n"
    "\n"
    "#security:\n";

// The block ends in a newline and replaces only the marker's text, not the newline after it. That
// leftover newline is why two blank lines follow the block here, where the stock file has one.
TEST(MongoCache, StockFileGetsBlockInPlaceOfTheWiredTigerComment) {
  auto r = AddMongoCacheBlock(kStockMongod);
  // Later checks make sense only for a changed file, so another kind ends the test here.
  ASSERT_EQ(r.kind, MongoEdit::kChanged);
  EXPECT_EQ(r.text,
            "# mongod.conf\n"
            "\n"
            "# for documentation of all options, see:\n"
            "#   http://docs.mongodb.org/manual/reference/configuration-options/\n"
            "\n"
            "# Where and how to store data.\n"
            "storage:\n"
            "  dbPath: /var/lib/mongodb\n"
            "#  engine:\n"
            "  wiredTiger:\n"
            "    engineConfig:\n"
            "      cacheSizeGB: 2\n"
            "\n"
            "\n"
            "# where to write logging data.\n"
            "systemLog:\n"
            "  destination: file\n"
            "  logAppend: true\n"
            "  path: /var/log/mongodb/mongod.log\n"
            "\n"
            "# network interfaces\n"
            "net:\n"
            "  port: 27017\n"
            "  bindIp: 127.0.0.1\n"
            "\n"
            "#security:\n");
  // Running the edit on its own result must change nothing, so that a repeated setup doesn't add a
  // second block.
  auto second = AddMongoCacheBlock(r.text);
  EXPECT_EQ(second.kind, MongoEdit::kAlreadyConfigured);
  EXPECT_EQ(second.text, r.text);
}

TEST(MongoCache, InsertsWhereTheSectionCanTakeIt) {
  // This constant is the two-space form of the block. Cases with another indentation, other line
  // endings or keys already present spell out their expected lines instead.
  const std::string block(kMongoCacheBlock);
  struct Case {
    const char* name;
    // The place depends on what the storage section holds. An existing engineConfig takes just the
    // size line, an existing wiredTiger takes engineConfig with the size, and either goes before a
    // commented marker, since a second key of the same name would be a duplicate. Without these
    // keys a marker inside the section is replaced; without a marker the block follows the
    // section's last indented line. Depth is a multiple of the children's indentation: with three
    // spaces the new lines start at 3, 6 and 9.
    std::string in, want;
  } cases[] = {
      {"older stock file with a journal block",
       "storage:\n  dbPath: /var/lib/mongodb\n  journal:\n    enabled: true\n#  engine:\n"
       "#  wiredTiger:\n\nnet:\n  port: 27017\n",
       "storage:\n  dbPath: /var/lib/mongodb\n  journal:\n    enabled: true\n#  engine:\n" + block +
           "\n\nnet:\n  port: 27017\n"},
      {"no marker: after the last indented line",
       "storage:\n  dbPath: /d\n  journal:\n    enabled: true\n# logs\nsystemLog:\n  path: /l\n",
       "storage:\n  dbPath: /d\n  journal:\n    enabled: true\n" + block +
           "# logs\nsystemLog:\n  path: /l\n"},
      {"marker in another section is not used",
       "storage:\n  dbPath: /d\nnet:\n  port: 1\n#  wiredTiger:\n",
       "storage:\n  dbPath: /d\n" + block + "net:\n  port: 1\n#  wiredTiger:\n"},
      {"marker not at the line start is not used", "storage:\n  dbPath: /d  #  wiredTiger:\n",
       "storage:\n  dbPath: /d  #  wiredTiger:\n" + block},
      {"marker with a comment after it", "storage:\n  dbPath: /d\n#  wiredTiger: # tune\n",
       "storage:\n  dbPath: /d\n" + block + " # tune\n"},
      {"storage without children", "storage:\nnet:\n  port: 1\n",
       "storage:\n" + block + "net:\n  port: 1\n"},
      {"last line without a newline", "net:\n  port: 1\nstorage:\n  dbPath: /d",
       "net:\n  port: 1\nstorage:\n  dbPath: /d\n" + block},
      {"existing wiredTiger key: nested, not duplicated",
       "storage:\n  dbPath: /d\n#  wiredTiger:\n  wiredTiger:\n    collectionConfig:\n"
       "      blockCompressor: zstd\n",
       "storage:\n  dbPath: /d\n#  wiredTiger:\n  wiredTiger:\n    engineConfig:\n"
       "      cacheSizeGB: 2\n    collectionConfig:\n      blockCompressor: zstd\n"},
      {"existing engineConfig key: the size joins it",
       "storage:\n  wiredTiger:\n    engineConfig:\n      journalCompressor: zstd\n",
       "storage:\n  wiredTiger:\n    engineConfig:\n      cacheSizeGB: 2\n"
       "      journalCompressor: zstd\n"},
      {"CRLF file", "storage:\r\n  dbPath: /d\r\n",
       "storage:\r\n  dbPath: /d\r\n  wiredTiger:\r\n    engineConfig:\r\n      cacheSizeGB: "
       "2\r\n"},
      // The block takes the unit the section's children use, at every level.
      {"four-space section",
       "storage:\n    dbPath: /var/lib/mongodb\n    journal:\n        enabled: true\nnet:\n",
       "storage:\n    dbPath: /var/lib/mongodb\n    journal:\n        enabled: true\n"
       "    wiredTiger:\n        engineConfig:\n            cacheSizeGB: 2\nnet:\n"},
      {"four-space marker",
       "storage:\n    dbPath: /d\n#    engine:\n#    wiredTiger:\n\nnet:\n    port: 1\n",
       "storage:\n    dbPath: /d\n#    engine:\n    wiredTiger:\n        engineConfig:\n"
       "            cacheSizeGB: 2\n\n\nnet:\n    port: 1\n"},
      {"three-space section", "storage:\n   dbPath: /d\n",
       "storage:\n   dbPath: /d\n   wiredTiger:\n      engineConfig:\n         cacheSizeGB: 2\n"},
      {"four-space wiredTiger without children", "storage:\n    wiredTiger:\n    dbPath: /d\n",
       "storage:\n    wiredTiger:\n        engineConfig:\n            cacheSizeGB: 2\n"
       "    dbPath: /d\n"},
      {"four-space engineConfig without children",
       "storage:\n    wiredTiger:\n        engineConfig:\n    dbPath: /d\n",
       "storage:\n    wiredTiger:\n        engineConfig:\n            cacheSizeGB: 2\n"
       "    dbPath: /d\n"},
      // The mark stays in front; the first line is still the section.
      {"byte-order mark", "\xEF\xBB\xBFstorage:\n  dbPath: /d\n",
       "\xEF\xBB\xBFstorage:\n  dbPath: /d\n" + block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AddMongoCacheBlock(c.in);
    ASSERT_EQ(r.kind, MongoEdit::kChanged);
    EXPECT_EQ(r.text, c.want);
    // Equal text alone would also accept an expected string that is itself bad YAML. Parsing
    // proves that the file loads and that the size is reached through the nested keys, not left
    // beside them.
    auto yaml = core::LoadYaml(r.text, core::kConfigYaml);
    // The result is dereferenced below, so a failed load has to end the test here and show the
    // parser's message.
    ASSERT_TRUE(yaml) << yaml.error().text();
    EXPECT_EQ((*yaml)["storage"]["wiredTiger"]["engineConfig"]["cacheSizeGB"].Scalar(), "2");
  }
}

TEST(MongoCache, TabIndentedSectionGetsTabs) {
  // Tabs are not YAML indentation, so there is nothing to check the result
  // against; the block still follows the file's own style.
  auto r = AddMongoCacheBlock("storage:\n\tdbPath: /d\n#\twiredTiger:\n");
  ASSERT_EQ(r.kind, MongoEdit::kChanged);
  // Each level gets one more tab: one, two, then three. The kind is still kChanged although the
  // text doesn't parse, because the refusal tested next concerns a file that was readable before
  // the edit.
  EXPECT_EQ(r.text,
            "storage:\n\tdbPath: /d\n\twiredTiger:\n\t\tengineConfig:\n\t\t\tcacheSizeGB: 2\n\n");
}

TEST(MongoCache, ReadableFileIsNotMadeUnreadable) {
  // The marker sits inside a flow mapping: a block there cannot parse.
  const std::string in =
      "storage:\n  dbPath: /d\n  journal: {\n    enabled: true\n#  wiredTiger:\n  }\n";
  // The input has to load by itself; otherwise the refusal below couldn't be put down to the edit.
  ASSERT_TRUE(core::LoadYaml(in, core::kConfigYaml));
  auto r = AddMongoCacheBlock(in);
  EXPECT_EQ(r.kind, MongoEdit::kWouldBreakYaml);
  // The caller gets the original back, not the broken attempt, so writing the returned text does
  // no harm to the file.
  EXPECT_EQ(r.text, in);
  EXPECT_EQ(r.problem,
            "line 5, column 13: did not find expected ',' or '}' (while parsing a flow mapping "
            "that starts at line 3, column 12)");
}

// A cacheSizeGB that is commented out counts as configured too. The storage key counts only at the
// start of a line: behind a number sign or nested under net it isn't the section, and the edit
// doesn't create one.
TEST(MongoCache, LeavesTextAloneWhenConfiguredOrWithoutStorage) {
  struct Case {
    std::string in;
    MongoEdit kind;
  } cases[] = {
      {"storage:\n  dbPath: /d\n#      cacheSizeGB: 1\n", MongoEdit::kAlreadyConfigured},
      {"net:\n  port: 27017\n", MongoEdit::kNoStorage},
      {"#storage:\n#  dbPath: /d\nnet:\n  port: 1\n", MongoEdit::kNoStorage},
      {"net:\n  storage:\n    x: 1\n", MongoEdit::kNoStorage},
      {"", MongoEdit::kNoStorage},
  };
  for (const auto& c : cases) {
    auto r = AddMongoCacheBlock(c.in);
    EXPECT_EQ(r.kind, c.kind) << c.in;
    EXPECT_EQ(r.text, c.in);
  }
}

}  // namespace
}  // namespace setup
