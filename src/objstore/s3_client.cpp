/*
 * Turns each S3 operation into a signed HTTP request and its answer into a result or an error
 * text. A method fills a Call, Sender::Once signs and sends it a single time, and Sender::Retried
 * repeats that with growing delays while the failure may pass. GetRange drives Once itself,
 * because its body streams into the caller's string and must be rolled back between attempts.
 * Listings return the complete list or an error. A multipart upload goes in order: create it for
 * an id, upload parts for their ETags, then complete it with both, or abort it by id.
 */
#include "objstore/s3_client.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "host/http_client.h"
#include "objstore/s3_xml.h"
#include "objstore/sigv4.h"

namespace objstore {
namespace {

constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr size_t kMaxAnswer = 16u << 20;
// Ends a listing whose continuation markers keep changing without ever reaching a last page.
constexpr int kMaxPages = 100000;
// A transfer that moves nothing for this long has stalled (a store that
// stopped answering keeps the connection open).
constexpr std::chrono::seconds kStalled{30};
// The least time one attempt at completing an upload gets. The default small_answer_limit is 120
// s, so this value applies unless a policy sets more than 10 minutes.
constexpr std::chrono::minutes kJoinLimit{10};

std::string AmzDate() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The reentrant form, so requests signed on several threads share no static buffer.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The transport's text without its "METHOD URL: " lead: the message names
// the object and the endpoint already.
std::string TransportDetail(const std::string& text, const std::string& method) {
  auto sep = text.find(": ");
  if (!text.starts_with(method + " ") || sep == std::string::npos) return text;
  return text.substr(sep + 2);
}

// What one request needs, kept unchanged across its attempts. The strings, flags and body are
// borrowed, so they must outlive the send; bucket must not be null. The methods below fill the
// first four members by position, so their order matters.
struct Call {
  std::string what;  // "upload part 3 of", for messages
  std::string method;
  const std::string* bucket;
  const std::string* key;              // may be empty: the bucket itself
  const std::string* shown = nullptr;  // what messages name instead of the key (a prefix)
  Params query;
  Params headers;
  std::string_view body;
  bool send_body = false;
  const std::atomic<bool>* cancel = nullptr;
  // Seen only before each attempt: a request whose effect must be known
  // (the upload it made) is let finish rather than cut.
  const std::atomic<bool>* stop_between = nullptr;
  std::function<bool(std::string_view)> on_body;
  std::chrono::milliseconds timeout{0};  // overall, per attempt; 0: none
};

// One attempt's outcome: a transport error, or a response of any status.
struct Outcome {
  core::Result<host::HttpExchangeResponse> resp;
  bool cancelled = false;
  // Filled in by the transport. Its `retryable` is read only when `resp` holds an error; for an
  // answered request the HTTP status decides.
  host::HttpFailure failure;

  // What went wrong in the transport, and whether another try may help.
  std::string Detail(const std::string& method) const {
    // Call this only when `resp` holds an error.
    std::string d = TransportDetail(resp.error().text(), method);
    if (failure.tls_refused)
      d += " (the store's certificate is not signed by a CA this system trusts: add the CA to "
           "the system's store, or name it with ca_bundle in ~/.aws/config or AWS_CA_BUNDLE)";
    return d;
  }
};

// Sleeps in 20 ms steps so that a raised flag cuts a delay of seconds short. It doesn't say why it
// returned: the caller has to check the flag again. With a null flag the full time passes.
void SleepUnlessCancelled(int ms, const std::atomic<bool>* cancel) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (cancel && cancel->load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The store's own words as one line of at most `max` bytes: they end up in
// the final error, which keeps its line breaks.
std::string OneLine(std::string_view text, size_t max) {
  std::string out;
  bool blank = false;
  for (char ch : text) {
    if (ch == ' ' || (ch >= '\t' && ch <= '\r')) {
      // A blank is only remembered here and written before the next visible character. Leading and
      // trailing blanks thus vanish, and a run of them, line breaks included, becomes one space.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += ch;
    if (out.size() >= max) {
      // Back to the start of a character, so none is cut in two.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
        out.pop_back();
      // The loop above stops at a lead byte or at ASCII. A lead byte goes too, so a multibyte
      // character at the limit is dropped whole, even if it was complete.
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
      return out + "…";
    }
  }
  return out;
}

bool Ok(long status) {
  return status >= 200 && status < 300;
}

}  // namespace

// A 503, 429 or 408 may pass, while a 403, 404 or 412 would only be repeated. Sender passes false
// for `transport_error`, since HttpFailure::retryable settles those cases.
bool IsRetryable(long http_status, bool transport_error) {
  if (transport_error) return true;
  return http_status >= 500 || http_status == 429 || http_status == 408;
}

int RetryDelayMs(const RetryPolicy& p, int attempt) {
  long d = p.first_delay_ms;
  // With the defaults, attempts 1 to 5 give 250, 500, 1000, 2000 and 4000 ms, and later ones stay
  // at 4000. Doubling stops once the cap is reached, so a high attempt number cannot overflow.
  for (int i = 1; i < attempt && d < p.max_delay_ms; ++i) d *= 2;
  return static_cast<int>(std::min<long>(d, p.max_delay_ms));
}

S3Client::S3Client(AwsSettings settings) : settings_(std::move(settings)) {}

std::string S3Client::Endpoint() const {
  std::string_view e = settings_.endpoint;
  bool https = e.starts_with("https://");
  // The endpoint must contain "://", as Once relies on too: without it find gives npos and the
  // offset is meaningless.
  std::string_view hostport = e.substr(e.find("://") + 3);
  auto close = hostport.rfind(']');
  auto colon = hostport.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close))
    return std::string(hostport);
  return std::string(hostport) + (https ? ":443" : ":80");
}

namespace {

// Signs and sends Calls for one client. It keeps only references to the client and its settings,
// so it must not outlive the client; the methods make one for the duration of a request.
class Sender {
 public:
  explicit Sender(const S3Client& c) : c_(c), s_(c.Settings()) {}

