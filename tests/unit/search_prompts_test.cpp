// The set-up questions: what an address becomes, and the three-attempt rule
// of each question with answers on a pipe.
#include "search/search_prompts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/text.h"
#include "search/host_addresses.h"
#include "test_support.h"

namespace search {
namespace {

// Standard input reads `input` from a pipe, then end of input.
class StdinFeed {
 public:
  // Writes the whole input before anyone reads, so it has to fit into the pipe's buffer or the
  // write would block. The write end is then closed; while it stayed open, a reader would wait
  // after the last byte instead of seeing end of input.
  explicit StdinFeed(const std::string& input) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    if (::write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      std::abort();
    ::close(p[1]);
    // Keeps a duplicate of the real standard input for the destructor. After the swap the pipe's
    // read end lives on only as standard input.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
  }
  // Puts the earlier standard input back; dup2 closes the pipe's read end on the way.
  ~StdinFeed() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(ParseEsAddress, AcceptedForms) {
  struct Case {
    const char* typed;
    const char* host;
    int port;
    std::vector<std::string> warnings;
  };
  // Without a port, or with a bare colon, 9200 is used. A path other than "/" is dropped with a
  // warning, a query without one.
  for (const auto& c : std::vector<Case>{
           {"10.0.0.5", "10.0.0.5", 9200, {}},
           {"http://10.0.0.5:9300", "10.0.0.5", 9300, {}},
           {"HTTP://es.example/", "es.example", 9200, {}},
           {"es-1.example:9201/_cluster",
            "es-1.example",
            9201,
            {"URL path \"/_cluster\" is ignored"}},
           {"http://[fd00::5]:9201", "fd00::5", 9201, {}},
           {"http://[::1]", "::1", 9200, {}},
           {"http://host:", "host", 9200, {}},
           {"http://u:p@host:9202?x=1", "host", 9202, {}},
       }) {
    auto a = parseEsAddress(c.typed);
    ASSERT_TRUE(a.conn) << c.typed << ": " << core::ListV(a.warnings);
    EXPECT_EQ(a.conn->Host, c.host) << c.typed;
    EXPECT_EQ(a.conn->Port, c.port) << c.typed;
    EXPECT_EQ(a.warnings, c.warnings) << c.typed;
    EXPECT_TRUE(a.conn->Username.empty() && a.conn->Password.empty());
  }
}

TEST(ParseEsAddress, RejectedForms) {
  struct Case {
    std::string typed;
    std::string warning;  // empty: rejected silently
  };
  auto invalid = [](const std::string& shown) {
    return "Invalid address " + core::Quote(shown) + " — expected http://host[:port]";
  };
  // A port made of digits but out of range gets its own message, while "92a0" makes the whole
  // address invalid. An IPv6 address needs brackets: in fe80::1:9200 nothing tells the port from
  // the address.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"https://es.example", "https is not supported yet, use http"},
           {"HTTPS://es.example", invalid("HTTPS://es.example")},
           {"ftp://es.example", invalid("ftp://es.example")},
           {"http://", invalid("http://")},
           {"http://:9200", invalid("http://:9200")},
           {"http://host:92a0", invalid("http://host:92a0")},
           {"http://host:99999999999999999999999", "Invalid port \"99999999999999999999999\""},
           {"http://host:70000", "Invalid port \"70000\""},
           {"http://host:0", "Invalid port \"0\""},
           // Anything that could end or extend the unquoted YAML scalar.
           {"http://es host", invalid("http://es host")},
           {"http://es\"host", invalid("http://es\"host")},
           {"es'host", invalid("http://es'host")},
           {"http://es\thost", invalid("http://es\thost")},
           {"es%0Aport", invalid("http://es%0Aport")},
           {"x:1\ny", invalid("http://x:1\ny")},
           {"http://fe80::1:9200", invalid("http://fe80::1:9200")},
           {"http://[not-ip]:9200", invalid("http://[not-ip]:9200")},
           {"http://[fd00::1", invalid("http://[fd00::1")},
       }) {
    auto a = parseEsAddress(c.typed);
    EXPECT_FALSE(a.conn) << c.typed << " -> " << (a.conn ? a.conn->Host : "");
    EXPECT_EQ(a.warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.typed;
  }
  // A '#' starts the fragment: the host before it is still a plain name.
  auto frag = parseEsAddress("http://es#x: y");
  ASSERT_TRUE(frag.conn);
  EXPECT_EQ(frag.conn->Host, "es");
}

TEST(SearchPrompts, ThreeAttemptsThenTheQuestionsError) {
  struct Case {
    std::string input;
    std::function<std::string()> ask;  // the error text, or "ok:<value>"
    std::string want;
    // Number of WARN marks expected on standard error over all attempts of the case.
    int warnings;
  };
  auto address = [] {
    auto r = promptEsAddress();
    return r ? "ok:" + r->BaseURL() : r.error().text();
  };
  // Generic, so that it serves both the password's text and the numbers; the address has its own
  // helper because it is shown through BaseURL.
  auto err = [](auto r) {
    if (r) return std::string("ok:") + fmt::format("{}", *r);
    return r.error().text();
  };
  for (const auto& c : std::vector<Case>{
           {"\n\n\n", [&] { return address(); }, "no valid Elasticsearch address entered", 0},
           {"https://x\n\n10.0.0.5/p\n", [&] { return address(); }, "ok:http://10.0.0.5:9200", 2},
           {"12299\nagdtfz9\nxvxqdc1\nrzqvkv2\nzuvvtc4\n", [&] { return err(promptNewPassword()); },
            "ok:secret1", 2},
           {"12345\nabc\n\n", [&] { return err(promptNewPassword()); }, "no valid password entered",
            3},
           {"", [&] { return err(promptHeapSize()); }, "ok:2", 0},
           {"129\n-1\n0\n", [&] { return err(promptHeapSize()); }, "ok:0", 2},
           {"129\n-1\nx\n", [&] { return err(promptHeapSize()); }, "no valid heap size entered", 3},
           {"\n", [&] { return err(promptMaxShards()); }, "ok:5000", 0},
           {"20000\n", [&] { return err(promptMaxShards()); }, "ok:20000", 1},
           {"0\n-5\nmany\n", [&] { return err(promptMaxShards()); }, "no valid shard limit entered",
            3},
       }) {
    StdinFeed in(c.input);
    test_support::StderrCapture cap;
    EXPECT_EQ(c.ask(), c.want) << c.input;
    EXPECT_EQ(test_support::Count(cap.Text(), "WARN"), static_cast<size_t>(c.warnings))
        << c.input << cap.Text();
  }
}

TEST(SearchPrompts, ShortPasswordSkipsTheRepeat) {
  // Five characters, one short of the minimum; the input then ends, so no later attempt can
  // succeed.
  StdinFeed in("abcde\n");
  test_support::StderrCapture cap;
  auto r = promptNewPassword();
  ASSERT_FALSE(r);
  auto shown = cap.Text();
  EXPECT_NE(shown.find("Password must be at least 6 characters long"), std::string::npos);
  EXPECT_EQ(shown.find("Repeat password"), std::string::npos);
  // The rejected password must not turn up in the messages either.
  EXPECT_EQ(shown.find("abcde"), std::string::npos);
}

TEST(HostAddresses, OnlyNonLoopbackIPv4) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"10.0.0.5", "10.0.0.5"},
                                         {"127.0.0.1", std::nullopt},
                                         {"127.1.2.3", std::nullopt},
                                         {"::ffff:192.168.1.9", "192.168.1.9"},
                                         {"::ffff:127.0.0.1", std::nullopt},
                                         {"fe80::1", std::nullopt},
                                         {"::1", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(nonLoopbackIPv4(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace search
