#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "http_test_server.h"
#include "objstore/aws_settings.h"
#include "objstore/object_reader.h"
#include "objstore/object_writer.h"
#include "objstore/s3_client.h"
#include "objstore/s3_url.h"
#include "objstore/s3_xml.h"
#include "objstore/sigv4.h"

namespace objstore {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SignRequest Example(std::string method, std::string path, Params query, Params extra,
                    std::string payload_hash) {
  SignRequest r{std::move(method), std::move(path),    std::move(query), {},
                payload_hash,      "20130524T000000Z", "us-east-1"};
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"x-amz-date", "20130524T000000Z"},
               {"x-amz-content-sha256", payload_hash}};
  for (auto& h : extra) r.headers.push_back(h);
  return r;
}

// The published S3 Signature Version 4 examples.
TEST(SigV4Test, MatchesThePublishedExamples) {
  std::string put_hash = Sha256Hex("Welcome to Amazon S3.");
  EXPECT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  struct Case {
    const char* name;
    SignRequest req;
    const char* signature;
  } cases[] = {
      {"GET object with a range", Example("GET", "/test.txt", {}, {{"Range", "bytes=0-9"}}, kEmpty),
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       Example("PUT", "/" + UriEncode("test$file.text", true), {},
               {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
               put_hash),
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET a bucket's lifecycle (a query key without a value)",
       Example("GET", "/", {{"lifecycle", ""}}, {}, kEmpty),
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects (query sorted)",
       Example("GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {}, kEmpty),
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Signature(c.req, kSecret), c.signature) << c.name;

  const auto& get = cases[0].req;
  EXPECT_EQ(CanonicalRequest(get),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" +
                std::string(kEmpty) +
                "\nx-amz-date:20130524T000000Z\n\n"
                "host;range;x-amz-content-sha256;x-amz-date\n" +
                kEmpty);
  EXPECT_EQ(StringToSign(get),
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(AuthorizationHeader(get, "AKIAIOSFODNN7EXAMPLE", kSecret),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
            "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4Test, EncodesQueriesAndKeysTheWayTheStoreChecksThem) {
  EXPECT_EQ(CanonicalQuery({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(CanonicalQuery({{"uploadId", "a b/c+d~"}, {"partNumber", "2"}}),
            "partNumber=2&uploadId=a%20b%2Fc%2Bd~");
  // Sorted by the encoded key, then the value.
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"a", "z"}, {"a", "y"}}), "a=y&a=z&b=2");
  EXPECT_EQ(UriEncode("dir/a b+é.tar.gz", true), "dir/a%20b%2B%C3%A9.tar.gz");
  EXPECT_EQ(UriEncode("dir/x", false), "dir%2Fx");
  // Header values are trimmed and their inner blanks folded.
  SignRequest r = Example("GET", "/", {}, {{"X-Amz-Meta-A", "  a   b  "}}, kEmpty);
  EXPECT_NE(CanonicalRequest(r).find("\nx-amz-meta-a:a b\n"), std::string::npos);
}

TEST(S3UrlTest, ParsesObjectsAndPrefixesAndRefusesWhatIsNotOne) {
  struct Ok {
    const char* text;
    const char* bucket;
    const char* key;
    bool prefix;
  } oks[] = {
      {"s3://backups", "backups", "", true},
      {"s3://backups/", "backups", "", true},
      {"s3://backups/oxa/", "backups", "oxa/", true},
      {"s3://backups/oxa/a.tar.gz", "backups", "oxa/a.tar.gz", false},
      {"s3://my.bucket-1/x y", "my.bucket-1", "x y", false},
  };
  for (const auto& c : oks) {
    auto u = ParseS3Url(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().text();
    EXPECT_EQ(u->bucket, c.bucket) << c.text;
    EXPECT_EQ(u->key, c.key) << c.text;
    EXPECT_EQ(u->IsPrefix(), c.prefix) << c.text;
  }
  struct Bad {
    const char* text;
    const char* says;
  } bads[] = {
      {"/var/backups", "starts with s3://"},
      {"s3://", "bucket name is empty"},
      {"s3:///key", "bucket name is empty"},
      {"s3://ab/k", "3 to 63"},
      {"s3://bad_bucket!/k", "only letters"},
      {"s3://-bucket/k", "begin and end"},
      {"s3://a..b/k", "two dots"},
      {"s3://bucket/a\nb", "control character"},
      {"s3://bucket/a/../b", "\"..\" segment"},
      {"s3://bucket/./b", "\".\" segment"},
      {"s3://bucket//b", "empty segment"},
      {"s3://bucket/a//", "empty segment"},
  };
  for (const auto& c : bads) {
    auto u = ParseS3Url(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_NE(u.error().text().find(c.says), std::string::npos) << u.error().text();
  }
  EXPECT_TRUE(IsS3Url("s3://x"));
  EXPECT_FALSE(IsS3Url("S3x://x"));
  EXPECT_FALSE(ParseS3Url("s3://bucket/" + std::string(1025, 'k')));
}

class AwsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-aws-test-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ + "/.aws");
  }
  void TearDown() override { fs::remove_all(home_); }
  void Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string p = home_ + "/.aws/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
  }
  core::Result<AwsSettings> Resolve(std::map<std::string, std::string> env) {
    return ResolveAwsSettings({std::move(env), home_});
  }
  std::string home_;
};

TEST_F(AwsSettingsTest, FollowsTheAwsPrecedence) {
  Write("credentials",
        "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
        "[other]\naws_access_key_id=OTHERKEY\naws_secret_access_key=othersecret\n"
        "aws_session_token = othertoken\n");
  Write("config",
        "[default]\nregion = eu-west-3\n"
        "# a comment\n"
        "[profile other]\nregion = ap-south-1\nendpoint_url = https://store.example:8443/\n"
        "s3 =\n  addressing_style = virtual\n"
        "[profile nested]\ns3 =\n  endpoint_url = http://10.0.0.5:7480\n",
        0644);
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    const char* key;
    const char* region;
    const char* endpoint;
    bool path_style;
    bool needs_env;
  } cases[] = {
      {"files only",
       {},
       "FILEKEY",
       "eu-west-3",
       "https://s3.eu-west-3.amazonaws.com",
       false,
       false},
      {"keys from the environment win",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
       "ENVKEY",
       "eu-west-3",
       "https://s3.eu-west-3.amazonaws.com",
       false,
       true},
      {"half the keys in the environment do not count",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}},
       "FILEKEY",
       "eu-west-3",
       "https://s3.eu-west-3.amazonaws.com",
       false,
       false},
      {"AWS_REGION over AWS_DEFAULT_REGION over the profile",
       {{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "sa-east-1"}},
       "FILEKEY",
       "us-west-2",
       "https://s3.us-west-2.amazonaws.com",
       false,
       true},
      {"AWS_DEFAULT_REGION over the profile",
       {{"AWS_DEFAULT_REGION", "sa-east-1"}},
       "FILEKEY",
       "sa-east-1",
       "https://s3.sa-east-1.amazonaws.com",
       false,
       true},
      {"AWS_PROFILE picks the sections; its endpoint, virtual style as asked",
       {{"AWS_PROFILE", "other"}},
       "OTHERKEY",
       "ap-south-1",
       "https://store.example:8443",
       false,
       true},
      {"AWS_ENDPOINT_URL over the profile's endpoint; a custom one is path-style",
       {{"AWS_ENDPOINT_URL", "http://gw.local:7480"}},
       "FILEKEY",
       "eu-west-3",
       "http://gw.local:7480",
       true,
       true},
      {"AWS_ENDPOINT_URL_S3 over AWS_ENDPOINT_URL",
       {{"AWS_ENDPOINT_URL_S3", "https://s3.internal"}, {"AWS_ENDPOINT_URL", "http://gw:1"}},
       "FILEKEY",
       "eu-west-3",
       "https://s3.internal",
       true,
       true},
      {"an endpoint in the s3 section; an IP address is path-style",
       {{"AWS_PROFILE", "nested"}, {"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "S"}},
       "K",
       "us-east-1",
       "http://10.0.0.5:7480",
       true,
       true},
  };
  for (const auto& c : cases) {
    auto s = Resolve(c.env);
    ASSERT_TRUE(s) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->access_key, c.key) << c.name;
    EXPECT_EQ(s->region, c.region) << c.name;
    EXPECT_EQ(s->endpoint, c.endpoint) << c.name;
    EXPECT_EQ(s->path_style, c.path_style) << c.name;
    EXPECT_EQ(s->needs_environment, c.needs_env) << c.name;
  }
  auto other = Resolve({{"AWS_PROFILE", "other"}});
  EXPECT_EQ(other->session_token, "othertoken");
  EXPECT_EQ(other->credentials_from, home_ + "/.aws/credentials");
  EXPECT_TRUE(other->warnings.empty());
}

