/*
 * Checks the edits that turn an Elasticsearch node's configuration into that of a single node
 * serving this host or, on request, other hosts. The text functions applyEsYmlConfig, setEsYmlKey
 * and applyJvmHeap are compared on whole strings, and the first and last are also run on their own
 * output, which must not change again. The NodeFiles tests then go through the functions that
 * touch the disk or run the user tool. Those find their targets through NodePaths(), which each
 * such test points at its own files and restores on its last line.
 */
#include "search/es_node_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "core/text.h"
#include "search/es_node_files.h"
#include "test_support.h"

namespace search {
namespace {

template <typename T>
std::string CaseName(const testing::TestParamInfo<T>& info) {
  // googletest builds the test's name from this, so names must be unique within a suite and hold
  // only letters, digits and underscores.
  return info.param.name;
}

// Must match the line the code writes above appended settings character for character, since the
// expected texts are built from it.
constexpr const char* kMarker = "# --- managed by oxa_ctl setup-search ---";

// The file as the 8.x Debian package leaves it after its security
// auto-configuration ran on installation.
constexpr std::string_view kStockYml =
    R"(# ======================== Elasticsearch Configuration =========================
#
# NOTE: Elasticsearch comes with reasonable defaults for most settings.
#       Before you set out to tweak and tune the configuration, make sure you
#       understand what are you trying to accomplish and the consequences.
#
# ---------------------------------- Cluster -----------------------------------
#
# Use a descriptive name for your cluster:
#
#cluster.name: my-application
#
# ------------------------------------ Node ------------------------------------
#
#node.name: node-1
#
# ----------------------------------- Paths ------------------------------------
#
path.data: /var/lib/elasticsearch
#
path.logs: /var/log/elasticsearch
#
# ---------------------------------- Network -----------------------------------
#
# By default Elasticsearch is only accessible on localhost. Set a different
# address here to expose this node on the network:
#
#network.host: 192.168.0.1
#
# By default Elasticsearch listens for HTTP traffic on the first free port it
# finds starting at 9200. Set a specific HTTP port here:
#
#http.port: 9200
#
# --------------------------------- Discovery ----------------------------------
#
#discovery.seed_hosts: ["host1", "host2"]
#
#cluster.initial_master_nodes: ["node-1", "node-2"]
#
# ---------------------------------- Various -----------------------------------
#
#action.destructive_requires_name: false

#----------------------- BEGIN SECURITY AUTO CONFIGURATION -----------------------
#
# The following settings, TLS certificates, and keys have been automatically
# generated to configure Elasticsearch security features on 02-12-2026 09:14:51
#
# --------------------------------------------------------------------------------

# Enable security features
xpack.security.enabled: true

xpack.security.enrollment.enabled: true

# Enable encryption for HTTP API client connections, such as Kibana, Logstash, and Agents
xpack.security.http.ssl:
  enabled: true
  keystore.path: certs/http.p12

# Enable encryption and mutual authentication between cluster nodes
xpack.security.transport.ssl:
  enabled: true
  verification_mode: certificate
  keystore.path: certs/transport.p12
  truststore.path: certs/transport.p12
# Create a new cluster with the current node only
# Additional nodes can still join the cluster later
cluster.initial_master_nodes: ["debian-es"]

# Allow HTTP API connections from anywhere
# Connections are encrypted and require user authentication
http.host: 0.0.0.0

# Allow other nodes to join the cluster from anywhere
# Connections are encrypted and mutually authenticated
#transport.host: 0.0.0.0

#----------------------- END SECURITY AUTO CONFIGURATION -------------------------
)";

// Applies the edits in order, each to the result of the one before. A search text must occur
// exactly once at that moment; otherwise the expected text would be changed in the wrong place or
// not at all. That is why some of them start with a line break, which pins them to a line's start.
std::string Edited(std::string text,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
  for (auto [from, to] : edits) {
    // EXPECT rather than ASSERT, because googletest's fatal assertions work only in functions
    // returning void.
    EXPECT_EQ(test_support::Count(text, from), 1u) << from;
    text = core::ReplaceAll(std::move(text), from, to);
  }
  return text;
}

TEST(ApplyEsYmlConfig, StockFileLocal) {
  // Settings that already have a line, active or commented, are changed where they stand. The
  // initial_master_nodes line has to be commented out because Elasticsearch refuses to start with
  // it when discovery.type is single-node.
  std::string want = Edited(
      std::string(kStockYml),
      {{"#http.port: 9200", "http.port: 9200"},
       {"xpack.security.http.ssl:\n  enabled: true", "xpack.security.http.ssl:\n  enabled: false"},
       {"xpack.security.transport.ssl:\n  enabled: true",
        "xpack.security.transport.ssl:\n  enabled: false"},
       {"\ncluster.initial_master_nodes: [\"debian-es\"]",
        "\n#cluster.initial_master_nodes: [\"debian-es\"]"},
       // Plain HTTP with the superuser's password stays on this host.
       {"\nhttp.host: 0.0.0.0\n", "\nhttp.host: 127.0.0.1\n"},
       // The cluster of one needs no transport peer: loopback only.
       {"\n#transport.host: 0.0.0.0\n", "\ntransport.host: 127.0.0.1\n"}});
  // Just these two settings have no line of their own in the stock file, so they alone are
  // appended, after a blank line and the marker.
  want += std::string("\n") + kMarker +
          "\nindices.memory.index_buffer_size: 30%\ndiscovery.type: single-node\n";
  std::string got = applyEsYmlConfig(kStockYml, false);
  EXPECT_EQ(got, want);
  // Keys kept in the sections, not added again.
  EXPECT_EQ(test_support::Count(got, "xpack.security.http.ssl"), 1u);
  // The one occurrence is the stock file's commented line: a local setup does not activate
  // network.host.
  EXPECT_EQ(test_support::Count(got, "network.host"), 1u);
  EXPECT_EQ(applyEsYmlConfig(got, false), got);
}

TEST(ApplyEsYmlConfig, StockFileRemoteActivatesCommentedNetworkHost) {
  std::string got = applyEsYmlConfig(kStockYml, true);
  EXPECT_TRUE(
      core::Contains(got, "\nnetwork.host: 0.0.0.0\n#\n# By default Elasticsearch listens"));
  EXPECT_TRUE(core::Contains(got, "\nhttp.host: 0.0.0.0\n"));
  // Open to other hosts for HTTP, never for the transport port.
  EXPECT_TRUE(core::Contains(got, "\ntransport.host: 127.0.0.1\n"));
  // The appended block is the same as in the local case, since network.host found its commented
  // line and needs no new one.
  EXPECT_TRUE(
      got.ends_with(std::string(kMarker) +
                    "\nindices.memory.index_buffer_size: 30%\ndiscovery.type: single-node\n"));
  EXPECT_EQ(applyEsYmlConfig(got, true), got);
  // Reconfiguring for this host alone takes HTTP back to loopback, in place.
  EXPECT_EQ(applyEsYmlConfig(got, false),
            core::ReplaceAll(got, "\nhttp.host: 0.0.0.0\n", "\nhttp.host: 127.0.0.1\n"));
}

// One complete file before and after the edit. The input is a whole text, so lines that must stay
// untouched are checked as well.
struct YmlCase {
  const char* name;
  std::string input;
  bool remote;
  std::string want;
};
// googletest finds this by its name and argument type and shows the case name in its messages,
// instead of a dump of the struct's bytes.
void PrintTo(const YmlCase& c, std::ostream* os) {
  *os << c.name;
}

// The order matters: missing settings are appended in this sequence, and the empty-file cases
// compare the whole result. In the remote case network.host and then http.host follow. This string
// must also stay above kAllSet, which is built from it during initialization.
const std::string kRecommendedSet =
    "indices.memory.index_buffer_size: 30%\nhttp.port: 9200\ndiscovery.type: single-node\n"
    "xpack.security.enabled: true\nxpack.security.enrollment.enabled: true\n"
    "xpack.security.http.ssl.enabled: false\nxpack.security.transport.ssl.enabled: false\n"
    "transport.host: 127.0.0.1\n";
// A node serving this host alone.
const std::string kAllSet = kRecommendedSet + "http.host: 127.0.0.1\n";

// The fully configured text without the line of one setting.
std::string AllSetWithout(std::string_view key, std::string_view key2 = "-") {
  // The colon is part of the compared prefix, so a longer key that merely begins with the given
  // one stays. The default second key gives the prefix "-:", which no line starts with, so nothing
  // more is dropped.
  std::string out;
  for (const auto& line : core::Lines(kAllSet))
    if (!line.starts_with(std::string(key) + ":") && !line.starts_with(std::string(key2) + ":"))
      out += line + "\n";
  // Guards against a mistyped key, which would leave the full set in place and make the case test
  // nothing.
  EXPECT_NE(out, kAllSet) << key;
  return out;
}

class ApplyEsYml : public testing::TestWithParam<YmlCase> {};

TEST_P(ApplyEsYml, ProducesExpectedText) {
  const YmlCase& c = GetParam();
  // In a nested section only the value of its own indented enabled line changes: "  enabled:
  // true # on" becomes "  enabled: false # on", with indentation and trailing comment kept. A
  // section without such a line gets the flat key appended at the end instead.
  std::string got = applyEsYmlConfig(c.input, c.remote);
  EXPECT_EQ(got, c.want);
  // Feeding the result back shows that a second run adds no marker, repeats no setting and does
  // not comment out the master nodes line twice.
  EXPECT_EQ(applyEsYmlConfig(got, c.remote), got) << "not idempotent";
}

// The cases fix an order of preference for each setting. If active lines exist, all of them get
// the new value, even with a space before the colon. Otherwise the first commented line is
// activated: "# http.port: 1" becomes "http.port: 9200" while "#http.port: 2" below it stays.
// Failing both, the setting goes to the end, below a marker that is added only if the file has
// none. Indented keys do not count as the top-level setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyEsYml,
    testing::Values(
        YmlCase{"EmptyFile", "", false, "\n" + std::string(kMarker) + "\n" + kAllSet},
        YmlCase{"AlreadyConfigured", kAllSet, false, kAllSet},
        YmlCase{"MasterNodesCommentedEvenWhenAllElseIsSet",
                kAllSet + "cluster.initial_master_nodes: [\"a\"]\n", false,
                kAllSet + "#cluster.initial_master_nodes: [\"a\"]\n"},
        YmlCase{
            "OldValuesReplacedWhereTheyStand",
            "http.port: 9201\nfoo: 1\ndiscovery.type : multi-node\n" + AllSetWithout("http.port"),
            false,
            "http.port: 9200\nfoo: 1\ndiscovery.type: single-node\n" + AllSetWithout("http.port")},
        YmlCase{"EveryActiveLineReplaced", kAllSet + "http.port: 1\n", false,
                kAllSet + "http.port: 9200\n"},
        YmlCase{"OnlyFirstCommentedLineActivated",
                "# http.port: 1\n#http.port: 2\n" + AllSetWithout("http.port"), false,
                "http.port: 9200\n#http.port: 2\n" + AllSetWithout("http.port")},
        // The dots are literal: a look-alike key is not touched.
        YmlCase{
            "DotsAreNotWildcards", "http_port: 1\n" + AllSetWithout("http.port"), false,
            "http_port: 1\n" + AllSetWithout("http.port") + "\n" + kMarker + "\nhttp.port: 9200\n"},
        YmlCase{"IndentedKeyIsNotTheSetting",
                "other:\n  http.port: 1\n" + AllSetWithout("http.port"), false,
                "other:\n  http.port: 1\n" + AllSetWithout("http.port") + "\n" + kMarker +
                    "\nhttp.port: 9200\n"},
        // A bare "#" line must not be merged with an indented key below it.
        YmlCase{"BareHashLineNotJoinedToNextLine",
                "#\n  http.port: 1\n" + AllSetWithout("http.port"), false,
                "#\n  http.port: 1\n" + AllSetWithout("http.port") + "\n" + kMarker +
                    "\nhttp.port: 9200\n"},
        YmlCase{"NoFinalLineBreak", "path.data: /x", false,
                "path.data: /x\n\n" + std::string(kMarker) + "\n" + kAllSet},
        YmlCase{
            "MarkerWrittenOnce", "a: 1\n\n" + std::string(kMarker) + "\nhttp.port: 9200\n", false,
            "a: 1\n\n" + std::string(kMarker) + "\nhttp.port: 9200\n" + AllSetWithout("http.port")},
        YmlCase{"NestedSslSectionSwitchedInPlace",
                AllSetWithout("xpack.security.http.ssl.enabled",
                              "xpack.security.transport.ssl.enabled") +
                    "xpack.security.http.ssl:\n  keystore.path: a.p12\n"
                    "  enabled:   true # on\nxpack.security.transport.ssl:\n"
                    "\tenabled: true\n",
                false,
                AllSetWithout("xpack.security.http.ssl.enabled",
                              "xpack.security.transport.ssl.enabled") +
                    "xpack.security.http.ssl:\n  keystore.path: a.p12\n"
                    "  enabled: false # on\nxpack.security.transport.ssl:\n"
                    "\tenabled: false\n"},
        // `enabled:` under the next top-level key is not the section's.
        YmlCase{"NestedSectionWithoutEnabled",
                AllSetWithout("xpack.security.http.ssl.enabled") +
                    "xpack.security.http.ssl:\n  keystore.path: a\n"
                    "other:\n  enabled: true\n" +
                    "xpack.security.transport.ssl.enabled: false\n",
                false,
                AllSetWithout("xpack.security.http.ssl.enabled") +
                    "xpack.security.http.ssl:\n  keystore.path: a\n"
                    "other:\n  enabled: true\n" +
                    "xpack.security.transport.ssl.enabled: false\n\n" + kMarker +
                    "\nxpack.security.http.ssl.enabled: false\n"},
        YmlCase{"RemoteOnEmptyFile", "", true,
                "\n" + std::string(kMarker) + "\n" + kRecommendedSet +
                    "network.host: 0.0.0.0\nhttp.host: 0.0.0.0\n"},
        YmlCase{"LocalAfterRemoteMovesHttpToLoopback",
                "network.host: 0.0.0.0\nhttp.host: 0.0.0.0\n" + kRecommendedSet, false,
                "network.host: 0.0.0.0\nhttp.host: 127.0.0.1\n" + kRecommendedSet},
        YmlCase{"RemoteAfterLocalOpensHttp", kAllSet, true,
                kRecommendedSet + "http.host: 0.0.0.0\n\n" + std::string(kMarker) +
                    "\nnetwork.host: 0.0.0.0\n"}),
    CaseName<YmlCase>);

