// Questions to the dpkg database and APT, and package installation.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/process.h"
#include "packages/package.h"
#include "packages/removal_guard.h"

namespace packages {

std::vector<Package> parseDpkgQueryOutput(std::string_view text);
core::Result<std::vector<Package>> Search(const std::string& pattern);
core::Result<Package> PackageFromName(const std::string& name);

core::Result<std::string> CheckForUpdates();
// dpkg's answers to a changed configuration file: take the default action,
// otherwise keep the installed file; never ask.
inline const std::vector<std::string> kDpkgKeepConfigOptions = {
    "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold"};

// "install", "-y", kDpkgKeepConfigOptions, then NAMES: the arguments of
// every apt-get install this tool runs.
std::vector<std::string> InstallArgs(const std::vector<std::string>& names);

// apt-get install of PKGS through GUARD, which simulates it first and stops
// it before it would remove a package nobody was shown. Returns the combined
// output; the error (if any, a refusal included) travels with it.
host::Outcome Install(const std::vector<Package>& pkgs, const RemovalGuard& guard);
// Install, with apt-get's own output added to a failure: its words are what
// tell the operator why a package failed.
core::Result<void> InstallExplained(const std::vector<Package>& pkgs, const RemovalGuard& guard);
// An apt-get outcome as a result, its output added to a failure.
core::Result<void> Explained(const host::Outcome& outcome);

VersionInfo parsePolicyOutput(const std::string& name, std::string_view text);
core::Result<VersionInfo> GetVersionInfo(const std::string& name);

core::Result<std::vector<Package>> GetCommonUtils();

// Installs a fixed list one package at a time, in order.
struct PackageManager {
  std::vector<Package> Packages;
  core::Result<void> Install(const RemovalGuard& guard) const;
};

}  // namespace packages
