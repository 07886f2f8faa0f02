// launcher-cli diff OLD NEW [--json]: what an update of an install of the
// archive OLD to the archive NEW fetches (install/update_preview.h): its
// requests and bytes, the files it changes, adds and removes. For the
// operator, before NEW is published. Exit 0, 1 when an archive cannot be
// read, 2 on a usage error. Main thread.
#pragma once

#include <span>

namespace launcher {

int run_diff_command(std::span<char*> args);

}  // namespace launcher
