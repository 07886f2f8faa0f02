// The process-wide logger and its per-target filter.
//
// One line per record: time, level, target, message. The filter comes from
// SPDLOG_LEVEL as comma-separated directives "level" or "target=level"; a
// target directive covers the target and everything below it at "::"
// boundaries ("launcher" covers "launcher::install"). When the variable is
// unset, empty, or any directive fails to parse, the filter is
// "launcher=info". Loggers are created on first use and are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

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

// Installs the process-wide logger. Call once, first thing in main.
// Colour codes are written unless NO_COLOR is set to a non-empty value.
void install(Output output = Output::StandardOutput);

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

}  // namespace logging

}  // namespace launcher
