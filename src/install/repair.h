// Repair and update of an install from the archive at its URL: the files
// that differ from the archive's header are written again, and only the
// packed parts of the archive that hold them are fetched.
//
// A job runs on a detached worker thread of its own (spawn_repair), with
// the same inputs, events and end as an install job (install.h).
#pragma once

#include "install/install.h"

namespace launcher {

// The body of the worker: Starting, the steps, then Done or Failed.
void run_repair(InstallJob job);

// Starts run_repair on a new detached thread; the thread is never joined.
void spawn_repair(InstallJob job);

}  // namespace launcher