TEST(SetEsYmlKey, ValueWithRewriteMetacharactersIsLiteral) {
  // In a regular expression replacement \1 and $0 would stand for matched text and a double
  // backslash could shrink to one. Here the value has to arrive unchanged.
  auto [text, found] = setEsYmlKey("a: 1\n", "a", R"(\1 $0 \\)");
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "a: \\1 $0 \\\\\n");
  // The second element tells whether the key was found, so missing is false here. The text comes
  // back as it was: a key without a line is not added by this function.
  auto [same, missing] = setEsYmlKey("a: 1\n", "b", "2");
  EXPECT_FALSE(missing);
  EXPECT_EQ(same, "a: 1\n");
}

// ---- files on disk: jvm.options and the user tool ----

class NodeFiles : public testing::Test {
 protected:
  // googletest creates a new fixture object for each test, so scripts and files set up in one are
  // not shared through this member with another.
  test_support::FakeTools tools;
};

struct HeapCase {
  const char* name;
  std::string input;
  // Heap size in whole gigabytes, written to both -Xms and -Xmx.
  int gb;
  std::string want;
};

// The same preference as in the yml file: active line, then first commented line, then the end of
// the file. Text that does not end in a line break gets one before anything is appended. Empty
// text counts as such, which is why its result starts with a blank line.
const HeapCase kHeapCases[] = {
    {"ActiveLinesReplaced", "-Xms4g\n-XX:+UseG1GC\n-Xmx4g\n", 8, "-Xms8g\n-XX:+UseG1GC\n-Xmx8g\n"},
    {"CommentedLinesActivated", "## heap\n## -Xms4g\n## -Xmx4g\n-Xss1m\n", 2,
     "## heap\n-Xms2g\n-Xmx2g\n-Xss1m\n"},
    {"OnlyFirstCommentedLineActivated", "# -Xms1g\n# -Xms3g\n-Xmx1g\n", 2,
     "-Xms2g\n# -Xms3g\n-Xmx2g\n"},
    {"AppendedXmsFirst", "-Xss1m\n", 2, "-Xss1m\n-Xms2g\n-Xmx2g\n"},
    {"AppendedAfterMissingLineBreak", "-Xss1m", 2, "-Xss1m\n-Xms2g\n-Xmx2g\n"},
    {"EmptyFile", "", 2, "\n-Xms2g\n-Xmx2g\n"},
};

