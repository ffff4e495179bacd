#include "setup/locale.h"

#include "console/log.h"
#include "host/files.h"
#include "host/process.h"
#include "setup/locale_text.h"

namespace setup {
namespace {

constexpr const char* kLocaleGen = "/etc/locale.gen";

// Parsed output reads stdout alone, so warnings on stderr are never taken for locales.
host::ProcessSpec Captured(std::vector<std::string> argv, bool combine = false) {
  host::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.combine_output = combine;
  spec.timeout = std::chrono::minutes(10);
  return spec;
}

host::ProcessSpec Listed(std::vector<std::string> argv) {
  auto spec = Captured(std::move(argv));
  spec.whole_output_limit = host::kListingLimit;
  return spec;
}

core::Result<void> RunTool(const char* name, std::vector<std::string> argv) {
  // Both streams are merged because this output is only quoted in the error, not parsed.
  auto r = host::RunForOutcome(Captured(std::move(argv), true));
  if (!r.status)
    return core::Failf("{} failed: {} (output: {})", name, r.status.error().text(), r.output);
  return {};
}

}  // namespace

std::string systemDefaultLocale() {
  auto r = host::Run(Listed({"locale"}));
  if (!r || !host::RunStatus(*r)) return {};
  return DefaultLangFromLocaleOutput(r->out);
}

core::Result<void> reconfigureLocales() {
  auto list = host::Run(Listed({"locale", "-a"}));
  if (list && host::RunStatus(*list) && HasUsableLocale(list->out)) {
    auto lang = systemDefaultLocale();
    if (!lang.empty())
      console::Infof("Locale already configured, system default: {}", lang);
    else
      console::Infof("Locale already configured");
    return {};
  }
  console::Infof("No locale configured, setting en_US.UTF-8");
  auto text = host::ReadFile(kLocaleGen);
  if (!text) return core::Wrapf(text.error(), "failed to read {}: {}", kLocaleGen);
  if (auto r = host::AtomicWrite(kLocaleGen, UncommentEnUs(*text)); !r)
    return core::Wrapf(r.error(), "failed to write {}: {}", kLocaleGen);
  if (auto r = RunTool("locale-gen", {"locale-gen"}); !r) return r;
  return RunTool("update-locale", {"update-locale", "LANG=en_US.UTF-8"});
}

}  // namespace setup
