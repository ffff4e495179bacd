/*
 * Turns the catalogue's YAML text into Service records and gathers them into the manager's lists.
 * NewOxaManager goes through NewConfigService to ParseCatalogue, which works down by list, entry
 * and field to the Decode overloads. A failure at any level ends the whole parse, so a caller gets
 * a complete catalogue or an error. The lists hold shared pointers: sorting moves pointers only,
 * and copied lists still lead to the same records.
 */
#include "catalog/oxa_manager.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "core/yaml_reader.h"

namespace catalog {

std::string Version = "dev";

namespace {

using core::YamlNode;

core::Result<void> Decode(const YamlNode& v, std::string& out) {
  if (!v.IsScalar()) return core::Fail("expected a text");
  out = v.Scalar();
  return {};
}

// The whole scalar must be one decimal int: "8300" gives 8300, while "83x" stops early at the x
// and fails, as do an empty text, a leading plus sign and a number too large for int.
core::Result<void> Decode(const YamlNode& v, int& out) {
  const std::string& s = v.Scalar();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (!v.IsScalar() || s.empty() || ec != std::errc() || end != s.data() + s.size())
    return core::Failf("expected a number, got {}", core::Quote(s));
  return {};
}

core::Result<void> Decode(const YamlNode& v, bool& out) {
  if (!core::YamlBool(v, out))
    return core::Failf("expected true or false, got {}", core::Quote(v.Scalar()));
  return {};
}

template <typename T>
core::Result<void> Field(const YamlNode& n, const char* key, T& out) {
  auto v = n[key];
  // A missing or null key counts as success and leaves `out` alone, so the defaults in Service
  // apply, such as port 0 for the common services.
  if (!v || v.IsNull()) return {};
  if (auto r = Decode(v, out); !r)
    return core::Wrapf(r.error(), "line {}: {}: {}", v.Mark().line, key);
  return {};
}

core::Result<ServicePtr> ParseService(const YamlNode& n) {
  auto s = std::make_shared<Service>();
  if (!n.IsMap()) return core::Failf("line {}: service entry is not a mapping", n.Mark().line);
  // The braced list runs every Field call, left to right, before the loop looks at a result; with
  // several bad fields, the first in this order is reported.
  for (auto r :
       {Field(n, "name", s->Name), Field(n, "unit", s->Unit), Field(n, "port", s->Port),
        Field(n, "order", s->Order), Field(n, "active", s->Active), Field(n, "enabled", s->Enabled),
        Field(n, "default_enabled", s->DefaultEnabled), Field(n, "visible", s->Visible),
        Field(n, "needs_tokens", s->NeedsTokens), Field(n, "installed", s->Installed)})
    if (!r) return std::unexpected(r.error());
  if (auto o = n["sysctl_opts"]; o.IsMap())
    if (auto r = Field(o, "usermode", s->SysOpts.usermode); !r) return std::unexpected(r.error());
  return s;
}

core::Result<ServiceList> ParseList(const YamlNode& root, const char* key) {
  ServiceList out;
  auto list = root[key];
  if (!list || list.IsNull()) return out;
  if (!list.IsSequence()) return core::Failf("line {}: {} is not a list", list.Mark().line, key);
  for (const auto& item : list.Items()) {
    auto s = ParseService(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// std::sort isn't stable: entries with equal Order may end up either way round, so a fixed
// sequence needs distinct values.
void SortByOrder(ServiceList& l) {
  std::sort(l.begin(), l.end(),
            [](const ServicePtr& a, const ServicePtr& b) { return a->Order < b->Order; });
}

core::Result<std::shared_ptr<ConfigService>> ParseCatalogue(std::string_view text) {
  auto loaded = core::LoadYaml(text, core::kOwnYaml);
  if (!loaded) return std::unexpected(loaded.error());
  const YamlNode& root = *loaded;
  auto cs = std::make_shared<ConfigService>();
  // An empty document is a valid catalogue with three empty lists.
  if (root.IsNull()) return cs;
  if (!root.IsMap()) return core::Fail("catalogue is not a mapping");
  for (auto [key, list] : {std::pair{"oxa_base_services", &cs->OxaBaseService},
                           std::pair{"oxa_optional_services", &cs->OxaOptionalService},
                           std::pair{"common_service", &cs->CommonService}}) {
    auto l = ParseList(root, key);
    if (!l) return std::unexpected(l.error());
    *list = std::move(*l);
  }
  return cs;
}

}  // namespace

core::Result<std::shared_ptr<ConfigService>> NewConfigService(std::string_view text) {
  auto cs = ParseCatalogue(text);
  if (!cs) return core::Wrapf(cs.error(), "failed to unmarshal config data: {}");
  return cs;
}

core::Result<std::unique_ptr<OxaManager>> NewOxaManager(std::string_view text) {
  auto cs = NewConfigService(text);
  if (!cs) return core::Wrapf(cs.error(), "creating config service: {}");
  // Sorting the config service's own lists keeps both views identical.
  SortByOrder((*cs)->OxaBaseService);
  SortByOrder((*cs)->OxaOptionalService);
  auto m = std::make_unique<OxaManager>();
  m->OxaBaseServices = (*cs)->OxaBaseService;
  m->OptionalServices = (*cs)->OxaOptionalService;
  // Left unsorted: the built-in common services carry no order, so all have 0 and a sort could
  // shuffle them.
  m->CommonServices = (*cs)->CommonService;
  m->configService = *cs;
  return m;
}

// Keeps the Order sequence and shares the records. Of the built-in optional services only
// oxa-web-player passes, as the other two have visible: false.
ServiceList OxaManager::GetVisibleOptionalServices() const {
  ServiceList out;
  for (const auto& s : OptionalServices)
    if (s->Visible) out.push_back(s);
  return out;
}

}  // namespace catalog
