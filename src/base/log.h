// The process-wide logger and its per-target filter.
//
// One line per record: time, level, target, message. The filter comes from
// SPDLOG_LEVEL as comma-separated directives "level" or "target=level"; a
// target directive covers the target and everything below it at "::"
// boundaries ("launcher" covers "launcher::install"). When the variable is
// unset, empty, or any directive fails to parse, the filter is
// "launcher=info". Loggers are created on first use and are thread-safe.
//
// Records go to the console stream chosen at install and, once open_file has
// been called, also to a rotated log file (the windowed launcher's
// launcher.log, the only place its log can be read). Colour codes go only to a
// console stream that is a terminal, never with NO_COLOR, never into files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/error.h"

namespace launcher {

namespace logging {

inline constexpr std::string_view DEFAULT_FILTER = "launcher=info";

class Filter {
public:
    // Nothing when any directive does not parse.
    static std::optional<Filter> parse(std::string_view text);
    // The filter the environment asks for, or the default one.
    static Filter from_environment();

    // The most specific directive for `target` decides; with none, off.
    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        spdlog::level::level_enum level;
    };
    std::vector<Directive> directives_;
};

enum class Output { StandardOutput, StandardError };

// Installs the process-wide logger. Call once, first thing in main, on the
// main thread. Colour codes are written only when the stream is a terminal
// (platform::is_terminal) and NO_COLOR is unset or empty.
void install(Output output = Output::StandardOutput);

// The log file: LOG_FILE_SIZE bytes at most, then it is renamed to NAME.1.log
// (the older ones moving up) and a new one is begun; LOG_FILES_KEPT old files
// are kept, so the log takes about 4 MiB at most.
inline constexpr std::size_t LOG_FILE_SIZE = 1024 * 1024;
inline constexpr std::size_t LOG_FILES_KEPT = 3;
// Records logged before the file opens are kept in memory, the newest
// EARLY_RECORDS of them, and written into the file first.
inline constexpr std::size_t EARLY_RECORDS = 200;

// Adds the rotated log file `file` (its folder is created) to the console
// output, from now on for every logger. Main thread, after install.
Result<> open_file(const std::filesystem::path& file);

// A line kept on the console below the records: launcher-cli's live progress
// on a terminal. It is drawn in place ("\r", then padded over the previous
// text); a record first erases it, is written, and the line is drawn again
// under it. Keep it shorter than a terminal is wide. Any thread.
void set_status_line(std::string_view text);
// Leaves the status line standing as an ordinary line; records go below it.
void end_status_line();

// The logger for one target, e.g. "launcher::install".
spdlog::logger& get(std::string_view target);

inline spdlog::logger& app() {
    static spdlog::logger& logger = get("launcher::app");
    return logger;
}
inline spdlog::logger& config() {
    static spdlog::logger& logger = get("launcher::config");
    return logger;
}
inline spdlog::logger& install_log() {
    static spdlog::logger& logger = get("launcher::install");
    return logger;
}
inline spdlog::logger& instance() {
    static spdlog::logger& logger = get("launcher::instance");
    return logger;
}
inline spdlog::logger& relocate() {
    static spdlog::logger& logger = get("launcher::relocate");
    return logger;
}
inline spdlog::logger& self_update() {
    static spdlog::logger& logger = get("launcher::self_update");
    return logger;
}

}  // namespace logging

}  // namespace launcher
