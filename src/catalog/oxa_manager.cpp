/*
 * Turns the YAML catalogue into Service records and builds the manager over them. NewOxaManager
 * calls NewConfigService, which parses each section into a list; the base and optional lists are
 * then sorted and copied into the manager. The copies hold shared pointers, so both objects refer
 * to the same records. Malformed entries throw YAML exceptions inside the helpers, and
 * NewConfigService turns these into error results.
 */
#include "catalog/oxa_manager.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "core/yaml_reader.h"

namespace catalog {

std::string Version = "dev";

namespace {

// A missing key or an explicit null leaves the member's default from Service; a value of the wrong
// type throws.
template <typename T>
void Field(const YAML::Node& n, const char* key, T& out) {
  if (auto v = n[key]; v && !v.IsNull()) out = v.as<T>();
}

ServicePtr ParseService(const YAML::Node& n) {
  auto s = std::make_shared<Service>();
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), "service entry is not a mapping");
  Field(n, "name", s->Name);
  Field(n, "unit", s->Unit);
  Field(n, "port", s->Port);
  Field(n, "order", s->Order);
  Field(n, "active", s->Active);
  Field(n, "enabled", s->Enabled);
  Field(n, "default_enabled", s->DefaultEnabled);
  Field(n, "visible", s->Visible);
  Field(n, "needs_tokens", s->NeedsTokens);
  Field(n, "installed", s->Installed);
  if (auto o = n["sysctl_opts"]; o && o.IsMap()) Field(o, "usermode", s->SysOpts.usermode);
  return s;
}

ServiceList ParseList(const YAML::Node& root, const char* key) {
  ServiceList out;
  auto list = root[key];
  // An absent or null section is a valid empty list; any other non-list is an error.
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) throw YAML::Exception(list.Mark(), std::string(key) + " is not a list");
  for (const auto& item : list) out.push_back(ParseService(item));
  return out;
}

// std::sort is not stable, so records with equal Order may land in either sequence.
void SortByOrder(ServiceList& l) {
  std::sort(l.begin(), l.end(),
            [](const ServicePtr& a, const ServicePtr& b) { return a->Order < b->Order; });
}

}  // namespace

core::Result<std::shared_ptr<ConfigService>> NewConfigService(std::string_view text) {
  try {
    auto loaded = core::LoadYaml(text, core::kOwnYaml);
    if (!loaded) return core::Wrapf(loaded.error(), "failed to unmarshal config data: {}");
    const YAML::Node& root = *loaded;
    auto cs = std::make_shared<ConfigService>();
    // A null document yields three empty lists rather than an error.
    if (root.IsNull()) return cs;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "catalogue is not a mapping");
    cs->OxaBaseService = ParseList(root, "oxa_base_services");
    cs->OxaOptionalService = ParseList(root, "oxa_optional_services");
    cs->CommonService = ParseList(root, "common_service");
    return cs;
  } catch (const YAML::Exception& e) {
    return core::Failf("failed to unmarshal config data: {}", e.what());
  }
}

core::Result<std::unique_ptr<OxaManager>> NewOxaManager(std::string_view text) {
  auto cs = NewConfigService(text);
  if (!cs) return core::Wrapf(cs.error(), "creating config service: {}");
  // Sorting the config service's own lists keeps both views identical.
  SortByOrder((*cs)->OxaBaseService);
  SortByOrder((*cs)->OxaOptionalService);
  auto m = std::make_unique<OxaManager>();
  // The sort has to come before these copies: sorting one list later would leave the other in its
  // old order.
  m->OxaBaseServices = (*cs)->OxaBaseService;
  m->OptionalServices = (*cs)->OxaOptionalService;
  m->CommonServices = (*cs)->CommonService;
  m->configService = *cs;
  return m;
}

ServiceList OxaManager::GetVisibleOptionalServices() const {
  ServiceList out;
  for (const auto& s : OptionalServices)
    if (s->Visible) out.push_back(s);
  return out;
}

}  // namespace catalog
