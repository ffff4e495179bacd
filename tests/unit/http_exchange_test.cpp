/*
 * Runs HttpExchangeDo against a loopback HttpTestServer and checks both ends: what the caller gets
 * back and what the server recorded. One test covers headers, streaming and the body limit, the
 * other cancellation through a shared atomic flag. Both reuse one request object for a second
 * exchange, so fields set for the first still apply unless changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/http_client.h"
#include "http_test_server.h"

namespace host {
namespace {

using test_support::HttpAnswer;
using test_support::HttpSeen;
using test_support::HttpTestServer;

TEST(HttpExchangeTest, SendsOnlyTheCallersHeadersAndAPlainLength) {
  HttpTestServer server([](const HttpSeen&) {
    return HttpAnswer{200, std::string(300000, 'b'), {"ETag: \"x\"", "X-Amz-Request-Id: r1"}};
  });
  std::string got;
  HttpExchange req;
  req.method = "PUT";
  req.url = server.url() + "/bkt/key?partNumber=1&uploadId=u";
  req.headers = {{"x-amz-content-sha256", "abc"}};
  req.body = std::string_view("0123456789");
  req.send_body = true;
  req.on_body = [&](std::string_view p) {
    got.append(p);
    return true;
  };
  auto r = HttpExchangeDo(req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // The server sent "ETag" and "X-Amz-Request-Id"; lower-case lookups must still find them.
  EXPECT_EQ(r->Header("etag"), "\"x\"");
  EXPECT_EQ(r->Header("x-amz-request-id"), "r1");
  EXPECT_EQ(got.size(), 300000u);
  // Bytes handed to on_body are not also collected in the response.
  EXPECT_TRUE(r->body.empty());
  auto seen = server.seen().at(0);
  EXPECT_EQ(seen.target, "/bkt/key?partNumber=1&uploadId=u");
  EXPECT_EQ(seen.body, "0123456789");
  EXPECT_EQ(seen.headers["content-length"], "10");
  EXPECT_EQ(seen.headers["x-amz-content-sha256"], "abc");
  EXPECT_EQ(seen.headers.count("expect"), 0u);
  EXPECT_EQ(seen.headers.count("content-type"), 0u);
  EXPECT_EQ(seen.headers.count("transfer-encoding"), 0u);

  // An empty body is an empty body, never standard input.
  req.method = "POST";
  req.body = {};
  req.on_body = nullptr;
  // With on_body cleared the answer is collected, and the handler's 300000 bytes exceed this
  // limit.
  req.max_body = 1000;
  auto cut = HttpExchangeDo(req);
  ASSERT_FALSE(cut);  // the answer is over max_body
  EXPECT_NE(cut.error().text().find("exceeds 1000 bytes"), std::string::npos);
  // The server records a request before answering it, so this one can be inspected although the
  // exchange failed.
  EXPECT_EQ(server.seen().at(1).headers["content-length"], "0");
}

TEST(HttpExchangeTest, ACancelFromAnotherThreadEndsAWaitingTransfer) {
  HttpTestServer server([](const HttpSeen&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return HttpAnswer{200, "late", {}};
  });
  std::atomic<bool> cancel{false};
  HttpExchange req;
  req.url = server.url() + "/slow";
  req.cancel = &cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.store(true);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = HttpExchangeDo(req);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable would terminate the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("cancelled"), std::string::npos) << r.error().text();
  // The flag is set after about 0.2 s and the answer is due after 3 s, so a time under 1.5 s means
  // the transfer did not wait for the answer.
  EXPECT_LT(took, 1.5) << took;
  // Set before the start: nothing is sent.
  auto again = HttpExchangeDo(req);
  EXPECT_FALSE(again);
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
}  // namespace host
