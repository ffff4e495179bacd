/*
 * Settles on one access and refresh token pair and writes it to the token store and the service
 * configurations as one set. resolveTokens looks for each half separately, first in the store,
 * then in the auth configuration, and generates it if both lack it. insertTokens then stages all
 * the files and commits them together, so services sharing the pair do not end up with different
 * values when one file fails. Values are checked before writing because they go into YAML and JSON
 * unescaped.
 */
#include "setup/tokens.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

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
    // getrandom may return fewer bytes than asked, so each round continues at offset `got`; a call
    // interrupted by a signal is simply repeated.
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
  // An unreadable store looks the same as an empty one, which sends resolveTokens on to the auth
  // configuration.
  return text ? ParseTokenStore(*text) : tokenPair{};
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
  // A store holding access=A but no refresh keeps A and looks only for the refresh token in the
  // configuration.
  if (t.Access.empty() || t.Refresh.empty()) {
    tokenPair cfg;
    if (auto r = readTokensFromConfig(tm, kAuthConfigPath); r) {
      cfg = *r;
    } else {
      // Not fatal: cfg stays empty, and the halves still missing are generated below.
      console::Warnf("Cannot read existing tokens: {}", r.error().text());
    }
    tokenPair taken;
    // A configuration value equal to this literal counts as no token. Only halves the store lacks
    // are taken, so the check below cannot reject a configuration value that would go unused.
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
  return t;
}

// Replaces one file immediately and on its own, whereas prepareTokensInFile adds to a set that is
// committed as a group.
core::Result<void> replaceTokensInFile(const std::string& path, const tokenPair& t) {
  auto text = host::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto updated = ReplaceTokens(*text, t);
  if (updated == *text) return {};  // unchanged files keep their mtime
  return host::AtomicWrite(path, updated);
}

namespace {

// "WHAT: CAUSE; nothing was changed", keeping the cause.
std::unexpected<core::Error> Unchanged(const core::Error& cause, const std::string& what) {
  // Use this only before the commit or after a complete put-back, because the message tells the
  // operator that the files are as they were.
  return std::unexpected(
      cause.wrapped_as(fmt::format("{}: {}; {}", what, cause.text(), kTokensLeftAsTheyWere)));
}

core::Result<void> prepareTokensInFile(host::AtomicFileSet& set, const std::string& path,
                                       const tokenPair& t) {
  auto text = host::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto updated = ReplaceTokens(*text, t);
  if (updated == *text) return {};  // unchanged files keep their mtime
  return set.Add(path, updated);
}

}  // namespace

core::Result<void> insertTokens(catalog::OxaManager&, const tokenPair& t,
                                const std::optional<StoreUpdate>& store) {
  // Callers check where the pair came from; this keeps any other path from
  // writing a value that breaks the files.
  if (auto r = CheckTokenPair(t, "the tokens to insert"); !r) return r;
  host::AtomicFileSet set;
  if (store) {
    // Creating the directory and staging the store share `r`, so either failure takes the same
    // path: an error if the store is required, otherwise a warning while the configurations go
    // ahead.
    auto r = host::MkdirAll("/opt/balo-oxa", 0755);
    // Secrets: 0600 whatever the file had before.
    if (r) r = set.Add(kTokenStorePath, store->text, {.new_mode = 0600, .force_mode = true});
    if (!r && store->required)
      return Unchanged(r.error(), fmt::format("failed to write token store {}", kTokenStorePath));
    if (!r) console::Warnf("Failed to persist tokens to {}: {}", kTokenStorePath, r.error().text());
  }
  console::Infof("Inserting tokens into service configs...");
  std::vector<std::string> files;
  for (const char* pattern : kTargetPatterns) {
    auto found = host::Glob(pattern);
    if (!found) return core::Wrapf(found.error(), "failed to glob {}: {}", pattern);
    files.insert(files.end(), found->begin(), found->end());
  }
  // Only a definite yes adds this file; otherwise it is left out without an error.
  if (host::PathExists(kWebsocketJson) == host::Exists::kYes) files.push_back(kWebsocketJson);
  // Every file is staged before Commit, so an unreadable last file stops the run while the earlier
  // ones are still untouched.
  for (const auto& f : files)
    if (auto r = prepareTokensInFile(set, f, t); !r)
      return Unchanged(r.error(), fmt::format("failed to replace tokens in {}", f));
  if (auto r = set.Commit(); !r) {
    const std::string& f = set.FailedPath();
    if (f.empty()) return r;  // interrupted before anything was written
    std::string what = f == kTokenStorePath ? fmt::format("failed to write token store {}", f)
                                            : fmt::format("failed to replace tokens in {}", f);
    // A failed commit ends in one of two states. If putting files back failed as well, they may
    // disagree and the message asks for another run; otherwise the previous contents are in place
    // again.
    if (set.PutBackFailed())
      return std::unexpected(r.error().wrapped_as(
          fmt::format("{}: {}; the token files now hold different pairs: fix the cause and run "
                      "this command again",
                      what, r.error().text())));
    return Unchanged(r.error(), what);
  }
  console::Successf("Tokens inserted successfully");
  return {};
}

// Running this again keeps a stored pair, since resolveTokens reads back what FormatTokenStore
// wrote; existing tokens are not rotated.
core::Result<void> ConfigureOxaTokens(catalog::OxaManager& tm) {
  auto t = resolveTokens(tm);
  if (!t) return core::Wrapf(t.error(), "failed to resolve tokens: {}");
  // The store is written every time, with the configurations, even when
  // nothing changed: that also gives it mode 0600 again.
  if (auto r = insertTokens(tm, *t, StoreUpdate{FormatTokenStore(*t)}); !r)
    return core::Wrapf(r.error(), "failed to insert tokens: {}");
  return {};
}

}  // namespace setup
