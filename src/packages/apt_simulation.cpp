/*
 * Finds out what an apt-get command would remove by running it as a dry run. SimulateAptGet passes
 * the planned actions from stdout and the resolver trace from stderr to parseSimulatedRemovals,
 * which builds the list from the first and fills in reasons from the second. The remaining
 * functions turn that list into text for the operator.
 */
#include "packages/apt_simulation.h"

#include <re2/re2.h>

#include "core/text.h"
#include "host/process.h"

namespace packages {
namespace {

// apt's resolver trace names packages with their architecture ("x:amd64");
// the simulation names native ones bare.
bool SameName(std::string_view traced, std::string_view name) {
  // The colon test keeps longer names apart: "foo:amd64" matches "foo", but "foo-dev" does not.
  return traced == name ||
         (traced.starts_with(name) && traced.size() > name.size() && traced[name.size()] == ':');
}

// "Removing: NAME as REASON" (dependency cache) and "Removing NAME rather than
// change OTHER" (problem resolver).
const RE2& TraceRe() {
  // The "as " is optional and not captured. "Removing: foo as bar baz" gives the reason "bar baz",
  // and "Removing foo rather than change bar" gives "rather than change bar".
  static const RE2 re(R"(^\s*Removing:? (\S+) (?:as )?(.*\S)\s*$)");
  return re;
}

}  // namespace

std::vector<Removal> parseSimulatedRemovals(std::string_view simulation, std::string_view trace) {
  std::vector<Removal> out;
  for (const auto& raw : core::SplitKeep(simulation, '\n')) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    bool purge = line.starts_with("Purg ");
    if (!purge && !line.starts_with("Remv ")) continue;
    // Both "Purg " and "Remv " are five characters long, so one offset fits either.
    auto words = core::Fields(line.substr(5));
    if (words.empty()) continue;
    Removal r{.Name = words[0], .Purge = purge};
    // "Remv foo [1.2]" yields the words "foo" and "[1.2]", and the version is stored as 1.2. If
    // the second word is not in brackets, the version stays empty.
    if (words.size() > 1 && words[1].starts_with('[') && words[1].ends_with(']'))
      r.Version = words[1].substr(1, words[1].size() - 2);
    out.push_back(std::move(r));
  }
  for (const auto& line : core::SplitKeep(trace, '\n')) {
    std::string name, reason;
    if (!RE2::FullMatch(line, TraceRe(), &name, &reason)) continue;
    // The first reason found for a package stays, later ones are ignored. A package that appears
    // in the trace but not in the simulation is not added, since the resolver may consider
    // removals it does not carry out.
    for (auto& r : out)
      if (r.Reason.empty() && SameName(name, r.Name)) r.Reason = reason;
  }
  return out;
}

core::Result<std::vector<Removal>> SimulateAptGet(const std::vector<std::string>& args) {
  host::ProcessSpec spec;
  spec.argv = {"apt-get"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // --dry-run keeps apt-get from changing the system; the two Debug options produce the "Removing"
  // lines that TraceRe matches.
  for (const char* a : {"--dry-run", "-o", "Debug::pkgDepCache::AutoInstall=true", "-o",
                        "Debug::pkgProblemResolver=true"})
    spec.argv.emplace_back(a);
  spec.extra_env = host::CLocaleEnv();
  spec.extra_env.push_back("DEBIAN_FRONTEND=noninteractive");
  // Both streams are parsed: the trace of reasons comes on stderr.
  spec.whole_output_limit = host::kListingLimit;
  auto r = host::Run(spec);
  if (!r) return core::Wrapf(r.error(), "apt-get --dry-run: {}");
  if (auto st = host::RunStatus(*r); !st) {
    // The trace shares stderr with apt's messages; its "E:" lines say why.
    std::vector<std::string> errors;
    for (const auto& line : core::Lines(r->err))
      if (line.starts_with("E: ")) errors.push_back(line);
    // When stderr has no "E: " line, all of it is quoted, so the error still carries what apt
    // printed.
    return core::Failf("apt-get --dry-run: {} ({})", st.error().text(),
                       errors.empty() ? std::string(core::Trim(r->err)) : core::Join(errors, " "));
  }
  return parseSimulatedRemovals(r->out, r->err);
}

std::string describeRemovals(const std::vector<Removal>& removals) {
  std::vector<std::string> parts;
  for (const auto& r : removals)
    parts.push_back(r.Version.empty() ? r.Name : r.Name + " " + r.Version);
  return core::Join(parts, ", ");
}

std::string removalNotice(const Removal& r, std::string_view by) {
  std::string what = r.Version.empty() ? r.Name : r.Name + " " + r.Version;
  return fmt::format("{} will be {} by {}{}", what,
                     r.Purge ? "purged (configuration files too)" : "removed", by,
                     r.Reason.empty() ? "" : " (apt: " + r.Reason + ")");
}

std::string allowanceNotice(size_t n) {
  return n == 1 ? std::string("Answering yes allows this removal and no other")
                : fmt::format("Answering yes allows these {} removals and no others", n);
}

}  // namespace packages
