// The process's own footing, set before anything else runs.
#pragma once

namespace host {

// Descriptors 0 to 2 that the caller left closed are opened on /dev/null, so
// the first file the command opens (the lock) never takes the place of
// standard error and receives the log.
void OpenClosedStandardStreams();

// A reader of our output that goes away (a pager quit, `| head`) must not end
// the command half way: writes to it fail instead and are dropped. Children
// get the default back when they are spawned.
void IgnoreBrokenPipes();

}  // namespace host
