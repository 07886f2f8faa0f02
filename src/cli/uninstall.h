// launcher-cli uninstall DIR [--json]: removes what the launcher put into the
// install folder DIR (install/uninstall.h: the files its install record
// names, its cache and record) and the shortcuts that start the launcher
// there, and says what it left: files the player added, the launcher itself
// if it lives there. Exit 0 when done, 1 when there is no install record or
// another job holds the folder, 2 on a usage error. Main thread.
#pragma once

#include <span>

namespace launcher {

int run_uninstall_command(std::span<char*> args);

}  // namespace launcher
