// launcher-cli check ARCHIVE [--json]: opens an archive with the unpack's
// own choice of reader and prints the unpack's own plan of it
// (unpack/unpack_plan.h): its folders with their coders and whether the
// launcher's own reader decodes them, how many parts decode in parallel, the
// unpacked total, the entries that would be skipped and why, and the game
// executable. Exit 0 when the archive would install a playable game, 1 when
// not, 2 on a usage error. Main thread.
#pragma once

#include <span>

namespace launcher {

int run_check_command(std::span<char*> args);

}  // namespace launcher