  std::string Where(const Call& call) const {
    // A listing addresses the bucket with an empty key and passes its prefix in the query, so
    // without `shown` its messages would lose the prefix.
    const std::string* named = call.shown ? call.shown : call.key;
    std::string obj = "s3://" + *call.bucket + "/" + (named ? *named : "");
    return fmt::format("{} {} at {}", call.what, obj, c_.Endpoint());
  }

  Outcome Once(const Call& call) const {
    // Nothing can be signed without the library, and another try would not change that, so the
    // failure is marked as final and Retried gives up at once.
    if (auto ok = CheckSigningLibrary(); !ok) {
      Outcome o{std::unexpected(ok.error())};
      o.failure.retryable = false;
      return o;
    }
    std::string_view e = s_.endpoint;
    std::string scheme(e.substr(0, e.find("://")));
    std::string host(e.substr(e.find("://") + 3));
    std::string path = "/";
    // A bucket name with dots would not match the store's wildcard certificate.
    if (s_.path_style || call.bucket->find('.') != std::string::npos) {
      path += *call.bucket;
      if (call.key && !call.key->empty()) path += "/" + UriEncode(*call.key, true);
    } else {
      host = *call.bucket + "." + host;
      if (call.key) path += UriEncode(*call.key, true);
    }
    SignRequest sr;
    sr.method = call.method;
    sr.path = path;
    sr.query = call.query;
    // A call that sends no body signs the constant hash instead of computing one.
    sr.payload_hash = call.send_body ? Sha256Hex(call.body) : std::string(kEmptySha256);
    // Taken anew in each attempt, because a store rejects signatures whose time is too far from
    // its own; a retry after a long stall must not reuse the old one. The same value goes into the
    // signature and the x-amz-date header.
    sr.amz_date = AmzDate();
    sr.region = s_.region;
    // Headers meant to be signed must be added before the Authorization value is computed. The
    // request gets a copy of this list, and only that copy gains Authorization, which cannot be
    // part of what it signs.
    sr.headers = call.headers;
    sr.headers.emplace_back("Host", host);
    sr.headers.emplace_back("x-amz-date", sr.amz_date);
    sr.headers.emplace_back("x-amz-content-sha256", sr.payload_hash);
    if (!s_.session_token.empty())
      sr.headers.emplace_back("x-amz-security-token", s_.session_token);

    host::HttpExchange req;
    req.method = call.method;
    // The URL carries the canonical form of the same pairs the signer gets, so the encoding and
    // order have one source.
    std::string q = CanonicalQuery(call.query);
    req.url = scheme + "://" + host + path + (q.empty() ? "" : "?" + q);
    req.headers = sr.headers;
    req.headers.emplace_back("Authorization",
                             AuthorizationHeader(sr, s_.access_key, s_.secret_key));
    req.body = call.body;
    req.send_body = call.send_body;
    req.ca_file = s_.ca_bundle;
    req.cancel = call.cancel;
    req.on_body = call.on_body;
    req.max_body = kMaxAnswer;
    req.low_speed_time = kStalled;
    req.timeout = call.timeout;
    Outcome o{core::Fail("")};
    o.resp = host::HttpExchangeDo(req, &o.failure);
    // Read after the exchange, so once the flag is up even a request that got its answer counts as
    // cancelled.
    o.cancelled = call.cancel && call.cancel->load();
    return o;
  }

