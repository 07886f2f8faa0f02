#include "install/repair.h"

namespace launcher {

// Until the comparing repair is in place, a repair is a full install.
void run_repair(InstallJob job) { run_install(std::move(job)); }

void spawn_repair(InstallJob job) { spawn_install(std::move(job)); }

}  // namespace launcher
