// oxa_ctl(8): hand-written prose around sections generated from the command
// table, so the page documents exactly what --help shows.
#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/error.h"

namespace docgen {

struct ManInputs {
  std::string_view template_text;  // roff with the markers below
  std::string version;
  std::string date;  // YYYY-MM-DD
};

// Markers: "@VERSION@" and "@DATE@" anywhere; "@SYNOPSIS@", "@OPTIONS@" and
// "@COMMANDS@" each alone on a line, replaced by the generated roff. A marker
// missing from the template is an error, so no section can silently vanish.
core::Result<std::string> RenderManPage(const cli::CommandSpec& root, const ManInputs& in);

}  // namespace docgen