  // The store's refusal as text: status, then Code and Message when it sent them.
  std::string Answer(const host::HttpExchangeResponse& r) const {
    // The texts come from the store, so each is flattened to one line and cut. An answer without a
    // body, as to HEAD, leaves just the status.
    S3ErrorBody b = ParseErrorBody(r.body);
    std::string out = "the store answered " + r.status_text;
    if (!b.code.empty()) out += ": " + OneLine(b.code, 100);
    if (!b.message.empty()) out += ": " + OneLine(b.message, 300);
    return out;
  }

  // Retried on a network error, a 5xx, 429 or 408, with backoff. `accept`
  // says which statuses besides 2xx are an answer rather than an error.
  core::Result<host::HttpExchangeResponse> Retried(const Call& call, const RetryPolicy& p,
                                                   std::function<bool(long)> accept = {}) const {
    std::string last;
    // `cancel` also goes to the transport and can cut a request short; `stop_between` is looked at
    // only in this loop. When both are set, this loop follows `cancel`.
    const std::atomic<bool>* stop = call.cancel ? call.cancel : call.stop_between;
    for (int attempt = 0; attempt < std::max(1, p.attempts); ++attempt) {
      if (attempt > 0) SleepUnlessCancelled(RetryDelayMs(p, attempt), stop);
      // Catches a flag raised during the sleep, and one already up before the first attempt, in
      // which case nothing is sent.
      if (stop && stop->load()) return core::Failf("{}: interrupted", Where(call));
      Outcome o = Once(call);
      if (o.cancelled) return core::Failf("{}: interrupted", Where(call));
      if (!o.resp) {
        last = o.Detail(call.method);
        if (!o.failure.retryable) return core::Failf("{}: {}", Where(call), last);
        continue;
      }
      long st = o.resp->status;
      // CompleteMultipartUpload can fail after its 200 has been sent.
      bool error_in_ok = Ok(st) && call.method == "POST" && IsErrorDocument(o.resp->body);
      // An accepted status comes back as a success, so a caller that passes `accept` must look at
      // the status itself where the difference matters.
      if ((Ok(st) && !error_in_ok) || (accept && accept(st))) return std::move(*o.resp);
      last = Answer(*o.resp);
      // A 400 RequestTimeout is the store's word for a transfer that stalled.
      bool stalled = st == 400 && ParseErrorBody(o.resp->body).code == "RequestTimeout";
      // An error inside a 200 and a stalled 400 need their own tests, since IsRetryable is false
      // for both statuses and would end the loop here.
      if (!error_in_ok && !stalled && !IsRetryable(st, false))
        return core::Failf("{}: {}", Where(call), last);
    }
    // Reports the reason of the last attempt only; earlier ones are overwritten.
    return core::Failf("{}: {} (after {} attempts)", Where(call), last, std::max(1, p.attempts));
  }