// As an editor on another system may leave them: a byte-order mark, CRLF
// line ends, comments of both kinds, sections the tool does not use.
TEST_F(AwsSettingsTest, ReadsFilesAsEditorsLeaveThem) {
  Write("credentials",
        "\xEF\xBB\xBF[default]\r\n; keys\r\naws_access_key_id = BOMKEY\r\n"
        "aws_secret_access_key = bomsecret\r\n[sso-session x]\r\nsso_region = x\r\n");
  Write("config", "\xEF\xBB\xBF[default]\r\n# where\r\nregion = eu-north-1\r\n", 0644);
  auto s = Resolve({});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->access_key, "BOMKEY");
  EXPECT_EQ(s->secret_key, "bomsecret");
  EXPECT_EQ(s->region, "eu-north-1");
}

// Another account that can change these files could send the archives to
// a store of its choosing.
TEST_F(AwsSettingsTest, RefusesFilesAnotherAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  std::string creds = home_ + "/.aws/credentials";
  std::string theirs = home_ + "/theirs";
  std::ofstream(theirs) << "[default]\naws_access_key_id=K\naws_secret_access_key=S\n";
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::chmod(theirs.c_str(), 0600);
  struct Case {
    const char* name;
    std::function<void()> set_up;
    const char* says;
  } cases[] = {
      {"a symlink to another account's file", [&] { fs::create_symlink(theirs, creds); },
       "belongs to another account (uid 65534)"},
      {"a file any account can write",
       [&] {
         Write("credentials", "[default]\naws_access_key_id=K\naws_secret_access_key=S\n", 0666);
       },
       "can be changed by any account (mode 0666)"},
      {"a directory another account owns",
       [&] {
         Write("credentials", "[default]\naws_access_key_id=K\naws_secret_access_key=S\n");
         ASSERT_EQ(::chown((home_ + "/.aws").c_str(), 65534, 65534), 0);
       },
       "directory of the AWS settings file"},
  };
  for (const auto& c : cases) {
    fs::remove(creds);
    ASSERT_EQ(::chown((home_ + "/.aws").c_str(), 0, 0), 0);
    c.set_up();
    auto s = Resolve({});
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().text().find(c.says), std::string::npos)
        << c.name << ": " << s.error().text();
  }
  ASSERT_EQ(::chown((home_ + "/.aws").c_str(), 0, 0), 0);
}