TEST(ApplyJvmHeap, Table) {
  for (const auto& c : kHeapCases) {
    SCOPED_TRACE(c.name);
    std::string got = applyJvmHeap(c.input, c.gb);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(applyJvmHeap(got, c.gb), got);
  }
}

// Edits replace the file keeping its mode; an unchanged file is not rewritten.
TEST_F(NodeFiles, FilesRewrittenOnlyWhenChangedKeepingMode) {
  // NodePaths() gives access to one shared object, so the copy is kept to put the paths back on
  // the last line.
  EsNodePaths saved = NodePaths();
  NodePaths().yml = tools.File("elasticsearch.yml");
  NodePaths().jvmOptions = tools.File("jvm.options");
  tools.Set("elasticsearch.yml", std::string(kStockYml));
  tools.Set("jvm.options", "## -Xms4g\n## -Xmx4g\n");
  // Under the common umask 022 a new file would get 0644, so finding 0640 after the edit shows
  // that the mode was carried over.
  for (const char* f : {"elasticsearch.yml", "jvm.options"})
    std::filesystem::permissions(tools.File(f), static_cast<std::filesystem::perms>(0640));

  // Two answers in one: has_value() tells whether the call succeeded, and the bool inside whether
  // the file had to be rewritten.
  auto first = ConfigureElasticsearchYml(false);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(*first);
  EXPECT_EQ(tools.Read("elasticsearch.yml"), applyEsYmlConfig(kStockYml, false));
  auto heap = SetElasticsearchHeap(3);
  ASSERT_TRUE(heap.has_value()) << heap.error().text();
  EXPECT_TRUE(*heap);
  EXPECT_EQ(tools.Read("jvm.options"), "-Xms3g\n-Xmx3g\n");

  // Replacing a file normally gives it another inode number, so an unchanged pair speaks for a
  // file left alone. The mask cuts off the file type and keeps the permission bits.
  auto inode = [&](const char* f) {
    struct stat st {};
    ::stat(tools.File(f).c_str(), &st);
    return std::pair{st.st_ino, st.st_mode & 07777};
  };
  // Taken after the first edits, so the mode checks below look at the rewritten files.
  auto ymlBefore = inode("elasticsearch.yml"), jvmBefore = inode("jvm.options");
  EXPECT_EQ(ymlBefore.second, 0640u);
  EXPECT_EQ(jvmBefore.second, 0640u);
  // Both files already hold the wanted text, so the calls succeed but report false.
  EXPECT_EQ(ConfigureElasticsearchYml(false), false);
  EXPECT_EQ(SetElasticsearchHeap(3), false);
  EXPECT_EQ(inode("elasticsearch.yml"), ymlBefore);
  EXPECT_EQ(inode("jvm.options"), jvmBefore);

  // An unreadable file must be an error. Treating it as empty would pass unnoticed, since
  // applyEsYmlConfig accepts empty text.
  NodePaths().yml = tools.File("absent.yml");
  auto missing = ConfigureElasticsearchYml(false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().text().starts_with("failed to read " + tools.File("absent.yml") + ": "))
      << missing.error().text();
  NodePaths() = saved;
}

