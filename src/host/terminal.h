// Standard input as the prompts see it: terminal checks, line reads, and
// reads without echo.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace host {

bool StdinIsTerminal();

// One line from standard input without its "\n" (and a "\r" before it).
// End of input: error kind kEndOfInput. A line over 65,535 bytes: an error.
core::Result<std::string> ReadStdinLine();

// Same, with terminal echo switched off for the read; `prompt` is called
// once echo is off (and also when switching it off fails).
core::Result<std::string> ReadStdinLineNoEcho(const std::function<void()>& prompt = {});

}  // namespace host