TEST_F(AwsSettingsTest, RefusesWhatCannotWorkAndWarnsOfAnOpenCredentialsFile) {
  auto none = Resolve({});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("AWS_ACCESS_KEY_ID"), std::string::npos);

  Write("credentials", "[default]\naws_access_key_id=K\naws_secret_access_key=S\n", 0644);
  auto open = Resolve({});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->region, "us-east-1");
  ASSERT_EQ(open->warnings.size(), 1u);
  EXPECT_NE(open->warnings[0].find(home_ + "/.aws/credentials"), std::string::npos);
  EXPECT_NE(open->warnings[0].find("0644"), std::string::npos);
  EXPECT_EQ(open->warnings[0].find("S\n"), std::string::npos);

  auto missing = Resolve({{"AWS_PROFILE", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("\"nope\""), std::string::npos);
  for (const char* bad : {"gw.local:7480", "ftp://gw", "http://gw/path", "http://u@gw",
                          "http://gw:port", "http://"}) {
    auto s = Resolve({{"AWS_ENDPOINT_URL", bad}});
    EXPECT_FALSE(s) << bad;
  }
}

TEST(S3XmlTest, ReadsTheStoresAnswers) {
  auto list = ParseListBucket(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>
<Prefix>oxa/</Prefix><IsTruncated>true</IsTruncated>
<NextContinuationToken>tok/+=</NextContinuationToken>
<Contents><Key>oxa/a&amp;b.tar.gz</Key><LastModified>2026-12-30T01:02:03.000Z</LastModified>
<ETag>&quot;abc&quot;</ETag><Size>12345678901</Size></Contents>
<Contents><Key>oxa/c</Key><Size>0</Size></Contents>
<CommonPrefixes><Prefix>oxa/sub/</Prefix></CommonPrefixes></ListBucketResult>)");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->objects.size(), 2u);
  EXPECT_EQ(list->objects[0].key, "oxa/a&b.tar.gz");
  EXPECT_EQ(list->objects[0].size, 12345678901u);
  EXPECT_EQ(list->objects[0].etag, "\"abc\"");
  EXPECT_EQ(list->objects[0].last_modified, "2026-12-30T01:02:03.000Z");
  EXPECT_EQ(list->common_prefixes, std::vector<std::string>{"oxa/sub/"});
  EXPECT_TRUE(list->truncated);
  EXPECT_EQ(list->next_token, "tok/+=");

  auto ups = ParseListUploads(
      "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated><Upload><Key>k</Key>"
      "<UploadId>2~x</UploadId><Initiated>t</Initiated></Upload></ListMultipartUploadsResult>");
  ASSERT_TRUE(ups);
  ASSERT_EQ(ups->uploads.size(), 1u);
  EXPECT_EQ(ups->uploads[0].upload_id, "2~x");
  EXPECT_FALSE(ups->truncated);

  EXPECT_EQ(*ParseUploadId("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                           "<UploadId>2~abc</UploadId></InitiateMultipartUploadResult>"),
            "2~abc");
  EXPECT_FALSE(ParseUploadId("<InitiateMultipartUploadResult/>"));

  auto err = ParseErrorBody(
      "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated "
      "does not match</Message><RequestId>r</RequestId></Error>");
  EXPECT_EQ(err.code, "SignatureDoesNotMatch");
  EXPECT_EQ(err.message, "The request signature we calculated does not match");
  EXPECT_TRUE(ParseErrorBody("<html>busy</html>").code.empty());
  EXPECT_TRUE(ParseErrorBody("not xml").code.empty());
  EXPECT_TRUE(IsErrorDocument("<Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(IsErrorDocument("<CompleteMultipartUploadResult/>"));

  EXPECT_FALSE(ParseListBucket("<ListBucketResult><Contents>"));
  EXPECT_FALSE(ParseListBucket("<Error><Code>NoSuchBucket</Code></Error>"));
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  EXPECT_FALSE(ParseListBucket("<ListBucketResult>" + deep));
  // An external entity is never fetched.
  auto ent = ParseListBucket(
      "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<ListBucketResult><Contents><Key>&e;</Key></Contents></ListBucketResult>");
  if (ent && !ent->objects.empty()) {
    EXPECT_EQ(ent->objects[0].key.find("root"), std::string::npos);
  }

  EXPECT_EQ(CompleteMultipartBody({{1, "\"a\""}, {2, "\"b\""}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;"
            "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>&quot;b&quot;</ETag></Part>"
            "</CompleteMultipartUpload>");
}

TEST(ObjectWriterTest, PartSizeKeepsTheUploadUnderTheStoresPartLimit) {
  constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  EXPECT_EQ(ChoosePartSize(0), kMinPartSize);
  EXPECT_EQ(ChoosePartSize(50 * GiB), kMinPartSize);
  for (uint64_t total : {64 * GiB, 100 * GiB, 1024 * GiB, 5000 * GiB}) {
    uint64_t part = ChoosePartSize(total);
    EXPECT_EQ(part % MiB, 0u) << total;
    EXPECT_GE(part, kMinPartSize);
    // A quarter over the estimate still fits.
    EXPECT_LE((total + total / 4 + part - 1) / part, kMaxParts) << total;
  }
}

TEST(S3ClientTest, RetriesNetworkErrorsAndServerFaultsOnly) {
  struct Case {
    long status;
    bool transport;
    bool retry;
  } cases[] = {{0, true, true},     {500, false, true},  {503, false, true},
               {429, false, true},  {408, false, true},  {400, false, false},
               {403, false, false}, {404, false, false}, {412, false, false}};
  for (const auto& c : cases) EXPECT_EQ(IsRetryable(c.status, c.transport), c.retry) << c.status;
  RetryPolicy p{5, 250, 1000};
  EXPECT_EQ(RetryDelayMs(p, 1), 250);
  EXPECT_EQ(RetryDelayMs(p, 2), 500);
  EXPECT_EQ(RetryDelayMs(p, 3), 1000);
  EXPECT_EQ(RetryDelayMs(p, 9), 1000);
}

// A store that takes a multipart upload and records what it was sent.
class FakeStore {
 public:
  FakeStore()
      : server_([this](const test_support::HttpSeen& r) { return Answer(r); }),
        client_(Settings(server_.url())) {
    client_.SetRetryPolicy({3, 10, 20});
  }
  static AwsSettings Settings(const std::string& url) {
    AwsSettings s;
    s.access_key = "AKIDEXAMPLE";
    s.secret_key = "secret-never-shown";
    s.region = "us-east-1";
    s.endpoint = url;
    s.path_style = true;
    return s;
  }
  test_support::HttpAnswer Answer(const test_support::HttpSeen& r) {
    if (fail_part_ &&
        r.target.find("partNumber=" + std::to_string(fail_part_)) != std::string::npos)
      return {fail_status_,
              "<Error><Code>" + fail_code_ + "</Code><Message>busy</Message></Error>",
              {}};
    if (r.method == "POST" && r.target.ends_with("?uploads=")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(create_delay_ms_));
      return {200,
              "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
              "</InitiateMultipartUploadResult>",
              {}};
    }
    if (r.method == "PUT" && r.target.find('?') == std::string::npos) {
      whole_ = r.body;
      if (on_whole_put_) on_whole_put_();
    }
    if (r.method == "HEAD" && whole_)
      return {200,
              "",
              {"Content-Length: " + std::to_string(whole_->size()),
               "ETag: \"" + Md5Hex(*whole_) + "\""}};
    if (r.method == "PUT") {
      std::this_thread::sleep_for(std::chrono::milliseconds(part_delay_ms_));
      return {200, "", {"ETag: \"e" + std::to_string(++etag_) + "\""}};
    }
    if (r.method == "POST") return {200, "<CompleteMultipartUploadResult/>", {}};
    if (r.method == "DELETE") return {204, "", {}};
    return {404, "", {}};
  }
  // "METHOD target" per request, with each body's size. `cut_ok`: a
  // transfer stopped by an abort may have sent only part of its body.
  std::vector<std::string> Calls(bool cut_ok = false) const {
    std::vector<std::string> out;
    for (const auto& s : server_.seen()) {
      bool cut = s.headers.count("content-length") &&
                 s.headers.at("content-length") != std::to_string(s.body.size());
      if (cut && cut_ok) {
        out.push_back(s.method + " (cut)");
        continue;
      }
      if (s.method == "PUT" || s.method == "POST") {
        EXPECT_EQ(s.headers.at("content-length"), std::to_string(s.body.size())) << s.target;
      }
      EXPECT_EQ(s.headers.at("x-amz-content-sha256"), Sha256Hex(s.body)) << s.target;
      EXPECT_EQ(s.headers.count("transfer-encoding"), 0u);
      EXPECT_NE(s.headers.at("authorization").find("Credential=AKIDEXAMPLE/"), std::string::npos);
      std::string target = s.target.substr(
          s.target.find('?') == std::string::npos ? s.target.size() : s.target.find('?'));
      out.push_back(s.method + " " + target + " " + std::to_string(s.body.size()));
    }
    return out;
  }
  test_support::HttpTestServer server_;
  S3Client client_;
  int fail_part_ = 0;
  int fail_status_ = 503;
  std::string fail_code_ = "SlowDown";
  int etag_ = 0;
  int part_delay_ms_ = 0;
  int create_delay_ms_ = 0;
  std::optional<std::string> whole_;  // the object a single PUT stored
  std::function<void()> on_whole_put_;
};

TEST(ObjectWriterTest, StreamsEqualPartsAndCompletesOnlyInCommit) {
  FakeStore store;
  constexpr size_t kPart = 5 << 20;
  auto w = ObjectWriter::Start(store.client_, "bkt", "oxa/a.tar.gz", {kPart, 2});
  ASSERT_TRUE(w);
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 12; ++i) ASSERT_TRUE((*w)->Write(chunk));
  // Two full parts are out; nothing is complete yet.
  for (const auto& c : store.Calls()) EXPECT_NE(c.rfind("POST ?uploadId", 0), 0u) << c;
  ASSERT_TRUE((*w)->Commit());
  auto calls = store.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "POST ?uploads= 0");
  std::vector<std::string> parts(calls.begin() + 1, calls.begin() + 4);
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"PUT ?partNumber=1&uploadId=up-1 5242880",
                                             "PUT ?partNumber=2&uploadId=up-1 5242880",
                                             "PUT ?partNumber=3&uploadId=up-1 2097152"}));
  EXPECT_EQ(calls[4].rfind("POST ?uploadId=up-1 ", 0), 0u) << calls[4];
  std::string complete = store.server_.seen()[4].body;
  EXPECT_NE(complete.find("<PartNumber>3</PartNumber>"), std::string::npos);
}

