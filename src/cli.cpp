// launcher-cli: the installer core and the settings from the command line,
// for server operators, scripted installs, tests and benchmarks.
// Log lines go to standard error; results go to standard output.
#include <cstdio>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "cli_install.h"
#include "config.h"
#include "game_lookup.h"
#include "log.h"
#include "paths.h"

namespace launcher {

namespace {

// Must stay a plain string literal: usage_error() hands data() to fputs, which reads up to the
// terminating zero and not to the view's length.
constexpr std::string_view USAGE =
    "usage: launcher-cli <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  config                 print the settings as the launcher reads them\n"
    "  locate DIR             print the game executable found in DIR (exit 1: none)\n"
    "  install URL DIR        download and unpack the client into DIR\n"
    "  download URL FILE      download the archive only\n"
    "  unpack ARCHIVE DIR     unpack an archive only\n"
    "\n"
    "options of install and download:\n"
    "  --ca-file PEM          trust the roots in PEM instead of the built-in ones\n"
    "\n"
    "install, download and unpack print one JSON object per progress event.\n"
    ;

// Exit code 2 marks a wrong command line, apart from the 1 that print_config() and locate() return
// when the work itself fails.
int usage_error() {
    std::fputs(USAGE.data(), stderr);
    return 2;
}

int print_config() {
    auto text = serialise_config(load_config());
    if (!text) {
        fmt::print(stderr, "launcher-cli: {:#}\n", text.error());
        return 1;
    }
    fmt::print("{}\n", *text);
    return 0;
}

int locate(const char* folder) {
    auto exe = locate_game_exe(path_from_utf8(folder));
    if (!exe) return 1;
    fmt::print("{}\n", exe->string());
    return 0;
}

}  // namespace

// The return value becomes the process's exit code through main().
int run_cli(int argc, char** argv) {
    // Comes before any command runs, so that their log lines stay out of the results on standard
    // output.
    logging::install(logging::Output::StandardError);
    // Skips the program name, so argc must be at least 1. For "launcher-cli locate DIR", argc is
    // 3, args holds two entries and rest one.
    std::span<char*> args(argv + 1, argc - 1);
    if (args.empty()) return usage_error();
    std::string_view command = args[0];
    auto rest = args.subspan(1);

    // A known command with the wrong count matches no line and ends in usage_error(): "config
    // extra" returns 2. The last three commands get rest uncounted.
    if (command == "config" && rest.empty()) return print_config();
    if (command == "locate" && rest.size() == 1) return locate(rest[0]);
    if (command == "install") return run_install_command(rest);
    if (command == "download") return run_download_command(rest);
    if (command == "unpack") return run_unpack_command(rest);
    return usage_error();
}

}  // namespace launcher

int main(int argc, char** argv) { return launcher::run_cli(argc, argv); }
