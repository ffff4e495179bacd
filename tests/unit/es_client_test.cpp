// The Elasticsearch client against a small in-process server: which requests
// go out with which credentials, and how replies become errors and warnings.
#include "search/es_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "http_test_server.h"
#include "test_support.h"

namespace search {
namespace {

using test_support::HttpAnswer;
using test_support::HttpSeen;
using test_support::HttpTestServer;

constexpr const char* kOxaSecret = "Basic b3hhOnNlY3JldA==";  // oxa:secret

// A node that follows every recommendation; tests change one knob each.
struct FakeNode {
  int health_status = 200;
  std::string health = R"({"status":"green"})";
  bool open = false;  // "/" answers without credentials
  std::string root = R"({"version":{"number":"8.11.3"}})";
  int settings_status = 200;
  std::string settings = R"({"persistent":{"cluster":{"max_shards_per_node":"5000"}}})";
  int nodes_status = 200;
  std::string nodes = R"({"nodes":{"n1":{"settings":{"discovery":{"type":"single-node"},)"
                      R"("indices":{"memory":{"index_buffer_size":"30%"}}}}}})";

  // The order of these checks matters. An unauthenticated "/" is answered first so that the open
  // knob can choose between 200 and 401; after that, a request without the exact header gets 401
  // whatever the other knobs say. A status or body set by a test is therefore seen by
  // authenticated requests, plus the open root.
  HttpAnswer operator()(const HttpSeen& r) const {
    bool authed = r.headers.count("authorization") && r.headers.at("authorization") == kOxaSecret;
    if (r.target == "/" && !authed) return {open ? 200 : 401, open ? root : "{}"};
    if (!authed) return {401, R"({"error":"unauthorized"})"};
    if (r.target == "/_cluster/health") return {health_status, health};
    if (r.target == "/") return {200, root};
    // Settings and nodes are matched by prefix because the client appends a query string to them;
    // the health and root targets are compared whole.
    if (r.target.starts_with("/_cluster/settings")) return {settings_status, settings};
    if (r.target.starts_with("/_nodes")) return {nodes_status, nodes};
    return {404, "{}"};
  }
};

// Uses the user and password that FakeNode accepts. Passing another password is the way to make a
// node reject the client.
EsConnection Conn(const HttpTestServer& s, std::string password = "secret") {
  return {"127.0.0.1", s.port(), "oxa", std::move(password)};
}

TEST(EsConnection, BaseUrlBracketsIPv6) {
  EXPECT_EQ((EsConnection{"10.0.0.5", 9200, "", ""}.BaseURL()), "http://10.0.0.5:9200");
  EXPECT_EQ((EsConnection{"es.example", 9300, "", ""}.BaseURL()), "http://es.example:9300");
  EXPECT_EQ((EsConnection{"fe80::1", 9200, "", ""}.BaseURL()), "http://[fe80::1]:9200");
}

TEST(EsRequest, CredentialsAndContentTypeOnlyWhenAsked) {
  // The server answers 201 to everything, which shows that the status is handed on as received and
  // not reduced to a plain success.
  HttpTestServer s([](const HttpSeen&) { return HttpAnswer{201, "ok"}; });
  auto c = Conn(s);
  auto r1 = esRequest(c, "GET", "/a", std::nullopt, false);
  auto r2 = esRequest(c, "PUT", "/b", std::string("{}"), true);
  auto r3 = esRequest(EsConnection{"127.0.0.1", s.port(), "", ""}, "GET", "/c", std::nullopt, true);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->body, "ok");
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The connection of the first request does hold a user and password; the header is absent
  // because the last argument was false.
  EXPECT_FALSE(seen[0].headers.count("authorization"));
  EXPECT_FALSE(seen[0].headers.count("content-type"));
  EXPECT_FALSE(seen[0].headers.count("cookie"));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].headers["authorization"], kOxaSecret);
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].body, "{}");
  // Asked for, the credentials go out even with an empty user.
  EXPECT_EQ(seen[2].headers["authorization"], "Basic Og==");
}

