// Package records as dpkg and APT report them.
#pragma once

#include <cstdint>
#include <string>

namespace packages {

struct Package {
  std::string Name;
  std::string Status;  // "installed" means fully installed
  std::string Architecture;
  std::string Version;
  std::string ShortDescription;
  int64_t InstalledSizeKB = 0;
};

struct VersionInfo {
  std::string Name;
  std::string Installed;  // "(none)" or empty when not installed
  std::string Candidate;

  bool IsInstalled() const { return !Installed.empty() && Installed != "(none)"; }
  // Text comparison on purpose: APT already chose the candidate.
  bool NeedsUpgrade() const {
    return IsInstalled() && !Candidate.empty() && Candidate != Installed;
  }
};

}  // namespace packages
