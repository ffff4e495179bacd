#include "backup/crypt/age_program.h"

#include "host/process.h"

namespace backup::crypt {

core::Result<void> CheckAgeAvailable() {
  if (host::LookPath(kAgeProgram).empty())
    return core::Fail(
        "the age program, which encrypts and decrypts archives, is not installed: install the "
        "Debian package age (apt-get install age) and run the command again");
  return {};
}

}  // namespace backup::crypt