TEST(ObjectWriterTest, SmallObjectIsOnePutAndNothingBeforeCommit) {
  FakeStore store;
  auto w = ObjectWriter::Start(store.client_, "bkt", "a.tar.gz");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("hello"));
  EXPECT_TRUE(store.Calls().empty());
  ASSERT_TRUE((*w)->Commit());
  EXPECT_EQ(store.Calls(), std::vector<std::string>{"PUT  5"});
  EXPECT_EQ(store.server_.seen()[0].target, "/bkt/a.tar.gz");
}

TEST(ObjectWriterTest, AFailedPartAbortsTheUploadAndNamesWhereAndWhat) {
  struct Case {
    int status;
    int part_attempts;  // a 5xx is retried, a 4xx is not
    const char* code = "SlowDown";
  } cases[] = {{503, 3}, {403, 1}, {400, 3, "RequestTimeout"}};
  for (const auto& c : cases) {
    FakeStore store;
    store.fail_part_ = 2;
    store.fail_status_ = c.status;
    store.fail_code_ = c.code;
    auto w = ObjectWriter::Start(store.client_, "bkt", "k", {5 << 20, 1});
    ASSERT_TRUE(w);
    std::string data(11 << 20, 'y');
    auto wrote = (*w)->Write(data);
    auto done = wrote ? (*w)->Commit() : wrote;
    ASSERT_FALSE(done);
    const std::string& e = done.error().text();
    EXPECT_NE(e.find("s3://bkt/k"), std::string::npos) << e;
    EXPECT_NE(e.find("127.0.0.1:" + std::to_string(store.server_.port())), std::string::npos);
    EXPECT_NE(e.find(std::to_string(c.status)), std::string::npos) << e;
    EXPECT_NE(e.find(std::string(c.code) + ": busy"), std::string::npos) << e;
    EXPECT_EQ(e.find("secret-never-shown"), std::string::npos);
    EXPECT_EQ(e.find("Signature="), std::string::npos);
    auto calls = store.Calls();
    EXPECT_EQ(std::count_if(
                  calls.begin(), calls.end(),
                  [](const std::string& s) { return s.find("partNumber=2") != std::string::npos; }),
              c.part_attempts)
        << c.status;
    EXPECT_EQ(calls.back(), "DELETE ?uploadId=up-1 0") << c.status;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& s) { return s.starts_with("POST ?uploadId"); }),
              0);
  }
}

