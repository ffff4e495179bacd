/*
 * Asks the operator for an address, a password, a heap size and a shard limit. Each prompt loops
 * over a fixed number of attempts, warns about a bad answer and asks again, and returns an error
 * once the attempts are used up; the number prompts take an empty answer as the default. Two
 * parsers that print nothing do the checking: the address parser splits the typed text and returns
 * its warnings for the caller to show, and it uses the decimal parser for the port.
 */
#include "search/search_prompts.h"

#include <arpa/inet.h>

#include <charconv>

#include "console/log.h"
#include "console/prompt.h"
#include "core/text.h"

namespace search {
namespace {

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool isPlainHostName(std::string_view h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!isHostNameChar(c)) return false;
  return true;
}

bool isIPv6Literal(std::string_view h) {
  in6_addr a;
  return ::inet_pton(AF_INET6, std::string(h).c_str(), &a) == 1;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  return true;
}

}  // namespace

// The sign is cut off and put back at the end, so +5 gives 5 and +-5 nothing. Values beyond
// int64_t give nothing rather than a clipped number.
std::optional<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return s.starts_with('-') ? -n : n;
}

EsAddress parseEsAddress(std::string_view typed) {
  EsAddress out;
  if (typed.empty()) return out;
  if (typed.starts_with("https://")) {
    out.warnings.push_back("https is not supported yet, use http");
    return out;
  }
  std::string text(typed);
  // A bare db:9200 gets the http scheme in front, so both ways of typing take the same path below.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto invalid = [&] {
    out.warnings.push_back(
        fmt::format("Invalid address {} — expected http://host[:port]", core::Quote(text)));
    return out;
  };
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid();

  size_t sep = text.find("://");
  std::string scheme = core::ToLower(text.substr(0, sep));
  if (!validScheme(scheme) || scheme != "http") return invalid();
  std::string_view rest = std::string_view(text).substr(sep + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view path;
  // A query or fragment is cut off without a warning; a path is warned about below.
  if (authEnd != std::string_view::npos && rest[authEnd] == '/') {
    path = rest.substr(authEnd);
    path = path.substr(0, path.find_first_of("?#"));
  }
  // Typed credentials are dropped, not used. The last @ counts, since a password may hold one too:
  // of user:a@b@db:9200 only db:9200 is left.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port;
  // Brackets set the colons of an IPv6 address apart from the port: [::1]:9200 gives host ::1 and
  // port 9200. Without them ::1 splits at its last colon, leaving a lone colon as host, which is
  // refused.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid();
      port = after.substr(1);
    }
    if (!isIPv6Literal(host)) return invalid();
  } else {
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!isPlainHostName(host)) return invalid();
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return invalid();

  if (!path.empty() && path != "/")
    out.warnings.push_back(fmt::format("URL path {} is ignored", core::Quote(path)));

  int portNumber = kDefaultEsPort;
  // No port, or a colon with nothing after it, keeps the default 9200.
  if (!port.empty()) {
    auto n = parseDecimal(port);
    // A port that cannot exist would only fail later, at every connection.
    if (!n || *n < 1 || *n > 65535) {
      out.warnings.push_back(fmt::format("Invalid port {}", core::Quote(port)));
      return out;
    }
    portNumber = static_cast<int>(*n);
  }
  // User and password stay empty; setupRemote fills them in after asking.
  out.conn = EsConnection{std::string(host), portNumber, "", ""};
  return out;
}

core::Result<EsConnection> promptEsAddress() {
  // An empty line uses up an attempt without a warning. A good address may still come with
  // warnings, so these are shown before it is returned.
  for (int attempt = 0; attempt < kPromptAttempts; ++attempt) {
    auto typed =
        console::promptLine("Elasticsearch address, http only (e.g. http://10.0.0.5:9200): ");
    auto parsed = parseEsAddress(typed);
    for (const auto& w : parsed.warnings) console::Warnf("{}", w);
    if (parsed.conn) return *parsed.conn;
  }
  return core::Fail("no valid Elasticsearch address entered");
}

core::Result<std::string> promptNewPassword() {
  for (int attempt = 0; attempt < kPromptAttempts; ++attempt) {
    auto first = console::promptPassword(
        fmt::format("Password for the Elasticsearch {} user: ", core::Quote(kEsPlatformUser)));
    if (!first) return std::unexpected(first.error());
    // The length is counted in bytes, so a letter of two bytes counts twice. A short entry or a
    // mismatch costs an attempt, while a failed read ends the prompt at once.
    if (first->size() < kMinPasswordLength) {
      console::Warnf("Password must be at least {} characters long", kMinPasswordLength);
      continue;
    }
    auto second = console::promptPassword("Repeat password: ");
    if (!second) return std::unexpected(second.error());
    if (*first != *second) {
      console::Warnf("Passwords do not match");
      continue;
    }
    return *first;
  }
  return core::Fail("no valid password entered");
}

core::Result<int> promptHeapSize() {
  for (int attempt = 0; attempt < kPromptAttempts; ++attempt) {
    auto answer = console::promptLine(fmt::format(
        "Memory limit for Elasticsearch in GB (0 for no limit) [{}]: ", kDefaultHeapGB));
    if (answer.empty()) return kDefaultHeapGB;
    auto n = parseDecimal(answer);
    // 0 is a valid answer and means that the heap setting is left alone; the upper bound also
    // makes the cast to int lossless.
    if (n && *n >= 0 && *n <= kMaxHeapGB) return static_cast<int>(*n);
    console::Warnf("Expected a number of gigabytes between 0 and {}", kMaxHeapGB);
  }
  return core::Fail("no valid heap size entered");
}

core::Result<int64_t> promptMaxShards() {
  for (int attempt = 0; attempt < kPromptAttempts; ++attempt) {
    auto answer = console::promptLine(fmt::format(
        "How many indices (shards) may the search database hold? Larger installations need more "
        "[{}]: ",
        kDefaultMaxShards));
    if (answer.empty()) return kDefaultMaxShards;
    auto n = parseDecimal(answer);
    if (!n || *n <= 0) {
      console::Warnf("Expected a positive number");
      continue;
    }
    // Outside the recommended range the number is still taken: 3000 draws a warning and is
    // returned.
    if (*n < kRecommendedMaxShardsLow || *n > kRecommendedMaxShardsHigh)
      console::Warnf("Recommended range is {} to {}", kRecommendedMaxShardsLow,
                     kRecommendedMaxShardsHigh);
    return *n;
  }
  return core::Fail("no valid shard limit entered");
}

}  // namespace search
