// Read-only diagnosis of the search set-up: every finding is one console line,
// counted as a problem or a warning.
#pragma once

#include "catalog/oxa_manager.h"

namespace search {

struct DiagnosisCounts {
  int problems = 0;
  int warnings = 0;
};

DiagnosisCounts DiagnoseSearch(catalog::OxaManager& tm);

}  // namespace search
