#include "setup/tokens.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "console/log.h"
#include "host/files.h"

namespace setup {
namespace {

constexpr const char* kTargetPatterns[] = {"/opt/balo-oxa/manager/*/application-prod.yml",
                                           "/opt/balo-oxa/gateway/*/application-prod.yml"};
constexpr const char* kWebsocketJson =
    "/opt/balo-oxa/gateway/gateway-balo-oxa-websocket/gateway-balo-oxa-websocket.json";

}  // namespace

core::Result<std::string> generateToken() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Failf("reading random bytes: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return TokenFromBytes(bytes);
}

tokenPair readTokenStore() {
  auto text = host::ReadFile(kTokenStorePath);
  return text ? ParseTokenStore(*text) : tokenPair{};
}

core::Result<void> writeTokenStore(const tokenPair& t) {
  if (auto r = host::MkdirAll("/opt/balo-oxa", 0755); !r) return r;
  // Secrets: 0600 whatever the file had before.
  return host::AtomicWrite(kTokenStorePath, FormatTokenStore(t),
                           {.new_mode = 0600, .force_mode = true});
}

core::Result<tokenPair> readTokensFromConfig(catalog::OxaManager&, const std::string& path) {
  auto text = host::ReadFile(path);
  if (!text) return core::Wrapf(text.error(), "failed to read config file: {}");
  return ReadTokensFromConfigText(*text);
}

// A value that would break the files it is written into stops the run before
// the store or any configuration is touched.
core::Result<tokenPair> resolveTokens(catalog::OxaManager& tm) {
  tokenPair t = readTokenStore();
  if (auto r = CheckTokenValues(t, fmt::format("token store {}", kTokenStorePath)); !r)
    return std::unexpected(r.error());
  if (t.Access.empty() || t.Refresh.empty()) {
    tokenPair cfg;
    if (auto r = readTokensFromConfig(tm, kAuthConfigPath); r) {
      cfg = *r;
    } else {
      console::Warnf("Cannot read existing tokens: {}", r.error().text());
    }
    tokenPair taken;
    if (t.Access.empty() && cfg.Access != "unsetPrimaryValue") taken.Access = cfg.Access;
    if (t.Refresh.empty() && cfg.Refresh != "unsetRenewalMarker") taken.Refresh = cfg.Refresh;
    if (auto r = CheckTokenValues(taken, fmt::format("auth configuration {}", kAuthConfigPath)); !r)
      return std::unexpected(r.error());
    if (!taken.Access.empty()) t.Access = taken.Access;
    if (!taken.Refresh.empty()) t.Refresh = taken.Refresh;
  }
  if (t.Access.empty()) {
    auto g = generateToken();
    if (!g) return core::Wrapf(g.error(), "failed to generate access token: {}");
    t.Access = *g;
  }
  if (t.Refresh.empty()) {
    auto g = generateToken();
    if (!g) return core::Wrapf(g.error(), "failed to generate refresh token: {}");
    t.Refresh = *g;
  }
  if (auto r = writeTokenStore(t); !r)
    console::Warnf("Failed to persist tokens to {}: {}", kTokenStorePath, r.error().text());
  return t;
}

core::Result<void> replaceTokensInFile(const std::string& path, const tokenPair& t) {
  auto text = host::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto updated = ReplaceTokens(*text, t);
  if (updated == *text) return {};  // unchanged files keep their mtime
  return host::AtomicWrite(path, updated);
}

core::Result<void> insertTokens(catalog::OxaManager&, const tokenPair& t) {
  console::Infof("Inserting tokens into service configs...");
  // Callers check where the pair came from; this keeps any other path from
  // writing a value that breaks the files.
  if (auto r = CheckTokenPair(t, "the tokens to insert"); !r) return r;
  for (const char* pattern : kTargetPatterns) {
    auto files = host::Glob(pattern);
    if (!files) return core::Wrapf(files.error(), "failed to glob {}: {}", pattern);
    for (const auto& f : *files)
      if (auto r = replaceTokensInFile(f, t); !r)
        return core::Wrapf(r.error(), "failed to replace tokens in {}: {}", f);
  }
  if (host::PathExists(kWebsocketJson) == host::Exists::kYes) {
    if (auto r = replaceTokensInFile(kWebsocketJson, t); !r)
      return core::Wrapf(r.error(), "failed to replace tokens in {}: {}", kWebsocketJson);
  }
  console::Successf("Tokens inserted successfully");
  return {};
}

core::Result<void> ConfigureOxaTokens(catalog::OxaManager& tm) {
  auto t = resolveTokens(tm);
  if (!t) return core::Wrapf(t.error(), "failed to resolve tokens: {}");
  if (auto r = insertTokens(tm, *t); !r)
    return core::Wrapf(r.error(), "failed to insert tokens: {}");
  return {};
}

}  // namespace setup