 private:
  const S3Client& c_;
  const AwsSettings& s_;
};

}  // namespace

// Sends the whole object in one request. `body` is a view that is read again on each attempt, so
// its bytes must stay unchanged until this returns. No overall limit is set, as the time depends
// on the size; a stalled transfer is still ended after kStalled.
core::Result<void> S3Client::PutObject(const std::string& bucket, const std::string& key,
                                       std::string_view body, const std::atomic<bool>* cancel) {
  Call c{"upload", "PUT", &bucket, &key};
  c.body = body;
  c.send_body = true;
  c.cancel = cancel;
  auto r = Sender(*this).Retried(c, retry_);
  if (!r) return std::unexpected(r.error());
  return {};
}

core::Result<ObjectInfo> S3Client::HeadObject(const std::string& bucket, const std::string& key,
                                              const RetryPolicy* retry) {
  const RetryPolicy& p = retry ? *retry : retry_;
  Call c{"read", "HEAD", &bucket, &key};
  c.timeout = p.small_answer_limit;
  Sender s(*this);
  // Both statuses are let through so that they get plainer messages below than the general refusal
  // text.
  auto r = s.Retried(c, p, [](long st) { return st == 404 || st == 403; });
  if (!r) return std::unexpected(r.error());
  // An answer to HEAD has no body to say more.
  if (r->status == 404)
    return core::Failf("{}: no such object or bucket (the store answered {})", s.Where(c),
                       r->status_text);
  if (r->status == 403)
    return core::Failf(
        "{}: access denied (the store answered {}): check the access key, the "
        "secret and the rights on the bucket",
        s.Where(c), r->status_text);
  ObjectInfo info{key, 0, r->Header("etag"), r->Header("last-modified")};
  std::string len = r->Header("content-length");
  try {
    // stoull throws on an empty string, so a missing length becomes an error instead of passing
    // for an empty object.
    info.size = std::stoull(len);
  } catch (...) {
    return core::Failf("{}: the store sent no valid Content-Length", s.Where(c));
  }
  // GetRange leaves out If-Match when it is given an empty ETag, so reads of such an object would
  // not notice a replacement.
  if (info.etag.empty()) return core::Failf("{}: the store sent no ETag", s.Where(c));
  return info;
}

// Follows continuation tokens page by page and filters each page again. With prefix "a/", "a/x" is
// kept, while "a/" itself and "a/b/c" are dropped. An error on a later page discards what was
// collected, so a caller never takes a partial list for a full one.
core::Result<std::vector<ObjectInfo>> S3Client::ListObjects(const std::string& bucket,
                                                            const std::string& prefix) {
  std::vector<ObjectInfo> out;
  std::string token;
  const std::string none;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c{"list", "GET", &bucket, &prefix};
    // The request goes to the bucket, not to an object: the prefix belongs in the query and,
    // through `shown`, in the messages.
    c.key = &none;
    c.shown = &prefix;
    c.timeout = retry_.small_answer_limit;
    c.query = {{"list-type", "2"}, {"prefix", prefix}, {"delimiter", "/"}};
    if (!token.empty()) c.query.emplace_back("continuation-token", token);
    Sender s(*this);
    auto r = s.Retried(c, retry_);
    if (!r) return std::unexpected(r.error());
    auto p = ParseListBucket(r->body);
    if (!p) return core::Wrapf(p.error(), "list s3://{}/{} at {}: {}", bucket, prefix, Endpoint());
    // What a store that ignores the prefix or the delimiter sends beyond
    // them is not "directly under the prefix".
    for (auto& o : p->objects)
      if (o.key.starts_with(prefix) && o.key.size() > prefix.size() &&
          o.key.find('/', prefix.size()) == std::string::npos)
        out.push_back(std::move(o));
    if (!p->truncated) return out;
    // A repeated token would fetch the same page again and add its objects twice, so it is treated
    // like a missing one.
    if (p->next_token.empty() || p->next_token == token)
      return core::Failf(
          "list s3://{}/{} at {}: the store said the list goes on but gave no "
          "continuation token",
          bucket, prefix, Endpoint());
    token = p->next_token;
  }
  return core::Failf("list s3://{}/{} at {}: more than {} pages", bucket, prefix, Endpoint(),
                     kMaxPages);
}

