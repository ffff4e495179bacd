// The platform's two shared secrets: the token store, and their injection
// into every service configuration.
#pragma once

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

core::Result<void> ConfigureOxaTokens(catalog::OxaManager& tm);
core::Result<tokenPair> resolveTokens(catalog::OxaManager& tm);
tokenPair readTokenStore();
core::Result<void> writeTokenStore(const tokenPair& t);
core::Result<tokenPair> readTokensFromConfig(catalog::OxaManager& tm, const std::string& path);
core::Result<void> insertTokens(catalog::OxaManager& tm, const tokenPair& t);
core::Result<void> replaceTokensInFile(const std::string& path, const tokenPair& t);
core::Result<std::string> generateToken();

}  // namespace setup
