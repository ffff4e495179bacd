// The platform's two shared secrets: the token store, and their injection
// into every service configuration.
#pragma once

#include <optional>
#include <string>

#include "catalog/oxa_manager.h"
#include "core/error.h"
#include "setup/token_text.h"

namespace setup {

inline constexpr const char* kTokenStorePath = "/opt/balo-oxa/.oxa_ctl_tokens";
inline constexpr const char* kAuthConfigPath =
    "/opt/balo-oxa/manager/manager-balo-auth/application-prod.yml";

// The values the packages ship before tokens are injected.
inline constexpr const char* kAccessPlaceholder = "unsetPrimaryValue";
inline constexpr const char* kRefreshPlaceholder = "unsetRenewalMarker";

using tokenPair = TokenPair;

// How a failed token change ends its error, when nothing was written.
inline constexpr const char* kTokensLeftAsTheyWere =
    "the token store and every service configuration were left as they were";

// Resolves the pair and writes it into the store and every configuration.
core::Result<void> ConfigureOxaTokens(catalog::OxaManager& tm);
// The pair to use: the store's, else the auth configuration's, else new
// ones. Writing them is left to insertTokens, with the configurations.
core::Result<tokenPair> resolveTokens(catalog::OxaManager& tm);
tokenPair readTokenStore();
core::Result<tokenPair> readTokensFromConfig(catalog::OxaManager& tm, const std::string& path);

// The token store's new text, written with the configurations.
struct StoreUpdate {
  std::string text;
  // A restore's store must be written: the configurations alone would be
  // rewritten with the old pair by the next update. Otherwise an unwritable
  // store only warns, and the next run takes the pair from the auth
  // configuration.
  bool required = false;
};

// Writes the pair into every service configuration (and the store) as one
// change: every file that changes is prepared first, and if one cannot be,
// none is written; a file that fails at the end puts back those replaced
// before it. The error names the file and says whether the files were left
// as they were.
core::Result<void> insertTokens(catalog::OxaManager& tm, const tokenPair& t,
                                const std::optional<StoreUpdate>& store = std::nullopt);
core::Result<void> replaceTokensInFile(const std::string& path, const tokenPair& t);
core::Result<std::string> generateToken();

}  // namespace setup