core::Result<void> S3Client::DeleteObject(const std::string& bucket, const std::string& key,
                                          const RetryPolicy* retry) {
  const RetryPolicy& p = retry ? *retry : retry_;
  Call c{"delete", "DELETE", &bucket, &key};
  c.timeout = p.small_answer_limit;
  auto r = Sender(*this).Retried(c, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Works like ListObjects but sends no delimiter, so uploads deeper under the prefix are asked for
// as well. The position is a pair of markers, since one key can have several unfinished uploads.
core::Result<std::vector<MultipartUpload>> S3Client::ListMultipartUploads(
    const std::string& bucket, const std::string& prefix) {
  std::vector<MultipartUpload> out;
  std::string key_marker, id_marker;
  const std::string none;
  for (int page = 0; page < kMaxPages; ++page) {
    Call c{"list the unfinished uploads of", "GET", &bucket, &none};
    c.shown = &prefix;
    c.query = {{"uploads", ""}, {"prefix", prefix}};
    c.timeout = retry_.small_answer_limit;
    if (!key_marker.empty()) c.query.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) c.query.emplace_back("upload-id-marker", id_marker);
    auto r = Sender(*this).Retried(c, retry_);
    if (!r) return std::unexpected(r.error());
    auto p = ParseListUploads(r->body);
    if (!p)
      return core::Wrapf(p.error(), "list the unfinished uploads of s3://{}/{} at {}: {}", bucket,
                         prefix, Endpoint());
    for (auto& u : p->uploads) out.push_back(std::move(u));
    if (!p->truncated) return out;
    // An unchanged key alone is still progress: going from ("k", "1") to ("k", "2") moves on
    // within one key, and only the same pair again means the listing is stuck.
    if (p->next_key_marker.empty() ||
        (p->next_key_marker == key_marker && p->next_upload_id_marker == id_marker))
      return core::Failf(
          "list the unfinished uploads of s3://{}/{} at {}: the store said the "
          "list goes on but gave no marker",
          bucket, prefix, Endpoint());
    key_marker = p->next_key_marker;
    id_marker = p->next_upload_id_marker;
  }
  return core::Failf("list the unfinished uploads of s3://{}/{} at {}: more than {} pages", bucket,
                     prefix, Endpoint(), kMaxPages);
}

// Takes no cancel flag, because it often runs when that flag is already up and would otherwise
// stop before sending anything. The retry policy comes from the caller, so SetRetryPolicy has no
// effect here.
core::Result<void> S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                                  const std::string& upload_id,
                                                  const RetryPolicy& retry) {
  Call c{"abort the upload of", "DELETE", &bucket, &key};
  c.query = {{"uploadId", upload_id}};
  // It runs on the way out, after a failure or an interrupt: bounded.
  c.timeout = std::chrono::seconds(15);
  // An upload the store no longer has is as good as aborted.
  auto r = Sender(*this).Retried(c, retry, [](long st) { return st == 404; });
  if (!r) return std::unexpected(r.error());
  return {};
}

core::Result<std::string> S3Client::CreateMultipartUpload(const std::string& bucket,
                                                          const std::string& key,
                                                          const std::atomic<bool>* cancel) {
  Call c{"start the upload of", "POST", &bucket, &key};
  c.query = {{"uploads", ""}};
  c.send_body = true;
  // Cut short, the upload may exist in the store with an id nobody knows;
  // let it answer (bounded), so an interrupt can abort what it made.
  c.stop_between = cancel;
  c.timeout = std::chrono::seconds(15);
  Sender s(*this);
  auto r = s.Retried(c, retry_);
  if (!r) return std::unexpected(r.error());
  // The id is needed by every later step of the upload. A successful answer without a readable id
  // is an error and is not sent again, as a repeat would start a second upload.
  auto id = ParseUploadId(r->body);
  if (!id) return core::Wrapf(id.error(), "{}: {}", s.Where(c));
  return id;
}

// Uploads one part and returns its ETag, which the caller must keep with the number for
// CompleteMultipartUpload. A retry sends the same number and upload id, so it replaces the part
// rather than adding another. The bytes behind `body` must stay in place until this returns.
core::Result<std::string> S3Client::UploadPart(const std::string& bucket, const std::string& key,
                                               const std::string& upload_id, int number,
                                               std::string_view body,
                                               const std::atomic<bool>* cancel) {
  Call c{fmt::format("upload part {} of", number), "PUT", &bucket, &key};
  c.query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
  c.body = body;
  c.send_body = true;
  c.cancel = cancel;
  Sender s(*this);
  auto r = s.Retried(c, retry_);
  if (!r) return std::unexpected(r.error());
  std::string etag = r->Header("etag");
  if (etag.empty()) return core::Failf("{}: the store sent no ETag for the part", s.Where(c));
  return etag;
}