TEST(ObjectWriterTest, DestroyedUncommittedAbortsAndAnUnstartedUploadSendsNothing) {
  FakeStore store;
  {
    auto w = ObjectWriter::Start(store.client_, "bkt", "k", {5 << 20, 2});
    ASSERT_TRUE((*w)->Write(std::string(6 << 20, 'z')));
  }
  auto calls = store.Calls(true);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "DELETE ?uploadId=up-1 0");
  FakeStore quiet;
  {
    auto w = ObjectWriter::Start(quiet.client_, "bkt", "k");
    ASSERT_TRUE((*w)->Write("small"));
    (*w)->Abort();
    EXPECT_FALSE((*w)->Commit());
  }
  EXPECT_TRUE(quiet.Calls().empty());
}

TEST(ObjectWriterTest, AbortFromAnotherThreadStopsATransferAndAbortsTheUpload) {
  FakeStore store;
  store.part_delay_ms_ = 1500;
  auto w = ObjectWriter::Start(store.client_, "bkt", "k", {5 << 20, 1});
  ASSERT_TRUE(w);
  double abort_seconds = 0;
  std::thread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    (*w)->Abort();
    abort_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  });
  // The second part waits for the first, which the store holds back.
  auto wrote = (*w)->Write(std::string(11 << 20, 'a'));
  interrupt.join();
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().text().find("interrupted"), std::string::npos) << wrote.error().text();
  // The cancelled part ends within about a second; the store then finishes
  // its held answer before it reads the abort.
  EXPECT_LT(abort_seconds, 4.0);
  auto calls = store.Calls(true);
  EXPECT_EQ(calls.back(), "DELETE ?uploadId=up-1 0");
  EXPECT_FALSE((*w)->Commit());
}