TEST_F(NodeFiles, CreateUserClassifiesToolOutput) {
  EsNodePaths saved = NodePaths();
  NodePaths().usersTool = tools.File("bin/elasticsearch-users");
  tools.Script("elasticsearch-users",
               "cat > \"$D/stdin\"\n[ -f \"$D/out\" ] && cat \"$D/out\"\n"
               "exit \"$(cat \"$D/exit\" 2>/dev/null || echo 0)\"",
               test_support::FakeTools::Calls::kNamedWords);

  // The password reaches the tool's prompts on stdin, never its argument list.
  ASSERT_TRUE(CreateElasticsearchUser("s3cret!pw").has_value());
  EXPECT_EQ(tools.Log(), "elasticsearch-users <useradd> <oxa> <-r> <superuser>\n");
  // The tool prompts for the password and then for a repeat, so it is sent twice, one line each.
  EXPECT_EQ(tools.Read("stdin"), "s3cret!pw\ns3cret!pw\n");

  // The odd capitals check that the match ignores case. Exit status 65 serves for the other
  // failures below as well, so the text, not the status, decides that the user exists.
  tools.Set("out", "ERROR: User [oxa] Already Exists\n");
  tools.Set("exit", "65");
  auto exists = CreateElasticsearchUser("s3cret!pw");
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().is(core::ErrorKind::kEsUserExists));
  EXPECT_EQ(exists.error().text(), "elasticsearch user already exists");

  // Other failures carry the output, never the password nor the tool's prompts.
  tools.Set("out",
            "Enter new password: \nRetype new password: \n\nERROR: invalid password s3cret!pw\n");
  auto bad = CreateElasticsearchUser("s3cret!pw");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().is(core::ErrorKind::kEsUserExists));
  // The two prompts and the blank line are gone, the password is replaced by asterisks, and the
  // rest of the output keeps its final line break.
  EXPECT_EQ(bad.error().text(),
            "elasticsearch-users useradd failed: exit status 65: ERROR: invalid password "
            "********\n");
  // Emptied so that the log compared below holds just the passwd call. The out and exit files
  // still make the tool fail.
  tools.Set("log", "");
  auto reset = ResetElasticsearchUserPassword("s3cret!pw");
  ASSERT_FALSE(reset.has_value());
  EXPECT_FALSE(core::Contains(reset.error().text(), "s3cret"));
  EXPECT_EQ(tools.Log(), "elasticsearch-users <passwd> <oxa>\n");
  EXPECT_EQ(tools.Read("stdin"), "s3cret!pw\ns3cret!pw\n");

  // Deleting a user who is already gone counts as success although the tool exits with 65. Both
  // wordings are recognized, in either letter case.
  for (const char* gone : {"ERROR: User [oxa] doesn't exist, with exit code 67\n",
                           "ERROR: user oxa DOES NOT EXIST\n"}) {
    tools.Set("out", gone);
    EXPECT_TRUE(DeleteElasticsearchUser().has_value()) << gone;
  }
  // Any other text with the same exit status stays a failure, and the message carries the tool's
  // output.
  tools.Set("out", "ERROR: cannot write users file\n");
  auto del = DeleteElasticsearchUser();
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().text(),
            "elasticsearch-users userdel failed: exit status 65: ERROR: cannot write users file\n");

  // A missing tool: nothing runs.
  NodePaths().usersTool = tools.File("bin/absent");
  auto missing = CreateElasticsearchUser("s3cret!pw");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().text(),
      tools.File("bin/absent") + " not found: is the elasticsearch package installed correctly?");
  NodePaths() = saved;
}

}  // namespace
}  // namespace search
