// launcher-cli check ARCHIVE [--json]: reads an archive as the launcher
// would and reports how it would install: its folders with their coders and
// whether the launcher's own reader decodes them, how many parts decode in
// parallel, the unpacked total, the entries that would be skipped, and
// whether the game executable would be found. Exit 0 when the archive would
// install a playable game, 1 when not, 2 on a usage error. Main thread.
#pragma once

#include <span>

namespace launcher {

int run_check_command(std::span<char*> args);

}  // namespace launcher