core::Result<void> S3Client::CompleteMultipartUpload(const std::string& bucket,
                                                     const std::string& key,
                                                     const std::string& upload_id,
                                                     const std::vector<CompletedPart>& parts,
                                                     const std::atomic<bool>* cancel) {
  Call c{"complete the upload of", "POST", &bucket, &key};
  c.query = {{"uploadId", upload_id}};
  // Call holds only a view of the body, so this string has to live until Retried is done.
  std::string body = CompleteMultipartBody(parts);
  c.body = body;
  c.send_body = true;
  // This is a POST, so Retried also looks for an error document inside a 200 before it reports
  // success.
  c.cancel = cancel;
  c.headers = {{"Content-Type", "application/xml"}};
  // Stores may take minutes to join many parts, sending blanks meanwhile.
  c.timeout = std::max<std::chrono::milliseconds>(retry_.small_answer_limit, kJoinLimit);
  auto r = Sender(*this).Retried(c, retry_);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Runs its own retry loop instead of Retried, since `out` has to be cut back to the caller's bytes
// before each attempt and a refusal has to be told apart from data after it has arrived.
core::Result<void> S3Client::GetRange(const std::string& bucket, const std::string& key,
                                      const std::string& if_match, uint64_t offset, uint64_t length,
                                      std::string& out, const std::atomic<bool>* cancel) {
  // An empty range has no form in the Range header, and with offset 0 the end below would wrap
  // around to the largest 64-bit value.
  if (length == 0) return {};
  Call c{"read", "GET", &bucket, &key};
  // Both ends are inclusive: offset 100 and length 50 ask for "bytes=100-149".
  c.headers = {{"Range", fmt::format("bytes={}-{}", offset, offset + length - 1)}};
  if (!if_match.empty()) c.headers.emplace_back("If-Match", if_match);
  c.cancel = cancel;
  // What `out` held before the call ends here; rollbacks go back to this size and never below it.
  size_t start = out.size();
  uint64_t got = 0;
  // The body goes straight into `out`; an error answer (small XML, maybe
  // longer than a short range) lands there too and is taken back out once
  // the status shows what it was.
  constexpr uint64_t kRefusalRoom = 64 << 10;
  // Runs before the status is judged, so it cannot tell data from an error text. A 10-byte range
  // therefore still takes up to 64 KiB, which leaves room for a refusal, and the exact length is
  // checked afterwards. Returning false refuses the piece.
  c.on_body = [&](std::string_view piece) {
    if (got + piece.size() > std::max(length, kRefusalRoom)) return false;  // far more than asked
    out.append(piece);
    got += piece.size();
    return true;
  };
  Sender s(*this);
  const RetryPolicy& p = retry_;
  std::string last;
  for (int attempt = 0; attempt < p.attempts; ++attempt) {
    if (attempt > 0) SleepUnlessCancelled(RetryDelayMs(p, attempt), cancel);
    // Drops what a broken attempt left behind; otherwise the next one would append after half a
    // range.
    out.resize(start);
    got = 0;
    Outcome o = s.Once(c);
    if (o.cancelled) return core::Failf("{}: interrupted", s.Where(c));
    if (!o.resp) {
      last = o.Detail(c.method);
      if (!o.failure.retryable) return core::Failf("{}: {}", s.Where(c), last);
      continue;
    }
    long st = o.resp->status;
    // A 200 means the Range was ignored and the whole object sent. From offset 0 that is usable if
    // the object is exactly `length` bytes, which the count below checks. At any other offset the
    // bytes are the wrong ones, so a 200 falls through to the refusal path and fails there.
    if (st == 206 || (st == 200 && offset == 0)) {
      // A cache or proxy on the way may answer another range than asked for.
      std::string want = fmt::format("bytes {}-{}/", offset, offset + length - 1);
      // The slash that ends `want` closes the number, so an answer of 100-1490 does not pass for
      // 100-149. The total size after it is not compared.
      std::string range = o.resp->Header("content-range");
      if (st == 206 && !range.starts_with(want))
        return core::Failf("{}: asked for {}, the store sent {}", s.Where(c),
                           want.substr(0, want.size() - 1),
                           range.empty() ? "a part without a Content-Range" : range);
      if (got > length)
        return core::Failf("{}: the store sent {} bytes for a range of {} at offset {}", s.Where(c),
                           got, length, offset);
      if (got != length)
        return core::Failf("{}: the download ended after {} of {} bytes at offset {}", s.Where(c),
                           got, length, offset);
      return {};
    }
    // on_body put the refusal into `out`, but Answer reads it from the response. It has to be
    // copied over before the resize removes it.
    o.resp->body = out.substr(start);
    out.resize(start);
    last = s.Answer(*o.resp);
    // The If-Match condition failed. Trying again cannot help, and bytes of the new object must
    // not be mixed with those already read from the old one.
    if (st == 412)
      return core::Failf(
          "{}: the object was replaced since it was opened (ETag {} no longer "
          "matches): {}",
          s.Where(c), if_match, last);
    if (!IsRetryable(st, false)) return core::Failf("{}: {}", s.Where(c), last);
  }
  return core::Failf("{}: {} (after {} attempts)", s.Where(c), last, p.attempts);
}

}  // namespace objstore
