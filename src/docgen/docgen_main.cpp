// oxa_ctl_docgen: writes the man page and the bash completion of oxa_ctl from
// its command table and catalogue. A build tool, never installed, so the
// shipped binary carries no hidden options.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "catalog/catalogue_text.h"
#include "catalog/oxa_manager.h"
#include "cli/opts.h"
#include "docgen/bash_completion.h"
#include "docgen/man_page.h"
#include "host/atomic_file.h"
#include "host/files.h"

namespace {

constexpr std::string_view kUsage =
    "usage: oxa_ctl_docgen --man TEMPLATE -o FILE\n"
    "       oxa_ctl_docgen --bash-completion -o FILE\n";

// The page's date: SOURCE_DATE_EPOCH when set (reproducible builds), else today.
std::string PageDate() {
  std::time_t t = std::time(nullptr);
  // A variable that is set but empty counts as unset.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch)
    t = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
  std::tm tm{};
  // UTC, so one epoch value gives the same date in every time zone: 86400 prints as 1970-01-02.
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool IsManagerOrGateway(const std::string& name) {
  return name.starts_with("manager-") || name.starts_with("gateway-");
}

// The two lists overlap: an optional service whose name starts with "manager-" or "gateway-" lands
// in both.
core::Result<docgen::CompletionNames> NamesFromCatalogue() {
  auto manager = catalog::NewOxaManager(catalog::kCatalogueText);
  if (!manager) return core::Wrapf(manager.error(), "failed to load the catalogue: {}");
  docgen::CompletionNames names;
  // Logging can be switched for every manager and gateway, optional ones included.
  for (const auto* list : {&(*manager)->OxaBaseServices, &(*manager)->OptionalServices})
    for (const auto& s : *list)
      if (IsManagerOrGateway(s->Name)) names.platform_services.push_back(s->Name);
  for (const auto& s : (*manager)->OptionalServices) names.optional_services.push_back(s->Name);
  // Sorting keeps the generated script the same when the catalogue merely changes its order.
  std::sort(names.platform_services.begin(), names.platform_services.end());
  std::sort(names.optional_services.begin(), names.optional_services.end());
  return names;
}

// The text counts as written only once Commit succeeds; a failure in any of the three steps is
// returned with the path in its message.
core::Result<void> WriteOutput(const std::string& path, const std::string& text) {
  auto file = host::AtomicFile::Create(path, 0644);
  if (!file) return core::Wrapf(file.error(), "failed to write {}: {}", path);
  if (auto r = file->Write(text); !r) return core::Wrapf(r.error(), "failed to write {}: {}", path);
  if (auto r = file->Commit(); !r) return core::Wrapf(r.error(), "failed to write {}: {}", path);
  return {};
}

core::Result<std::string> Generate(const std::string& mode, const std::string& template_path) {
  // The table is built from opts, so opts is declared first and destroyed last.
  cli::Opts opts;
  cli::CommandSpec root = cli::BuildCommandTable(opts);
  if (mode == "--man") {
    auto text = host::ReadFile(template_path);
    if (!text) return core::Wrapf(text.error(), "failed to read {}: {}", template_path);
    return docgen::RenderManPage(
        root, {.template_text = *text, .version = build::kVersion, .date = PageDate()});
  }
  // Any mode other than --man comes here; main lets through only that one and --bash-completion.
  auto names = NamesFromCatalogue();
  if (!names) return std::unexpected(names.error());
  return docgen::RenderBashCompletion(root, *names);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode, template_path, output;
  for (size_t i = 0; i < args.size(); ++i) {
    // Without a following word, --man and -o fall through to the last branch and become usage
    // errors. When both modes are given, the later one wins.
    if (args[i] == "--man" && i + 1 < args.size()) {
      mode = args[i];
      template_path = args[++i];
    } else if (args[i] == "--bash-completion") {
      mode = args[i];
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else {
      // Clearing the mode marks the whole command line as bad, even if a valid mode was read
      // before, and the check after the loop then prints the usage.
      mode.clear();
      break;
    }
  }
  if (mode.empty() || output.empty()) {
    std::cerr << kUsage;
    // Status 2 means a bad command line; 1 means that generating or writing failed.
    return 2;
  }
  // The whole text is generated before the output is touched, so an unreadable template or a
  // catalogue that fails to load leaves an existing output file as it was.
  auto text = Generate(mode, template_path);
  if (!text) {
    std::cerr << "oxa_ctl_docgen: " << text.error().text() << "\n";
    return 1;
  }
  if (auto r = WriteOutput(output, *text); !r) {
    std::cerr << "oxa_ctl_docgen: " << r.error().text() << "\n";
    return 1;
  }
  return 0;
}
