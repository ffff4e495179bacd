// The identity file (the secret key) that opens encrypted archives. Only its
// path is ever passed on; its content stays out of argv, logs and errors.
#pragma once

#include <string>

#include "core/error.h"

namespace backup::crypt {

// An existing, readable regular file that age can use without asking
// anything: a passphrase-protected identity is refused, since its prompt
// would stop an unattended run. Warns when group or others can read it.
core::Result<void> CheckIdentityFile(const std::string& path);

}  // namespace backup::crypt
