// oxa_ctl: one command per invocation, then exit.
#include <string>
#include <vector>

#include "build_settings.h"
#include "catalog/catalogue_text.h"
#include "catalog/oxa_manager.h"
#include "cli/opts.h"
#include "console/log.h"
#include "host/interrupt.h"
#include "host/start_up.h"

// Readies the process, builds the manager from the catalogue text and passes it with the arguments
// to the command line, whose result becomes the exit code. A manager that cannot be built ends
// with 1.
int main(int argc, char** argv) {
  host::OpenClosedStandardStreams();
  host::IgnoreBrokenPipes();
  host::interrupt::Install();
  catalog::Version = build::kVersion;
  auto manager = catalog::NewOxaManager(catalog::kCatalogueText);
  if (!manager) {
    console::Errorf("Failed to initialize manager: {}", manager.error().text());
    return 1;
  }
  std::string prog = argc > 0 ? argv[0] : "oxa_ctl";
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog = prog.substr(slash + 1);
  // With argc 0 both ends are argv, so the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::RunCommandLine(args, prog, **manager, build::kVersion);
}