TEST(EsRequest, LongBodyIsCutWithoutError) {
  // The body is 2 MiB plus 17 bytes, 2097169 in all, and comes back as its first 1048576 bytes.
  // The cut is reported neither as an error nor through the status, so a caller that parses a
  // larger reply gets incomplete text.
  std::string big(2 * 1024 * 1024 + 17, 'x');
  HttpTestServer s([&](const HttpSeen&) { return HttpAnswer{200, big}; });
  auto r = esRequest(Conn(s), "GET", "/", std::nullopt, true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 1024u * 1024u);
}

TEST(EsRequest, RedirectToAnotherHostCarriesNoCredentials) {
  // The second server listens on another loopback address so that the redirect really changes
  // host. It is declared before the redirecting one because that handler refers to it and must not
  // outlive it.
  HttpTestServer other([](const HttpSeen&) { return HttpAnswer{200, "{}"}; }, "127.0.0.2");
  HttpTestServer first([&](const HttpSeen&) {
    return HttpAnswer{302, "", {"Location: " + other.url() + "/x"}};
  });
  auto r = esRequest(Conn(first), "GET", "/", std::nullopt, true);
  ASSERT_TRUE(r) << r.error().text();
  // This proves that the redirect was followed. Without it, the check for a missing header would
  // say nothing.
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].headers.count("authorization"));
}

TEST(EsRequest, UnreachableIsAnError) {
  int port;
  {
    // The server lives just for this block, which leaves a port number that was valid a moment ago
    // and no longer has a listener.
    HttpTestServer gone([](const HttpSeen&) { return HttpAnswer{}; });
    port = gone.port();
  }
  auto r =
      esRequest(EsConnection{"127.0.0.1", port, "oxa", "secret"}, "GET", "/", std::nullopt, true);
  ASSERT_FALSE(r);
  // A connection error is text that may be shown or logged, so the password must not appear in it.
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
}

TEST(CheckElasticsearch, RecommendedNodeGivesNoWarningsInThisRequestOrder) {
  FakeNode node;
  HttpTestServer s(node);
  // The repository version carries a Debian revision and the node reports plain 8.11.3. They count
  // as equal because the revision is dropped before the comparison.
  auto w = CheckElasticsearch(Conn(s), "8.11.3-1");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_TRUE(w->empty()) << core::ListV(*w);
  // The root is requested twice on purpose: first without credentials, to find out whether the
  // server answers anybody, then with them to read the version. The two header checks below tell
  // these requests apart, so adding or moving a request also shifts their indexes.
  EXPECT_EQ(s.targets(),
            (std::vector<std::string>{
                "GET /_cluster/health", "GET /", "GET /",
                "GET /_cluster/settings?include_defaults=true&filter_path=**.max_shards_per_node",
                "GET /_nodes?filter_path=nodes.*.settings"}));
  EXPECT_FALSE(s.seen()[1].headers.count("authorization"));
  EXPECT_EQ(s.seen()[2].headers["authorization"], kOxaSecret);
}

TEST(CheckElasticsearch, EveryDeviationWarnsInOrder) {
  FakeNode node;
  node.health = R"({"status":"red"})";
  node.open = true;
  node.root = R"({"version":{"number":"8.12.0"}})";
  // The limit is present just in the defaults scope here, which shows that a value nobody has set
  // explicitly is judged too.
  node.settings = R"({"defaults":{"cluster":{"max_shards_per_node":"1000"}}})";
  // The node has no indices section at all. A missing buffer size warns in the same way as a wrong
  // one.
  node.nodes = R"({"nodes":{"n1":{"settings":{"discovery":{"type":"multi-node"}}}}})";
  HttpTestServer s(node);
  // The epoch and the revision are both removed, so "1:8.11.3-2" appears as 8.11.3 in the expected
  // warning.
  auto w = CheckElasticsearch(Conn(s), "1:8.11.3-2");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(*w, (std::vector<std::string>{
                    "cluster health status is RED",
                    "server answers without credentials: xpack.security appears to be disabled "
                    "(docs recommend xpack.security.enabled: true)",
                    "server version is 8.12.0, BALO repository provides 8.11.3 — OXA search is "
                    "built against the repository version",
                    "cluster.max_shards_per_node is 1000, docs recommend 5000-10000",
                    "discovery.type is not set to single-node (docs recommend discovery.type: "
                    "single-node)",
                    "indices.memory.index_buffer_size is not set to 30% (docs recommendation)"}));
}

