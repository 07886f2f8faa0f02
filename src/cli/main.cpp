// launcher-cli: the installer core and the settings from the command line,
// for server operators, scripted installs, tests and benchmarks.
// Log lines go to standard error; results go to standard output.
//
// Exit status: 0 on success, 1 when the work failed (or found nothing), 2 on
// a usage error, 130 after Ctrl-C.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/log.h"
#include "base/paths.h"
#include "cli/check.h"
#include "cli/install.h"
#include "cli/uninstall.h"
#include "cli/verify.h"
#include "cli/diff.h"
#include "cli/self_update.h"
#include "unpack/unpack_mark.h"
#include "settings/config.h"
#include "settings/game_lookup.h"

namespace launcher {

namespace {

// Written with fwrite and its own length rather than as a format string, so braces in it need no
// doubling. A command added to COMMANDS is announced to users only once it has its lines here too.
constexpr std::string_view USAGE =
    "usage: launcher-cli <command> [arguments]\n"
    "       launcher-cli --help | --version\n"
    "\n"
    "commands:\n"
    "  config                 print the settings as the launcher reads them\n"
    "  locate DIR             print the game executable found in DIR (exit 1: none)\n"
    "  install URL DIR        download and unpack the client into DIR\n"
    "  repair [URL] DIR       mend or update the install in DIR from the archive at URL\n"
    "                         (by default the one its install record names), fetching\n"
    "                         only the parts that hold files that differ\n"
    "  download URL FILE      download the archive only\n"
    "  unpack ARCHIVE DIR     unpack an archive only\n"
    "  check ARCHIVE|URL      how the archive would install (exit 1: no playable game);\n"
    "                         for an https:// URL, also how the server serves it (ranges,\n"
    "                         a validator), its header read by ranges, its body never fetched\n"
    "  verify DIR             check the installed files against the install record\n"
    "                         (exit 1: some missing or damaged; 2: no record)\n"
    "  diff OLD NEW           what an update of an install of archive OLD to archive NEW\n"
    "                         fetches (bytes, requests) and which files it changes\n"
    "  self-update --check    ask the launcher release file as the launcher does at start\n"
    "                         (--url URL, --ca-file PEM, --key HEX, --platform NAME, --json;\n"
    "                         exit 1: refused or no answer)\n"
    "  sign-release --key KEY.pem [--passphrase-file FILE|-] --version V --out FILE\n"
    "               PLATFORM=EXECUTABLE=URL...\n"
    "                         make and sign the launcher release file\n"
    "  uninstall DIR          remove what the launcher put into DIR (the files of its\n"
    "                         install record, its cache and record, its shortcuts) and\n"
    "                         say what it left\n"
    "\n"
    "options of install, repair, download and check URL:\n"
    "  --ca-file PEM          trust the roots in PEM instead of the built-in ones\n"
    "  --limit-rate RATE      download no faster than RATE bytes a second (500K, 5M)\n"
    "  --mirror URL           another server of the same archive, tried after URL (repeatable)\n"
    "options of install, repair, download and unpack:\n"
    "  --json                 print the JSON event lines even on a terminal\n"
    "\n"
    "options of unpack:\n"
    "  --threads N            decode on N threads (1-256; default: every logical processor)\n"
    "  --record               keep the install record in DIR, as install does (for verify)\n"
    "options of check, verify, diff and uninstall:\n"
    "  --json                 the report as JSON\n"
    "\n"
    "URLs must be https:// addresses. install, repair, download and unpack print one JSON\n"
    "object per progress event on standard output when it is not a terminal (or\n"
    "with --json); on a terminal they show a live progress line on standard error.\n"
    "Exit status: 0 done, 1 failed, 2 usage error, 130 interrupted (Ctrl-C).\n";

int usage_error() {
    std::fwrite(USAGE.data(), 1, USAGE.size(), stderr);
    return 2;
}

// A stray word is a usage error rather than being ignored. The settings become text before
// anything is printed, so when that fails standard output stays empty and the status is 1.
int config_command(std::span<char*> args) {
    if (!args.empty()) return usage_error();
    auto text = serialise_config(load_config());
    if (!text) {
        fmt::print(stderr, "launcher-cli: {:#}\n", text.error());
        return 1;
    }
    fmt::print("{}\n", *text);
    return 0;
}

// Standard output holds either the path and a newline, with status 0, or nothing, with status 1 or
// 2, so a script can take it as it is.
int locate_command(std::span<char*> args) {
    if (args.size() != 1) return usage_error();
    auto exe = locate_game_exe(path_from_utf8(args[0]));
    // The mark of an interrupted unpack is looked at only when no executable was found, to explain
    // the miss. It adds a message alone: the status is 1 with or without it.
    if (!exe && unpack_incomplete(path_from_utf8(args[0]))) {
        fmt::print(stderr, "launcher-cli: the install in {} did not finish (an unpack was interrupted); "
                           "install it again\n", args[0]);
    }
    if (!exe) return 1;
    fmt::print("{}\n", exe->string());
    return 0;
}

// The commands by name; each takes the arguments after its name and returns
// the exit status.
struct Command {
    std::string_view name;
    // A plain function pointer, so a command needs exactly this signature to stand in the table.
    // The span views main's argv and owns nothing; those strings last as long as the process.
    int (*run)(std::span<char*> args);
};
// run_cli walks the table from the top and takes the first exact match, so the names must differ
// while their order has no effect. Nothing is abbreviated: "inst" is an unknown command.
constexpr Command COMMANDS[] = {
    {"config", config_command},
    {"locate", locate_command},
    {"install", run_install_command},
    {"repair", run_repair_command},
    {"download", run_download_command},
    {"unpack", run_unpack_command},
    {"check", run_check_command},
    {"verify", run_verify_command},
    {"diff", run_diff_command},
    {"self-update", run_self_update_command},
    {"sign-release", run_sign_release_command},
    {"uninstall", run_uninstall_command},
};

bool asks_for_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int run_cli(int argc, char** argv) {
    // Comes before all else so that log lines go to standard error from the start and don't mix
    // with results or JSON lines on standard output.
    logging::install(logging::Output::StandardError);
    // Leaves out the program's own name: for "launcher-cli locate DIR", argc is 3 and args holds
    // the two words "locate" and "DIR".
    std::span<char*> args(argv + 1, argc - 1);
    if (args.empty()) return usage_error();
    // Help wins wherever it is asked for, as with most command-line tools.
    if (std::ranges::any_of(args, asks_for_help)) {
        // Help that was asked for is a result, hence standard output and status 0, where
        // usage_error sends the same text to standard error with status 2.
        std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
        return 0;
    }
    std::string_view command = args[0];
    // Looked for in the first place only, because sign-release has a --version option of its own:
    // "sign-release --version 1.2" must reach that command.
    if (command == "--version") {
        fmt::print("launcher-cli {}\n", LAUNCHER_VERSION);
        return 0;
    }
    for (const auto& known : COMMANDS) {
        // Drops the command word. With nothing after it the span is empty, and the command itself
        // decides whether that is a usage error.
        if (known.name == command) return known.run(args.subspan(1));
    }
    fmt::print(stderr, "launcher-cli: unknown command: {}\n\n", command);
    return usage_error();
}

}  // namespace launcher

int main(int argc, char** argv) { return launcher::run_cli(argc, argv); }