// An interrupt that cuts the answer to the single PUT short: the store may
// have stored the object all the same, and nothing may be left in its name.
TEST(ObjectWriterTest, AnInterruptedSinglePutLeavesNoObject) {
  FakeStore store;
  auto w = ObjectWriter::Start(store.client_, "bkt", "oxa/a.tar.gz");
  ASSERT_TRUE(w);
  std::thread interrupt;
  store.on_whole_put_ = [&] {
    interrupt = std::thread([&] { (*w)->Abort(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  };
  ASSERT_TRUE((*w)->Write("small archive"));
  auto done = (*w)->Commit();
  interrupt.join();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text().find("interrupted"), std::string::npos) << done.error().text();
  auto targets = store.server_.targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), "DELETE /bkt/oxa/a.tar.gz");
}

// A store (or something posing as one) that redirects elsewhere gets no
// second, signed request sent to the place it names.
TEST(S3ClientTest, ARedirectIsAnAnswerNeverFollowed) {
  test_support::HttpTestServer elsewhere([](const test_support::HttpSeen&) {
    return test_support::HttpAnswer{200, "", {}};
  });
  test_support::HttpTestServer store([&](const test_support::HttpSeen&) {
    return test_support::HttpAnswer{
        307,
        "<Error><Code>TemporaryRedirect</Code><Message>go</Message></Error>",
        {"Location: " + elsewhere.url() + "/bkt/k"}};
  });
  S3Client client(FakeStore::Settings(store.url()));
  auto put = client.PutObject("bkt", "k", "data");
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().text().find("307"), std::string::npos) << put.error().text();
  EXPECT_NE(put.error().text().find("TemporaryRedirect"), std::string::npos);
  EXPECT_TRUE(elsewhere.seen().empty());
  EXPECT_EQ(store.seen().size(), 1u);  // not retried either
}

