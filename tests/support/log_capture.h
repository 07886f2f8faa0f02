// Captures the records of one log target during a test.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.h"

namespace launcher {

// Attaches an in-memory sink to one named logger for the life of the object and hands back the
// records it caught as text. The logger is shared with the code under test, so the constructor
// saves its level and the destructor removes the sink and restores that level. The ring keeps the
// newest 1000 records.
class LogCapture {
public:
    explicit LogCapture(std::string_view target, spdlog::level::level_enum level = spdlog::level::trace)
        : logger_(logging::get(target)), old_level_(logger_.level()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
        sink_->set_pattern("%l %v");
        logger_.sinks().push_back(sink_);
        logger_.set_level(level);
    }
    ~LogCapture() {
        auto& sinks = logger_.sinks();
        // Matches by pointer, so sinks that others attached to this logger stay in place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_.set_level(old_level_);
    }

    // Records as "<level> <message>", e.g. "warning config at ... is malformed".
    std::vector<std::string> lines() const {
        auto all = sink_->last_formatted();
        for (auto& line : all) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return all;
    }
    bool contains(std::string_view text) const {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

private:
    spdlog::logger& logger_;
    spdlog::level::level_enum old_level_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace launcher
