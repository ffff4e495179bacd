#include "update/update_plan.h"

#include "packages/package_query.h"
#include "systemd/service_ops.h"

namespace update {
namespace {

// Upgrades and first installs keep the operator's configuration files; the
// post-update token injection writes the secrets into them again.
core::Result<void> installOne(const catalog::Service& s) {
  return packages::InstallExplained({packages::Package{.Name = s.Name}});
}

}  // namespace

std::vector<std::pair<console::Level, std::string>> UpdatePlan::SummaryLines() const {
  std::vector<std::pair<console::Level, std::string>> lines;
  lines.emplace_back(console::Level::kInfo,
                     fmt::format("Update plan: {} to upgrade, {} new to install, {} already "
                                 "up-to-date",
                                 ToUpgrade.size(), ToInstall.size(), UpToDate));
  for (const auto& u : ToUpgrade)
    lines.emplace_back(console::Level::kUpgrade,
                       fmt::format("{}  {} -> {}", u.Service->Name, u.OldVersion, u.NewVersion));
  for (const auto& s : ToInstall) lines.emplace_back(console::Level::kNew, s->Name);
  return lines;
}

void UpdatePlan::LogSummary() const {
  for (const auto& [level, text] : SummaryLines()) console::Log(level, text);
}

core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm, const VersionQuery& query) {
  UpdatePlan plan;
  auto classify = [&plan](const catalog::ServicePtr& s, const packages::VersionInfo& v) {
    if (v.NeedsUpgrade())
      plan.ToUpgrade.push_back({s, v.Installed, v.Candidate});
    else
      ++plan.UpToDate;
  };
  for (const auto& s : tm.OxaBaseServices) {
    auto v = query(s->Name);
    if (!v) return core::Wrapf(v.error(), "checking version for {}: {}", s->Name);
    if (!v->IsInstalled())
      plan.ToInstall.push_back(s);
    else
      classify(s, *v);
  }
  for (const auto& s : tm.OptionalServices) {
    auto v = query(s->Name);
    if (!v) {
      console::Warnf("Cannot check version for optional service {}: {}", s->Name, v.error().text());
      continue;
    }
    // An update never adds an optional service; that is add-service's job.
    if (v->IsInstalled()) classify(s, *v);
  }
  return plan;
}

core::Result<UpdatePlan> BuildUpdatePlan(const catalog::OxaManager& tm) {
  return BuildUpdatePlan(tm, packages::GetVersionInfo);
}

core::Result<void> ExecuteUpdates(catalog::OxaManager&, const UpdatePlan& plan) {
  for (const auto& u : plan.ToUpgrade) {
    const auto& s = *u.Service;
    console::Upgradingf("{} ({} -> {})...", s.Name, u.OldVersion, u.NewVersion);
    if (auto r = installOne(s); !r)
      return core::Wrapf(r.error(), "failed to upgrade {}: {}", s.Name);
    if (s.Port > 0) {
      if (auto w = systemd::WaitForPort(s); !w)
        console::Warnf("{} port {} did not bind after upgrade: {}", s.Name, s.Port,
                       w.error().text());
    }
    console::Successf("Upgraded {}", s.Name);
  }
  for (const auto& sp : plan.ToInstall) {
    auto& s = *sp;
    console::Newf("Installing {}...", s.Name);
    if (auto r = installOne(s); !r)
      return core::Wrapf(r.error(), "failed to install {}: {}", s.Name);
    s.Installed = true;
    if (auto e = systemd::Enable(s); !e)
      return core::Wrapf(e.error(), "failed to enable {}: {}", s.Name);
    if (s.Port > 0) {
      if (auto w = systemd::WaitForPort(s); !w)
        console::Warnf("{} port {} did not bind after install: {}", s.Name, s.Port,
                       w.error().text());
    }
    console::Successf("Installed {}", s.Name);
  }
  return {};
}

}  // namespace update