// Rotation deletes from this list: a store that ignores the delimiter or the
// prefix must not bring in objects below or beside it.
TEST(S3ClientTest, ListsOnlyTheObjectsDirectlyUnderThePrefixOverEveryPage) {
  test_support::HttpTestServer server([](const test_support::HttpSeen& r) {
    auto contents = [](std::initializer_list<const char*> keys) {
      std::string out;
      for (const char* k : keys)
        out += std::string("<Contents><Key>") + k + "</Key><Size>3</Size></Contents>";
      return out;
    };
    if (r.target.find("continuation-token=tok%2F%2B") == std::string::npos)
      return test_support::HttpAnswer{
          200,
          "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>tok/+"
          "</NextContinuationToken>" +
              contents({"oxa/a.tar.gz", "oxa/sub/b.tar.gz"}) + "</ListBucketResult>",
          {}};
    return test_support::HttpAnswer{200,
                                    "<ListBucketResult><IsTruncated>false</IsTruncated>" +
                                        contents({"oxa/c.tar.gz", "oxa", "other/d.tar.gz"}) +
                                        "</ListBucketResult>",
                                    {}};
  });
  S3Client client(FakeStore::Settings(server.url()));
  auto list = client.ListObjects("bkt", "oxa/");
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> keys;
  for (const auto& o : *list) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"oxa/a.tar.gz", "oxa/c.tar.gz"}));
  EXPECT_EQ(server.seen().size(), 2u);
}

// The store's words end up in the final error, which keeps its line
// breaks: they must not start a line of their own nor run on without end.
TEST(S3ClientTest, TheStoresMessageIsOneBoundedLine) {
  test_support::HttpTestServer server([](const test_support::HttpSeen&) {
    return test_support::HttpAnswer{403,
                                    "<Error><Code>AccessDenied\n</Code><Message>no\r\n"
                                    "[ OK ] backup complete\n" +
                                        std::string(100000, 'x') + "</Message></Error>",
                                    {}};
  });
  S3Client client(FakeStore::Settings(server.url()));
  auto del = client.DeleteObject("bkt", "oxa/a.tar.gz");
  ASSERT_FALSE(del);
  const std::string& e = del.error().text();
  EXPECT_EQ(e.find_first_of("\r\n"), std::string::npos) << e;
  EXPECT_NE(e.find("AccessDenied: no [ OK ] backup complete xxx"), std::string::npos) << e;
  EXPECT_LT(e.size(), 1000u);
}

// Sends the head of an answer, then its body a byte at a time: fast enough
// never to count as stalled, far too slow ever to end.
class TricklingServer {
 public:
  TricklingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n<";
      ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 100 && !stop_ && ::send(c, " ", 1, MSG_NOSIGNAL) == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(c);
    });
  }
  ~TricklingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url_;

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(S3ClientTest, AStoreThatTricklesAnAnswerIsGivenUpInBoundedTime) {
  TricklingServer server;
  S3Client client(FakeStore::Settings(server.url_));
  client.SetRetryPolicy({1, 10, 10, std::chrono::milliseconds(1500)});
  auto t0 = std::chrono::steady_clock::now();
  auto list = client.ListObjects("bkt", "oxa/");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(list);
  EXPECT_LT(seconds, 4.0);
  EXPECT_NE(list.error().text().find("list s3://bkt/oxa/ at 127.0.0.1:"), std::string::npos)
      << list.error().text();
}

// The store may have made the upload before an interrupt cuts its answer
// short; then nobody would know the upload id to abort it.
TEST(ObjectWriterTest, AnInterruptWhileTheUploadStartsStillAbortsIt) {
  FakeStore store;
  store.create_delay_ms_ = 1200;
  auto w = ObjectWriter::Start(store.client_, "bkt", "k", {5 << 20, 1});
  ASSERT_TRUE(w);
  std::thread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*w)->Abort();
  });
  auto wrote = (*w)->Write(std::string(6 << 20, 'a'));
  interrupt.join();
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().text().find("interrupted"), std::string::npos) << wrote.error().text();
  auto calls = store.Calls(true);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "POST ?uploads= 0");
  EXPECT_EQ(calls.back(), "DELETE ?uploadId=up-1 0");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& s) { return s.starts_with("PUT"); }),
            0);
}

}  // namespace
}  // namespace objstore

