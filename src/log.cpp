/*
 * Turns the level filter from the environment into per-target levels and hands out named spdlog
 * loggers that share one sink. get creates a logger under the registry's mutex, takes its level
 * from the filter and keeps it for later calls; install replaces sink and filter and applies both
 * to loggers that already exist, so either may run first. The loggers are built directly and kept
 * here, so spdlog's own registry does not know them.
 */
#include "log.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#ifdef _WIN32
// The compiled spdlog library carries the ANSI sinks only on POSIX; on
// Windows their code comes from the header. ANSI codes (not console
// attributes) because the log is read through redirected standard output.
#include <spdlog/sinks/ansicolor_sink-inl.h>
#endif

namespace launcher {

namespace logging {
namespace {

// The casts matter because std::isspace is undefined for a negative char, which a non-ASCII byte
// can be.
std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Ignores case. An unknown word yields nullopt, which makes Filter::parse reject the whole text
// and not just that directive.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    using spdlog::level::level_enum;
    if (lower == "trace") return level_enum::trace;
    if (lower == "debug") return level_enum::debug;
    if (lower == "info") return level_enum::info;
    if (lower == "warn" || lower == "warning") return level_enum::warn;
    if (lower == "error") return level_enum::err;
    if (lower == "off") return level_enum::off;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::ranges::all_of(target, [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// "launcher" covers "launcher" and "launcher::install", not "launcherx".
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::sink> sink;
    // Dereferenced unchecked, so DEFAULT_FILTER must stay parseable.
    Filter filter = *Filter::parse(DEFAULT_FILTER);
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
};

// Built on first use, so a logger may be requested even during static initialisation.
Registry& registry() {
    static Registry instance;
    return instance;
}

bool colour_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
}

template <class Sink>
std::shared_ptr<spdlog::sinks::sink> make_sink() {
    // The always mode skips spdlog's terminal check, so redirected output keeps its colours.
    auto mode = colour_wanted() ? spdlog::color_mode::always : spdlog::color_mode::never;
    auto sink = std::make_shared<Sink>(mode);
    // time, level, target, message
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v",
                                                                     spdlog::pattern_time_type::utc));
    // In the pattern, %^ and %$ bound the coloured part and %-5l pads the level to five
    // characters: "info" gains one space, "warning" stays whole. The literal Z is true only
    // because the formatter is set to UTC.
    return sink;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (true) {
        auto comma = text.find(',');
        // Without a comma the count is npos, so the last piece is the whole rest. Blank pieces are
        // skipped: "info, ,launcher::install=debug" gives two directives.
        std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level(piece);
                if (!level) return std::nullopt;
                filter.directives_.push_back({"", *level});
            } else {
                std::string_view target = trim(piece.substr(0, equals));
                // Only the first '=' splits, so "a=b=info" fails on the level "b=info".
                auto level = parse_level(trim(piece.substr(equals + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                filter.directives_.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (filter.directives_.empty()) return std::nullopt;
    return filter;
}

Filter Filter::from_environment() {
    const char* value = std::getenv("SPDLOG_LEVEL");
    if (value != nullptr) {
        if (auto filter = parse(value)) return *filter;
    }
    return *parse(DEFAULT_FILTER);
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        // With "info,launcher=warn,launcher::install=debug", launcher::install gets debug,
        // launcher::app gets warn and any target outside launcher gets info from the empty target.
        bool matches = directive.target.empty() || covers(directive.target, target);
        // The longest matching target wins; a later directive of the same
        // length overrides an earlier one.
        if (matches && (best == nullptr || directive.target.size() >= best->target.size())) best = &directive;
    }
    return best ? best->level : spdlog::level::off;
}

void install(Output output) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sink = output == Output::StandardOutput ? make_sink<spdlog::sinks::ansicolor_stdout_sink_mt>()
                                                : make_sink<spdlog::sinks::ansicolor_stderr_sink_mt>();
    reg.filter = Filter::from_environment();
    // References handed out earlier stay valid, since the loggers are changed in place and not
    // recreated.
    for (auto& logger : reg.loggers) {
        logger->sinks() = {reg.sink};
        logger->set_level(reg.filter.level_for(logger->name()));
    }
}

spdlog::logger& get(std::string_view target) {
    auto& reg = registry();
    // Held over both search and insertion, so two threads asking for a new target get the same
    // logger.
    std::lock_guard lock(reg.mutex);
    for (auto& logger : reg.loggers) {
        if (logger->name() == target) return *logger;
    }
    // Reached when a logger is requested before install has run.
    if (!reg.sink) {
        reg.sink = make_sink<spdlog::sinks::ansicolor_stdout_sink_mt>();
        reg.filter = Filter::from_environment();
    }
    auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
    logger->set_level(reg.filter.level_for(target));
    // Trace is the lowest level, so each record written is flushed at once.
    logger->flush_on(spdlog::level::trace);
    // The registry's shared_ptr keeps the logger alive; growth of the vector moves the pointers,
    // not the logger the caller refers to.
    reg.loggers.push_back(logger);
    return *logger;
}

}  // namespace logging

}  // namespace launcher