TEST(CheckElasticsearch, QuietPointsAndMildReplies) {
  struct Case {
    const char* name;
    // Each row changes a fresh node, so no row inherits the settings of the one before it.
    std::function<void(FakeNode&)> tweak;
    std::string repo;
  };
  // Each row must succeed without a warning. Version 9.0.0 passes because an empty repository
  // version leaves nothing to compare it with. In the last row the number is a JSON integer and
  // not a string, so there is no version text to hold against 8.11.3.
  for (const auto& c : std::vector<Case>{
           {"yellow is fine", [](FakeNode& n) { n.health = R"({"status":"yellow"})"; }, ""},
           {"health not JSON", [](FakeNode& n) { n.health = "not json"; }, ""},
           {"empty repo version switches the check off",
            [](FakeNode& n) { n.root = R"({"version":{"number":"9.0.0"}})"; }, ""},
           {"numeric version counts as empty",
            [](FakeNode& n) { n.root = R"({"version":{"number":9}})"; }, "8.11.3"},
       }) {
    FakeNode node;
    c.tweak(node);
    HttpTestServer s(node);
    auto w = CheckElasticsearch(Conn(s), c.repo);
    ASSERT_TRUE(w) << c.name;
    EXPECT_TRUE(w->empty()) << c.name << ": " << core::ListV(*w);
  }
}

TEST(CheckElasticsearch, UnusableServerIsAnError) {
  FakeNode node;
  HttpTestServer s(node);
  // The node answers 401 to the first request, for health. That becomes an error naming the user
  // and the base URL, and the rejected password is not part of the text.
  auto wrong = CheckElasticsearch(Conn(s, "wrong"), "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "authentication failed for user \"oxa\" at http://127.0.0.1:" +
                                      std::to_string(s.port()));

  FakeNode broken;
  broken.health_status = 500;
  // The body is 300 characters long and the expected message quotes the first 200, so a large
  // error page cannot flood the output.
  broken.health = std::string(300, 'e');
  HttpTestServer s2(broken);
  auto r = CheckElasticsearch(Conn(s2), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unexpected response 500 from http://127.0.0.1:" + std::to_string(s2.port()) +
                "/_cluster/health: " + std::string(200, 'e'));

  int port;
  {
    HttpTestServer gone(node);
    port = gone.port();
  }
  auto down = CheckElasticsearch(EsConnection{"127.0.0.1", port, "oxa", "secret"}, "");
  ASSERT_FALSE(down);
  // Just the beginning is compared, because the rest is the transport's own description of the
  // failure.
  EXPECT_TRUE(down.error().text().starts_with(
      "cannot reach Elasticsearch at http://127.0.0.1:" + std::to_string(port) + ": "))
      << down.error().text();
}

TEST(CheckMaxShards, FirstScopeHoldingTheValueDecides) {
  const std::string unverified = "could not verify cluster.max_shards_per_node";
  struct Case {
    std::string settings;
    int status;
    std::vector<std::string> want;
  };
  // The scopes are tried as transient, persistent, then defaults, and the first one holding the
  // key settles the matter. A persistent 4999 therefore warns although defaults says 1000, and a
  // transient "abc" ends as unverified instead of falling through to the persistent 9000. Numbers
  // may be text or JSON numbers, and 2500.7 is truncated to 2500. Despite the range in the
  // message, 20000 gives no warning: the lower bound is the one that counts.
  for (const auto& c : std::vector<Case>{
           {R"({"persistent":{"cluster":{"max_shards_per_node":"4999"}},)"
            R"("defaults":{"cluster":{"max_shards_per_node":"1000"}}})",
            200,
            {"cluster.max_shards_per_node is 4999, docs recommend 5000-10000"}},
           {R"({"persistent":{"cluster":{"max_shards_per_node":5000}}})", 200, {}},
           {R"({"defaults":{"cluster":{"max_shards_per_node":"20000"}}})", 200, {}},
           {R"({"transient":{"cluster":{"max_shards_per_node":"abc"}},)"
            R"("persistent":{"cluster":{"max_shards_per_node":"9000"}}})",
            200,
            {unverified}},
           {R"({"transient":{"cluster":{"max_shards_per_node":2500.7}}})",
            200,
            {"cluster.max_shards_per_node is 2500, docs recommend 5000-10000"}},
           {R"({"persistent":{"cluster":"flat"}})", 200, {unverified}},
           {R"({})", 200, {unverified}},
           {R"([1])", 200, {unverified}},
           {R"({"persistent":{"cluster":{"max_shards_per_node":"6000"}}})", 403, {unverified}},
       }) {
    FakeNode node;
    node.settings = c.settings;
    // Status and body vary independently. In the last row the body holds an acceptable 6000, yet
    // the 403 makes it unverified, so the status has to be looked at before the body is believed.
    node.settings_status = c.status;
    HttpTestServer s(node);
    EXPECT_EQ(checkMaxShards(Conn(s)), c.want) << c.settings;
  }
}