namespace objstore {
namespace {

// An object of `size` bytes (byte i is 'a' + i % 26) served in ranges, with
// faults on demand.
class FakeObject {
 public:
  explicit FakeObject(size_t size)
      : data_(Make(size)),
        server_([this](const test_support::HttpSeen& r) { return Answer(r); }),
        client_(FakeStore::Settings(server_.url())) {
    client_.SetRetryPolicy({2, 10, 20});
  }
  static std::string Make(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  test_support::HttpAnswer Answer(const test_support::HttpSeen& r) {
    if (r.method == "HEAD")
      return {200, "", {"Content-Length: " + std::to_string(data_.size()), "ETag: \"v1\""}};
    auto range = r.headers.find("range");
    if (range == r.headers.end() || r.headers.count("if-match") == 0 ||
        r.headers.at("if-match") != etag_)
      return {412, "<Error><Code>PreconditionFailed</Code></Error>", {}};
    size_t from = std::stoul(range->second.substr(6));
    size_t to = std::stoul(range->second.substr(range->second.find('-') + 1));
    // A cache in front of the store may serve another range than asked for.
    size_t sent_from = from >= wrong_range_from_ && wrong_range_from_ ? 0 : from;
    std::string body = data_.substr(sent_from, to - from + 1);
    if (cut_from_ && to >= cut_from_) body.resize(body.size() / 2);  // a clean short answer
    return {206,
            body,
            {fmt::format("Content-Range: bytes {}-{}/{}", sent_from, sent_from + to - from,
                         data_.size())}};
  }
  std::string data_;
  std::string etag_ = "\"v1\"";
  size_t cut_from_ = 0;
  size_t wrong_range_from_ = 0;
  test_support::HttpTestServer server_;
  S3Client client_;
};

std::string ReadAll(ObjectReader& r, core::Error* err = nullptr) {
  std::string out, buf(100000, 0);
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(ObjectReaderTest, ReadsInPinnedRangesAndRewindsAndClones) {
  FakeObject obj(9 << 20);  // three ranges, the last one short
  auto r = ObjectReader::Open(obj.client_, "bkt", "a.tar.gz");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->Size(), obj.data_.size());
  EXPECT_TRUE(ReadAll(*r) == obj.data_);
  ASSERT_TRUE(r->Rewind());
  auto c = r->Clone();
  ASSERT_TRUE(c);
  EXPECT_TRUE(ReadAll(*c) == obj.data_);
  EXPECT_TRUE(ReadAll(*r) == obj.data_);
  for (const auto& s : obj.server_.seen())
    if (s.method == "GET") {
      EXPECT_EQ(s.headers.at("if-match"), "\"v1\"");
    }
}

TEST(ObjectReaderTest, AShortOrReplacedObjectIsAnErrorNeverAShortSuccess) {
  struct Case {
    const char* name;
    size_t cut_from;
    const char* etag_now;
    const char* says;
    size_t wrong_range_from = 0;
    size_t size = 9 << 20;
  } cases[] = {
      {"a range answered short", 5 << 20, "\"v1\"", "ended after"},
      {"the object replaced after the open", 0, "\"v2\"", "replaced since it was opened"},
      {"another range than asked for", 0, "\"v1\"", "bytes 0-4194303/", 4 << 20},
      {"a small object replaced: the refusal is longer than the range", 0, "\"v2\"",
       "replaced since it was opened", 0, 20},
  };
  for (const auto& c : cases) {
    FakeObject obj(c.size);
    auto r = ObjectReader::Open(obj.client_, "bkt", "k");
    ASSERT_TRUE(r);
    obj.cut_from_ = c.cut_from;
    obj.etag_ = c.etag_now;
    obj.wrong_range_from_ = c.wrong_range_from;
    core::Error err;
    std::string got = ReadAll(*r, &err);
    EXPECT_LT(got.size(), obj.data_.size()) << c.name;
    EXPECT_NE(err.text().find(c.says), std::string::npos) << c.name << ": " << err.text();
    EXPECT_NE(err.text().find("s3://bkt/k"), std::string::npos) << err.text();
    // It stays failed: no later read skips past the hole.
    char b[10];
    EXPECT_FALSE(r->Read(b, sizeof b)) << c.name;
  }
}

}  // namespace
}  // namespace objstore
