// The platform's APT source entry and its signing keyring.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace packages {

inline constexpr const char* kKeyringPath = "/usr/share/keyrings/balo-archive-keyring.gpg";

struct Repository {
  bool Enabled = true;
  std::string Options;
  std::string URL;
  std::string Distribution;
  std::string Component;
  std::string Name;
  std::string ConfigFile;

  core::Result<void> AddRepository() const;
  core::Result<void> DownloadAndInstallKey() const;
  bool checkConfigFile() const;
  std::vector<std::string> acceptableLines() const;
  std::string ExpectedEntry() const;
};

// The one definition that install, update and search set-up use.
Repository PlatformRepository();

std::string ubuntuVersionID();
std::string parseVersionID(std::string_view os_release);

}  // namespace packages
