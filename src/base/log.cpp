#include "base/log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
// The compiled spdlog library carries base_sink for its own mutex types only;
// the console sink's, which the thread-safety analysis knows, needs the code.
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#ifdef _WIN32
// The compiled spdlog library carries the ANSI sinks only on POSIX; on
// Windows their code comes from the header. ANSI codes (not console
// attributes) because the log is read through redirected standard output.
#include <spdlog/sinks/ansicolor_sink-inl.h>
#endif

#include "base/mutex.h"
#include "base/platform.h"

namespace launcher {

namespace logging {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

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

// The console: the records through the (colour) sink `inner` to `stream`,
// and the status line under them.
class ConsoleSink final : public spdlog::sinks::base_sink<Mutex> {
public:
    ConsoleSink(std::shared_ptr<spdlog::sinks::sink> inner, std::FILE* stream)
        : inner_(std::move(inner)), stream_(stream) {}

    void set_status(std::string_view text) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::string line = "\r";
        line += text;
        std::size_t width = text_width(text);
        if (width < status_width_) line.append(status_width_ - width, ' ');
        write(line);
        status_.assign(text);
        status_width_ = width;
    }

    void end_status() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        if (status_width_ == 0 && status_.empty()) return;
        write("\n");
        status_.clear();
        status_width_ = 0;
    }

protected:
    // spdlog calls these with mutex_ held.
    void sink_it_(const spdlog::details::log_msg& msg) override REQUIRES(mutex_) {
        if (status_width_ > 0) erase_status();
        inner_->log(msg);
        if (status_width_ > 0) write(status_);
    }
    void flush_() override REQUIRES(mutex_) { inner_->flush(); }
    void set_pattern_(const std::string& pattern) override REQUIRES(mutex_) { inner_->set_pattern(pattern); }
    void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override REQUIRES(mutex_) {
        inner_->set_formatter(std::move(formatter));
    }

private:
    // Characters on screen: UTF-8 continuation bytes take no column.
    static std::size_t text_width(std::string_view text) {
        return static_cast<std::size_t>(std::ranges::count_if(text, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
    }
    // Blanks the status line and puts the cursor back at its start.
    void erase_status() REQUIRES(mutex_) {
        std::string blank(status_width_ + 2, ' ');
        blank.front() = '\r';
        blank.back() = '\r';
        write(blank);
    }
    void write(std::string_view bytes) REQUIRES(mutex_) {
        std::fwrite(bytes.data(), 1, bytes.size(), stream_);
        std::fflush(stream_);
    }

    // Guarded by base_sink's mutex_ (spdlog takes it around sink_it_ and
    // flush_; the status calls take it themselves).
    std::shared_ptr<spdlog::sinks::sink> inner_ GUARDED_BY(mutex_);
    std::FILE* stream_ GUARDED_BY(mutex_);
    std::string status_ GUARDED_BY(mutex_);
    std::size_t status_width_ GUARDED_BY(mutex_) = 0;
};

// Every logger writes to the one `all` sink; what it forwards to (the
// console, the early records or the file) changes under its own lock, so a
// sink added while other threads log is safe.
struct Registry {
    Mutex mutex;
    // The sink every logger writes to; set once, thread-safe itself.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> all = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<ConsoleSink> console GUARDED_BY(mutex);
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> early GUARDED_BY(mutex);
    std::shared_ptr<spdlog::sinks::sink> file GUARDED_BY(mutex);
    Filter filter GUARDED_BY(mutex) = *Filter::parse(DEFAULT_FILTER);
    std::vector<std::shared_ptr<spdlog::logger>> loggers GUARDED_BY(mutex);
};

Registry& registry() {
    static Registry instance;
    return instance;
}

bool colour_wanted(platform::StandardStream stream) {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') return false;
    return platform::is_terminal(stream) && platform::enable_terminal_codes(stream);
}

// time, level, target, message; the level in colour where colour is on.
std::unique_ptr<spdlog::formatter> line_formatter() {
    return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %n: %v",
                                                       spdlog::pattern_time_type::utc);
}

template <class Sink>
std::shared_ptr<ConsoleSink> make_console_sink(platform::StandardStream stream, std::FILE* file) {
    auto mode = colour_wanted(stream) ? spdlog::color_mode::always : spdlog::color_mode::never;
    auto sink = std::make_shared<Sink>(mode);
    sink->set_formatter(line_formatter());
    return std::make_shared<ConsoleSink>(std::move(sink), file);
}

// Sets up the console for `output` and keeps the records for a file still to
// open. The caller holds the registry's lock.
void install_locked(Registry& reg, Output output) REQUIRES(reg.mutex) {
    reg.console = output == Output::StandardOutput
                      ? make_console_sink<spdlog::sinks::ansicolor_stdout_sink_mt>(platform::StandardStream::Output, stdout)
                      : make_console_sink<spdlog::sinks::ansicolor_stderr_sink_mt>(platform::StandardStream::Error, stderr);
    if (!reg.file && !reg.early) reg.early = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(EARLY_RECORDS);
    reg.all->set_sinks({reg.console, reg.file ? reg.file : reg.early});
    reg.filter = Filter::from_environment();
}

// The path as the UTF-8 text spdlog takes file names in (on Windows the C
// runtime reads it in the process's UTF-8 code page).
std::string file_name_text(const std::filesystem::path& file) {
    auto text = file.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (true) {
        auto comma = text.find(',');
        std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            auto equals = piece.find('=');
            if (equals == std::string_view::npos) {
                auto level = parse_level(piece);
                if (!level) return std::nullopt;
                filter.directives_.push_back({"", *level});
            } else {
                std::string_view target = trim(piece.substr(0, equals));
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
        bool matches = directive.target.empty() || covers(directive.target, target);
        // The longest matching target wins; a later directive of the same
        // length overrides an earlier one.
        if (matches && (best == nullptr || directive.target.size() >= best->target.size())) best = &directive;
    }
    return best ? best->level : spdlog::level::off;
}

void install(Output output) {
    auto& reg = registry();
    MutexLock lock(reg.mutex);
    install_locked(reg, output);
    for (auto& logger : reg.loggers) logger->set_level(reg.filter.level_for(logger->name()));
}

Result<> open_file(const std::filesystem::path& file) {
    auto& reg = registry();
    MutexLock lock(reg.mutex);
    if (!reg.console) install_locked(reg, Output::StandardOutput);
    std::shared_ptr<spdlog::sinks::sink> sink;
    try {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_name_text(file), LOG_FILE_SIZE,
                                                                      LOG_FILES_KEPT);
        sink->set_formatter(line_formatter());
        if (reg.early) {
            for (const auto& record : reg.early->last_raw()) sink->log(record);
        }
        sink->flush();
    } catch (const std::exception& e) {
        // spdlog's text names the file and the system's reason (a name that
        // cannot be UTF-8 fails its conversion here too).
        return fail(e.what());
    }
    reg.file = sink;
    reg.early.reset();
    reg.all->set_sinks({reg.console, reg.file});
    return {};
}

namespace {

// The console sink, made on first use like the loggers.
std::shared_ptr<ConsoleSink> console() {
    auto& reg = registry();
    MutexLock lock(reg.mutex);
    if (!reg.console) install_locked(reg, Output::StandardOutput);
    return reg.console;
}

}  // namespace

void set_status_line(std::string_view text) { console()->set_status(text); }

void end_status_line() { console()->end_status(); }

spdlog::logger& get(std::string_view target) {
    auto& reg = registry();
    MutexLock lock(reg.mutex);
    for (auto& logger : reg.loggers) {
        if (logger->name() == target) return *logger;
    }
    if (!reg.console) install_locked(reg, Output::StandardOutput);
    auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.all);
    logger->set_level(reg.filter.level_for(target));
    logger->flush_on(spdlog::level::trace);
    reg.loggers.push_back(logger);
    return *logger;
}

}  // namespace logging

}  // namespace launcher
