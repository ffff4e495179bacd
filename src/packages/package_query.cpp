/*
 * Asks dpkg and APT about packages by running their command-line tools and parsing what they
 * print, and installs packages. A query builds its process spec with Combined and Listing, runs
 * it, checks the exit status and hands the text to a parser that starts no process itself.
 * Installations go through the caller's RemovalGuard instead, and their output travels beside the
 * error until Explained joins the two.
 */
#include "packages/package_query.h"

#include <re2/re2.h>

#include <charconv>
#include <set>

#include "console/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "host/process.h"

namespace packages {
namespace {

// The field order is the index order in parseDpkgQueryOutput. The summary stands last, so a tab
// inside it can only shorten the description and never shifts another field.
constexpr const char* kDpkgFormat =
    "-f=${Package}\t${Architecture}\t${db:Status-Status}\t${Version}\t${Installed-Size}\t${Binary:"
    "summary}\n";
constexpr size_t kMaxDpkgLine = 64 * 1024;

const RE2& InstalledRe() {
  static const RE2 re(R"((?m)^\s*Installed:\s+(.+)$)");
  return re;
}
const RE2& CandidateRe() {
  static const RE2 re(R"((?m)^\s*Candidate:\s+(.+)$)");
  return re;
}

host::ProcessSpec Combined(std::vector<std::string> argv) {
  host::ProcessSpec spec;
  spec.argv = std::move(argv);
  // The C locale keeps the tools' words in English; Search and the policy expressions match on
  // them.
  spec.extra_env = host::CLocaleEnv();
  // dpkg-query reports a pattern without matches on stderr, so Search finds that message in the
  // output only because both streams are merged.
  spec.combine_output = true;
  return spec;
}

// Output that is parsed (or measured) is kept whole.
host::ProcessSpec Listing(host::ProcessSpec spec) {
  spec.whole_output_limit = host::kListingLimit;
  return spec;
}

}  // namespace

std::vector<Package> parseDpkgQueryOutput(std::string_view text) {
  std::vector<Package> out;
  size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - start > kMaxDpkgLine) break;  // an over-long line ends the listing
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Without a final newline END is the text size, so START moves past it and the loop ends after
    // this line.
    start = end + 1;
    auto f = core::SplitKeep(line, '\t');
    if (f.size() < 6) {
      console::Warnf("Skipping malformed dpkg-query line: {}", core::Quote(line));
      continue;
    }
    Package p;
    p.Name = f[0];
    p.Architecture = f[1];
    p.Status = f[2];
    p.Version = f[3];
    int64_t kb = 0;
    auto [ptr, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), kb);
    // The whole field must be a number: "12x" or an empty field gives 0, and the package is still
    // listed.
    p.InstalledSizeKB = (ec == std::errc() && ptr == f[4].data() + f[4].size()) ? kb : 0;
    p.ShortDescription = f[5];
    out.push_back(std::move(p));
  }
  return out;
}

core::Result<std::vector<Package>> Search(const std::string& pattern) {
  auto r = host::Run(Listing(Combined({"dpkg-query", "-W", kDpkgFormat, pattern})));
  if (r) {
    if (auto st = host::RunStatus(*r); st) return parseDpkgQueryOutput(r->out);
  }
  std::string output = r ? r->out : "";
  // dpkg-query fails when nothing matches; for callers that is an empty list, not an error.
  if (core::Contains(output, "no packages found matching")) return std::vector<Package>{};
  std::string err = r ? host::RunStatus(*r).error().text() : r.error().text();
  return core::Failf("running dpkg-query: {} - {}", err, output);
}

// Succeeds even when dpkg does not know the package: the record then carries only the name and an
// empty Status, so callers must look at Status. The name is used as a search pattern, hence the
// exact comparison afterwards.
core::Result<Package> PackageFromName(const std::string& name) {
  auto found = Search(name);
  if (!found) return core::Wrapf(found.error(), "searching package {}: {}", name);
  for (auto& p : *found)
    if (p.Name == name) return p;
  return Package{.Name = name};
}

core::Result<std::string> CheckForUpdates() {
  console::Infof("Running apt-get update...");
  auto r = host::Run(Listing(Combined({"apt-get", "update", "-q"})));
  if (!r) return core::Wrapf(r.error(), "apt-get update: {}");
  if (auto st = host::RunStatus(*r); !st) return core::Wrapf(st.error(), "apt-get update: {}");
  return r->out;
}

std::vector<std::string> InstallArgs(const std::vector<std::string>& names) {
  // Keep the operator's edited configuration files and take the package's
  // default elsewhere, instead of stopping at dpkg's question.
  std::vector<std::string> args = {"install", "-y"};
  args.insert(args.end(), kDpkgKeepConfigOptions.begin(), kDpkgKeepConfigOptions.end());
  args.insert(args.end(), names.begin(), names.end());
  return args;
}

// All names are checked before apt-get is involved, so one empty name means that nothing is
// installed.
host::Outcome Install(const std::vector<Package>& pkgs, const RemovalGuard& guard) {
  std::vector<std::string> names;
  for (const auto& p : pkgs) {
    if (p.Name.empty()) return {"", core::Fail("apt-get install: invalid package with empty Name")};
    names.push_back(p.Name);
  }
  auto r = guard.Run(InstallArgs(names));
  if (!r) return {"", std::unexpected(r.error())};
  return std::move(*r);
}

core::Result<void> InstallExplained(const std::vector<Package>& pkgs, const RemovalGuard& guard) {
  return Explained(Install(pkgs, guard));
}

core::Result<void> Explained(const host::Outcome& r) {
  // A success, or a failure without output, passes through unchanged.
  if (r.status || r.output.empty()) return r.status;
  const auto& e = r.status.error();
  return std::unexpected(e.wrapped_as(fmt::format("{} (output: {})", e.text(), r.output)));
}

VersionInfo parsePolicyOutput(const std::string& name, std::string_view text) {
  VersionInfo v;
  v.Name = name;
  v.Installed = std::string(core::Trim(core::FirstCapture(text, InstalledRe())));
  v.Candidate = std::string(core::Trim(core::FirstCapture(text, CandidateRe())));
  return v;
}

core::Result<VersionInfo> GetVersionInfo(const std::string& name) {
  auto r = host::Run(Listing(Combined({"apt-cache", "policy", name})));
  if (!r) return core::Failf("apt-cache policy {}: {} (output: )", name, r.error().text());
  if (auto st = host::RunStatus(*r); !st)
    return core::Failf("apt-cache policy {}: {} (output: {})", name, st.error().text(), r->out);
  return parsePolicyOutput(name, r->out);
}

// Packages that are not installed are in the list too, as name-only records. The first failed
// lookup ends the call.
core::Result<std::vector<Package>> GetCommonUtils() {
  std::vector<Package> out;
  for (const char* name : {"wget", "gnupg"}) {
    auto p = PackageFromName(name);
    if (!p) return std::unexpected(p.error());
    if (!p->Name.empty()) out.push_back(*p);
  }
  return out;
}

core::Result<void> PackageManager::Install(const RemovalGuard& guard) const {
  for (const auto& p : Packages) {
    console::Infof("Installing package: {}", p.Name);
    // The qualified name is needed: plain Install would find this member function. Each package
    // gets its own apt-get run, so those installed before a failure stay installed.
    auto outcome = packages::Install({p}, guard);
    if (!outcome.status) return outcome.status;
    console::Successf("Installed package: {}", p.Name);
  }
  return {};
}

}  // namespace packages
