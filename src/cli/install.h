// launcher-cli's installer commands. Each takes the arguments after its
// command word and returns the exit status: 0 after Done, 1 after Failed, 2
// on a usage error (reported before any work), 130 when Ctrl-C cancelled the
// job. The first Ctrl-C or SIGTERM cancels the job; a second one ends the
// process at once. A SIGTERM ends with the job's own status (1).
//
// Every InstallEvent goes out as one JSON object per line on standard output
// when that is not a terminal, or with --json. A person at a terminal sees a
// live progress line on standard error instead (cli/progress.h) and, without
// the JSON lines, the outcome as text on standard output.
//
//   install URL DIR [--mirror URL]... [--ca-file PEM] [--limit-rate RATE] [--json]
//                                                the whole job into DIR
//   repair URL DIR [--mirror URL]... [--ca-file PEM] [--limit-rate RATE] [--json]
//                                                mend or update DIR in place from the archive
//                                                at URL, fetching only the parts that hold
//                                                files that differ (or a whole install)
//   download URL FILE [--mirror URL]... [--ca-file PEM] [--limit-rate RATE] [--json]
//                                                the download step alone
//
// --mirror URL (repeatable) names another server of the same archive: the
// download uses the first of them all that answers and carries on from the
// next on a stall, a drop or a busy server.
// --limit-rate holds the job's downloads together to RATE bytes a second,
// with curl's suffixes (500K, 5M). SIGTSTP (Ctrl-Z) pauses the job: its
// connection is closed and the download's record kept, then the process
// stops as a shell expects; SIGCONT (fg) resumes the job where it was.
//   unpack ARCHIVE DIR [--threads N] [--record] [--json]
//                                                the unpack step alone, on N decoding
//                                                threads (1-256; default: every
//                                                logical processor); with --record
//                                                it keeps the install record as
//                                                install does (without, it removes
//                                                a record of an earlier archive)
//
// URLs must be https:// addresses. Main thread only.
#pragma once

#include <span>
#include <string>

#include "job/progress.h"

namespace launcher {

int run_install_command(std::span<char*> args);
int run_repair_command(std::span<char*> args);
int run_download_command(std::span<char*> args);
int run_unpack_command(std::span<char*> args);

// One event as its JSON line (without the newline), e.g.
// {"event":"Downloading","done":1048576,"total":null}.
std::string event_json(const InstallEvent& event);

}  // namespace launcher
