// The `application.features.vod` key of the API gateway's configuration,
// edited line by line so that comments, order, quoting, blank lines and line
// ends of everything else stay as they were.
#pragma once

#include <string_view>

#include "core/error.h"
#include "toggles/logging_block.h"  // EditResult

namespace toggles {

// Sets `vod: true` (enable) or removes the vod key whatever its value
// (disable), creating or dropping the emptied `features:` and `application:`
// headers as needed. Indentation is taken from the file. Pure text in, text
// out; the error texts carry no file name.
core::Result<EditResult> SetVodKey(std::string_view text, bool enable);

}  // namespace toggles
