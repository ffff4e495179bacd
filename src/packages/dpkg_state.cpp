/*
 * Reads package states from dpkg-query into a map keyed by package name and tells which packages
 * dpkg left unfinished. Both queries print with kStateFormat and go through parseDpkgStates; they
 * differ in their patterns, their time limit and in how they treat a pattern without a match. The
 * DpkgState predicates work on the three words of dpkg's status field, and describeUnfinished
 * applies them to a list of names.
 */
#include "packages/dpkg_state.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "host/process.h"

namespace packages {
namespace {

constexpr std::array<std::string_view, 5> kUnfinished = {
    "half-installed", "unpacked", "half-configured", "triggers-awaited", "triggers-pending"};

// The field order is what parseDpkgStates expects. ${Status} prints three words, such as "hold ok
// installed", which become Want, Flag and Status.
constexpr const char* kStateFormat = "-f=${Package}\t${Status}\t${Version}\n";

bool Present(std::string_view status) {
  return !status.empty() && status != "not-installed" && status != "config-files";
}

bool NeedsAttention(const DpkgState& s) {
  return s.Held() || s.Unfinished();
}

}  // namespace

bool DpkgState::Present() const {
  // Qualified, because a plain Present here would find the member function itself.
  return packages::Present(Status);
}

bool DpkgState::Unfinished() const {
  // The reinstreq flag makes even an "installed" package unfinished, but it counts for nothing
  // when the package is not on the host.
  return std::ranges::find(kUnfinished, Status) != kUnfinished.end() ||
         (Flag == "reinstreq" && Present());
}

bool DpkgState::NeedsReinstall() const {
  // Narrower than Unfinished: "install ok unpacked" is unfinished but needs no reinstall, since
  // configuring it can be enough.
  return Status == "half-installed" || (Flag == "reinstreq" && Present());
}

DpkgStates parseDpkgStates(std::string_view text) {
  DpkgStates out;
  for (const auto& line : core::Lines(text)) {
    auto f = core::SplitKeep(line, '\t');
    if (f.size() < 3 || f[0].empty()) continue;
    auto words = core::Fields(f[1]);
    if (words.size() != 3) continue;
    DpkgState s{
        .Name = f[0], .Want = words[0], .Flag = words[1], .Status = words[2], .Version = f[2]};
    // try_emplace leaves an existing entry alone. If the first line for a name says "install ok
    // installed" and the second "install ok half-configured", the second replaces it; if both need
    // attention, the first stays.
    auto [it, added] = out.try_emplace(s.Name, s);
    if (!added && !NeedsAttention(it->second) && NeedsAttention(s)) it->second = s;
  }
  return out;
}

core::Result<DpkgStates> QueryDpkgStates() {
  host::ProcessSpec spec;
  // The pattern lists what dpkg knows but has not installed as well: a hold
  // on a package that is not installed lives there.
  spec.argv = {"dpkg-query", "-W", kStateFormat, "*"};
  spec.extra_env = host::CLocaleEnv();
  spec.whole_output_limit = host::kListingLimit;
  auto r = host::Run(spec);
  if (!r) return core::Wrapf(r.error(), "dpkg-query: {}");
  if (auto st = host::RunStatus(*r); !st)
    return core::Failf("dpkg-query: {} (stderr: {})", st.error().text(), r->err);
  return parseDpkgStates(r->out);
}

core::Result<DpkgStates> QueryDpkgStates(const std::vector<std::string>& patterns,
                                         std::chrono::milliseconds limit) {
  host::ProcessSpec spec;
  // The "--" ends the options, so a pattern that begins with a dash is not read as one.
  spec.argv = {"dpkg-query", "-W", kStateFormat, "--"};
  spec.argv.insert(spec.argv.end(), patterns.begin(), patterns.end());
  spec.extra_env = host::CLocaleEnv();
  spec.timeout = limit;
  spec.whole_output_limit = host::kListingLimit;
  auto r = host::Run(spec);
  if (!r) return core::Wrapf(r.error(), "running dpkg-query: {}");
  // dpkg-query exits 1 when any one pattern matched nothing and says so on
  // stderr; the other matches are still listed. Anything else is a failure.
  if (auto st = host::RunStatus(*r); !st) {
    // Exit code 1 is forgiven as long as no stderr line says anything else. The comparison is with
    // untranslated text, so it depends on the C locale set above.
    bool only_unmatched = r->exit_code == 1 && !r->timed_out;
    for (const auto& line : core::Lines(r->err))
      if (!core::StartsWith(line, "dpkg-query: no packages found matching "))
        only_unmatched = false;
    if (!only_unmatched)
      return core::Failf("running dpkg-query: {} - {}", st.error().text(), core::Trim(r->err));
  }
  return parseDpkgStates(r->out);
}

std::vector<std::string> describeUnfinished(const DpkgStates& states,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto it = states.find(name);
    // Names missing from the map are passed over without an error, so the result does not show
    // that a package is unknown to dpkg.
    if (it == states.end() || !it->second.Unfinished()) continue;
    const auto& s = it->second;
    out.push_back(
        fmt::format("{} {} ({})", s.Name, s.Version,
                    s.Flag == "reinstreq" ? s.Status + ", reinstall required" : s.Status));
  }
  return out;
}

}  // namespace packages