TEST(CheckNodeSettings, OneNodeIsExamined) {
  const std::string unverified =
      "could not verify node settings (discovery.type, index_buffer_size)";
  const std::string discovery =
      "discovery.type is not set to single-node (docs recommend discovery.type: single-node)";
  const std::string buffer =
      "indices.memory.index_buffer_size is not set to 30% (docs recommendation)";
  struct Case {
    std::string nodes;
    int status;
    std::vector<std::string> want;
  };
  // A reply that lacks a settings object is accepted in silence, while an empty settings object
  // gives both warnings. The status separates the two "{}" rows: 200 yields nothing and 403 yields
  // the unverified warning. Text that is not JSON is unverified even with status 200.
  for (const auto& c : std::vector<Case>{
           {"{}", 200, {}},
           {R"({"nodes":{"n1":{"name":"x"}}})", 200, {}},
           {"{}", 403, {unverified}},
           {"garbage", 200, {unverified}},
           {R"({"nodes":{"n1":{"settings":{}}}})", 200, {discovery, buffer}},
           {R"({"nodes":{"n1":{"settings":{"discovery":{"type":"single-node"},)"
            R"("indices":{"memory":{"index_buffer_size":"10%"}}}}}})",
            200,
            {buffer}},
       }) {
    FakeNode node;
    node.nodes = c.nodes;
    node.nodes_status = c.status;
    HttpTestServer s(node);
    EXPECT_EQ(checkNodeSettings(Conn(s)), c.want) << c.nodes;
  }
}

TEST(WaitForElasticsearch, ReadyAfterAFewFailures) {
  // The counter is atomic because the handler runs on the server's side while the test thread
  // waits inside the client.
  std::atomic<int> calls{0};
  HttpTestServer s([&](const HttpSeen&) {
    // The increment comes first, so calls 1 and 2 get 503 and call 3 gets 200. The third reply
    // says red and still ends the wait: ready means that the server answers, not that the cluster
    // is healthy.
    return ++calls < 3 ? HttpAnswer{503, "{}"} : HttpAnswer{200, R"({"status":"red"})"};
  });
  test_support::StderrCapture err;
  auto r = WaitForElasticsearch(Conn(s), std::chrono::seconds(5),
                                {std::chrono::milliseconds(100), std::chrono::milliseconds(10)});
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(calls, 3);
  EXPECT_NE(err.Text().find("Waiting for Elasticsearch at http://127.0.0.1:"), std::string::npos);
}

TEST(WaitForElasticsearch, RejectedCredentialsAfterTheGrace) {
  HttpTestServer s([](const HttpSeen&) { return HttpAnswer{401, "{}"}; });
  test_support::StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  auto r = WaitForElasticsearch(Conn(s), std::chrono::seconds(5),
                                {std::chrono::milliseconds(200), std::chrono::milliseconds(10)});
  ASSERT_FALSE(r);
  // The overall limit is 5 seconds and the grace 200 ms. Ending within 2 seconds shows that the
  // grace, not the limit, stopped the waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(r.error().text(),
            "elasticsearch kept rejecting credentials for user \"oxa\" for 200ms — the password "
            "does not match");
}

