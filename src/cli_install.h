// launcher-cli's installer commands. Each takes the arguments after its
// command word, prints every InstallEvent as one JSON object per line on
// standard output, and returns the exit status: 0 after Done, 1 after
// Failed, 2 on a usage error. The first SIGINT or SIGTERM cancels the job.
//
//   install URL DIR [--ca-file PEM]     the whole job into DIR
//   download URL FILE [--ca-file PEM]   the download step alone
//   unpack ARCHIVE DIR                  the unpack step alone
#pragma once

#include <span>
#include <string>

#include "progress.h"

namespace launcher {

int run_install_command(std::span<char*> args);
int run_download_command(std::span<char*> args);
int run_unpack_command(std::span<char*> args);

// One event as its JSON line (without the newline), e.g.
// {"event":"Downloading","done":1048576,"total":null}.
std::string event_json(const InstallEvent& event);

}  // namespace launcher
