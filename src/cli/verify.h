// launcher-cli verify DIR [--json]: checks every file an install wrote into
// DIR against the install record the install left there
// (record/install_record.h): its size and CRC, on every logical processor,
// without a connection. It lists the files that are missing or damaged and
// the packed parts of the archive that hold them (what a repair fetches).
// Exit 0 when every file holds, 1 when some do not, 2 when DIR has no record
// that can be used (none, or a damaged one; the text says how to get one) and
// on a usage error. Main thread.
#pragma once

#include <span>

namespace launcher {

int run_verify_command(std::span<char*> args);

}  // namespace launcher
