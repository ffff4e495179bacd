// What must hold before a restore makes its first side database. An error
// from either step means nothing was changed.
#pragma once

#include "backup/restore/plan.h"
#include "core/error.h"

namespace backup::restore {

// A server that is down would fail its part after the other parts were
// already replaced: each one the plan needs must answer first.
core::Result<void> CheckServersReady(const RestoreParts& parts);

// Drops the side and retired databases, and the load role, that a run
// killed outright (SIGKILL, power loss) left: they would stand in the way of
// this run's names.
core::Result<void> DropLeftovers();
// The MongoDB copies a rehearsal killed outright left: a restore drops them
// too, so that their disk is not held until the next rehearsal.
core::Result<void> DropMongoLeftovers();

}  // namespace backup::restore