TEST(WaitForElasticsearch, LimitShorterThanGraceEndsNotReady) {
  HttpTestServer s([](const HttpSeen&) { return HttpAnswer{401, "{}"}; });
  test_support::StderrCapture err;
  // The 60 second grace cannot run out within a limit of 300 ms, so the repeated 401 replies are
  // not yet taken as proof of a wrong password and the general message is expected.
  auto r = WaitForElasticsearch(Conn(s), std::chrono::milliseconds(300),
                                {std::chrono::seconds(60), std::chrono::milliseconds(10)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "elasticsearch did not become ready within 300ms (check 'journalctl -u elasticsearch "
            "-n 100')");
}

TEST(TuneClusterMaxShards, SendsTheFlatKey) {
  // The handler refers to this variable, so the assignment further down changes the answer for the
  // second call without starting another server.
  int status = 200;
  HttpTestServer s([&](const HttpSeen&) { return HttpAnswer{status, std::string(250, 'b')}; });
  ASSERT_TRUE(TuneClusterMaxShards(Conn(s), 5000));
  auto seen = s.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/_cluster/settings");
  // The setting is sent as one dotted key with a numeric value, although checkMaxShards looks for
  // it nested under cluster in the reply.
  EXPECT_EQ(seen[0].body, R"({"persistent":{"cluster.max_shards_per_node":5000}})");
  EXPECT_EQ(seen[0].headers["authorization"], kOxaSecret);
  status = 400;
  auto r = TuneClusterMaxShards(Conn(s), 5000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to apply cluster.max_shards_per_node: status 400: " + std::string(200, 'b'));
}

TEST(RemoteEsVersion, ReadsTheVersionWhateverTheStatus) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string want;
  };
  // Just the body matters: a 503 that carries a version is a success. Valid JSON with a missing or
  // non-text number succeeds with an empty string, so callers must treat empty as unknown. Text
  // that is not JSON is the one failure here.
  for (const auto& c :
       std::vector<Case>{{200, R"({"version":{"number":"8.11.3"}})", true, "8.11.3"},
                         {503, R"({"version":{"number":"8.1.0"}})", true, "8.1.0"},
                         {200, R"({"version":{}})", true, ""},
                         {200, R"({"version":{"number":8}})", true, ""},
                         {200, "<html>", false, ""}}) {
    HttpTestServer s([&](const HttpSeen&) { return HttpAnswer{c.status, c.body}; });
    auto r = RemoteEsVersion(Conn(s));
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.body;
    }
  }
}

TEST(NormalizeDebVersion, DropsEpochAndRevision) {
  // Everything from the first hyphen on is dropped, so "8.0.0-rc1-1" becomes 8.0.0 and not
  // 8.0.0-rc1, which is what cutting at the last hyphen would give. Surrounding blanks go as well,
  // and empty input stays empty.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"1:8.11.3-2", "8.11.3"},
                                                                          {"8.11.3", "8.11.3"},
                                                                          {"8.11.3-1", "8.11.3"},
                                                                          {"8.0.0-rc1-1", "8.0.0"},
                                                                          {" 8.11.3 ", "8.11.3"},
                                                                          {"", ""}}) {
    EXPECT_EQ(normalizeDebVersion(in), want) << in;
  }
}

TEST(AsInt64, TextsIntegersAndFloats) {
  using nlohmann::json;
  struct Case {
    json v;
    int64_t n;
    bool ok;
  };
  // Text must be one whole decimal integer with at most one sign, so "5000.0" and " 5" fail, while
  // a JSON float is accepted and truncated toward zero: -3.9 gives -3. The largest unsigned 64-bit
  // value does not fit and is refused, not wrapped to -1. Failures return 0 with false, so the
  // flag must be read before the number.
  for (const auto& c : std::vector<Case>{{json("5000"), 5000, true},
                                         {json("-12"), -12, true},
                                         {json("+7"), 7, true},
                                         {json("+-7"), 0, false},
                                         {json("5000.0"), 0, false},
                                         {json("abc"), 0, false},
                                         {json(""), 0, false},
                                         {json(" 5"), 0, false},
                                         {json(42), 42, true},
                                         {json(18446744073709551615ULL), 0, false},
                                         {json(-3.9), -3, true},
                                         {json(true), 0, false},
                                         {json(nullptr), 0, false}}) {
    EXPECT_EQ(asInt64(&c.v), std::make_pair(c.n, c.ok)) << c.v.dump();
  }
  // A null pointer, standing for no value at all, is a case of its own beside the JSON null in the
  // table and gets the same answer.
  EXPECT_EQ(asInt64(nullptr), std::make_pair(int64_t{0}, false));
}

}  // namespace
}  // namespace search
