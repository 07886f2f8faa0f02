// The installer commands of launcher-cli.
//
// The job runs on a worker thread exactly as under the window; the main
// thread plays the screen's part: it sleeps until the sink's wake-up call,
// takes every pending event from the channel and shows it (JSON lines, the
// live progress line, or both).
#include "cli/install.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/platform.h"
#include "cli/progress.h"
#include "job/progress_events.h"
#include "job/rate_limit.h"
#include "install/install.h"
#include "record/install_record.h"
#include "install/repair.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

struct Arguments {
    std::vector<std::string> positional;
    std::optional<fs::path> ca_file;
    bool json = false;
    unsigned threads = 0;  // 0: all logical processors
    bool record = false;
    std::uint64_t limit_rate = 0;  // bytes a second; 0: none
    std::vector<std::string> mirrors;
};

// What a command accepts beyond its two positional arguments.
struct Accepts {
    bool ca_file = false;
    // The first positional argument is a URL to download.
    bool url = false;
    bool threads = false;
    bool record = false;
    // The URL may be left out: the install record of DIR names it (repair).
    bool url_from_record = false;
};

// The count of --threads N: 1 to 256.
std::optional<unsigned> thread_count(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 256) return std::nullopt;
    return value;
}

bool is_https_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    return text.size() > scheme.size() &&
           std::ranges::equal(text.substr(0, scheme.size()), scheme,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// Nothing on a usage error (already reported).
std::optional<Arguments> parse_arguments(std::span<char*> args, std::string_view command, Accepts accepts) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--json") {
            parsed.json = true;
        } else if (accepts.record && arg == "--record") {
            parsed.record = true;
        } else if (accepts.threads && (arg == "--threads" || arg.starts_with("--threads="))) {
            std::string_view value;
            if (arg == "--threads") {
                if (i + 1 == args.size()) {
                    fmt::print(stderr, "launcher-cli {}: --threads needs a count\n", command);
                    return std::nullopt;
                }
                value = args[++i];
            } else {
                value = arg.substr(10);
            }
            auto count = thread_count(value);
            if (!count) {
                fmt::print(stderr, "launcher-cli {}: --threads takes a count from 1 to 256, not {}\n", command, value);
                return std::nullopt;
            }
            parsed.threads = *count;
        } else if (accepts.url && (arg == "--limit-rate" || arg.starts_with("--limit-rate="))) {
            std::string_view value;
            if (arg == "--limit-rate") {
                if (i + 1 == args.size()) {
                    fmt::print(stderr, "launcher-cli {}: --limit-rate needs a rate\n", command);
                    return std::nullopt;
                }
                value = args[++i];
            } else {
                value = arg.substr(13);
            }
            auto rate = parse_rate(value);
            if (!rate) {
                fmt::print(stderr, "launcher-cli {}: --limit-rate takes bytes a second, such as 500K or 5M, not {}\n",
                           command, value);
                return std::nullopt;
            }
            parsed.limit_rate = *rate;
        } else if (accepts.url && (arg == "--mirror" || arg.starts_with("--mirror="))) {
            std::string_view value;
            if (arg == "--mirror") {
                if (i + 1 == args.size()) {
                    fmt::print(stderr, "launcher-cli {}: --mirror needs a URL\n", command);
                    return std::nullopt;
                }
                value = args[++i];
            } else {
                value = arg.substr(9);
            }
            if (!is_https_url(value)) {
                fmt::print(stderr, "launcher-cli {}: the mirror {} is not an https:// address\n", command, value);
                return std::nullopt;
            }
            parsed.mirrors.emplace_back(value);
        } else if (accepts.ca_file && arg == "--ca-file") {
            if (i + 1 == args.size()) {
                fmt::print(stderr, "launcher-cli {}: --ca-file needs a file\n", command);
                return std::nullopt;
            }
            parsed.ca_file = path_from_utf8(args[++i]);
        } else if (accepts.ca_file && arg.starts_with("--ca-file=")) {
            parsed.ca_file = path_from_utf8(arg.substr(10));
        } else if (arg.starts_with("--")) {
            fmt::print(stderr, "launcher-cli {}: unknown option {}\n", command, arg);
            return std::nullopt;
        } else {
            parsed.positional.emplace_back(arg);
        }
    }
    if (accepts.url_from_record && parsed.positional.size() == 1) {
        // The folder alone: its record says where its archive is.
        const fs::path dir = path_from_utf8(parsed.positional[0]);
        auto record = read_install_record(dir);
        if (!record || !*record || (*record)->origin.url.empty()) {
            fmt::print(stderr, "launcher-cli {}: {}; give the archive's URL: launcher-cli {} URL DIR\n", command,
                       !record ? fmt::format("{:#}", record.error())
                               : fmt::format("no install record in {} names the archive's URL", display_path(dir)),
                       command);
            return std::nullopt;
        }
        // The list the install was made from, its mirrors too, unless the
        // command names mirrors of its own; an older record keeps one URL.
        const ArchiveOrigin& origin = (*record)->origin;
        parsed.positional.insert(parsed.positional.begin(), origin.urls.empty() ? origin.url : origin.urls.front());
        if (parsed.mirrors.empty() && origin.urls.size() > 1) {
            // The record is outside input: a mirror that is not https is left out.
            std::copy_if(origin.urls.begin() + 1, origin.urls.end(), std::back_inserter(parsed.mirrors), is_https_url);
        }
    }
    if (parsed.positional.size() != 2) {
        fmt::print(stderr, "launcher-cli {}: expected two arguments\n", command);
        return std::nullopt;
    }
    if (accepts.url && !is_https_url(parsed.positional[0])) {
        fmt::print(stderr, "launcher-cli {}: {} is not an https:// address; the client is only downloaded over HTTPS\n",
                   command, parsed.positional[0]);
        return std::nullopt;
    }
    return parsed;
}

std::optional<DownloadOptions> download_options(const Arguments& args, std::string_view command) {
    DownloadOptions options;
    if (args.ca_file) {
        std::ifstream in(*args.ca_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in || text.str().empty()) {
            fmt::print(stderr, "launcher-cli {}: cannot read {}\n", command, display_path(*args.ca_file));
            return std::nullopt;
        }
        options.ca_pem = text.str();
    }
    if (args.limit_rate > 0) options.rate_limit = std::make_shared<RateLimit>(args.limit_rate);
    options.mirrors = args.mirrors;
    return options;
}

void print_event(const InstallEvent& event) {
    std::string line = event_json(event);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Where a job's progress goes.
struct Outputs {
    bool json;  // the JSON event lines on standard output
    bool live;  // the live progress line on standard error
};

// JSON lines for scripts (standard output is not a terminal) or on request;
// the live line for a person at a terminal, unless the JSON lines go to that
// same terminal.
Outputs outputs_for(bool json_requested) {
    bool stdout_terminal = platform::is_terminal(platform::StandardStream::Output);
    bool json = json_requested || !stdout_terminal;
    bool live = platform::is_terminal(platform::StandardStream::Error) && !(json && stdout_terminal);
    return {json, live};
}

// The outcome for a person when no JSON line says it.
void print_outcome(const InstallEvent& last, bool interrupted) {
    if (std::holds_alternative<Done>(last)) {
        fmt::print("done\n");
    } else if (interrupted) {
        fmt::print("cancelled\n");
    } else if (const auto* failed = std::get_if<Failed>(&last)) {
        fmt::print("failed: {}\n", failed->message);
    }
    std::fflush(stdout);
}

// The worker's wake-ups (its repaint calls), counted. A mutex and condition
// variable of our own rather than std::atomic::wait: MinGW's libstdc++ 12
// can lose a notify that comes between its value check and its sleep (GCC
// bug 106183), which once left launcher-cli.exe waiting after its job ended.
class Wakeups {
public:
    void wake() {
        {
            MutexLock lock(mutex_);
            ++count_;
        }
        changed_.notify_one();
    }
    std::uint64_t count() {
        MutexLock lock(mutex_);
        return count_;
    }
    // Returns once there has been a wake-up after the one counted as `seen`.
    void wait_past(std::uint64_t seen) {
        MutexLock lock(mutex_);
        while (count_ == seen) changed_.wait(lock);
    }

private:
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t count_ GUARDED_BY(mutex_) = 0;
};

// How long a Ctrl-Z waits for the job to hold still before the process
// stops all the same.
constexpr std::chrono::seconds PAUSE_SETTLE_WAIT{3};

// Runs `job` on a worker thread with a fresh channel and shows its events
// until the terminal one; the exit status follows from it.
int run_job(const JobControl& control, bool json_requested, std::function<void(ProgressSink&)> job) {
    auto channel = make_event_channel();
    Wakeups wakeups;
    ProgressSink sink(std::move(channel.sender), [&wakeups] { wakeups.wake(); });
    const Outputs outputs = outputs_for(json_requested);
    std::optional<ProgressDisplay> display;
    if (outputs.live) display.emplace();

    std::atomic<bool> interrupted{false};
    std::optional<platform::StopRequests> stop_requests;
    auto worker = [&]() -> Result<std::jthread> {
        // Ctrl-Z pauses the job: the process stops once the download's
        // connection is closed (or after a moment, for a step that does not
        // wait for bytes); fg resumes it.
        auto pause = [control](bool paused) {
            if (!paused) {
                logging::install_log().info("resumed (SIGCONT)");
                control.resume();
                return;
            }
            logging::install_log().info("paused (SIGTSTP)");
            control.pause_job();
            (void)control.wait_until_holding(PAUSE_SETTLE_WAIT);  // a step that never holds still carries on
        };
        stop_requests.emplace(
            TRY(platform::StopRequests::watch([control] { control.cancel(); }, &interrupted, pause)));
        return platform::start_thread([&sink, job = std::move(job)] { job(sink); });
    }();
    int status = 1;
    InstallEvent last = Failed{"the job ended without a result"};
    if (!worker) {
        // Nothing of the job ran: it fails as a step of it would.
        logging::install_log().error("the job could not start: {:#}", worker.error());
        last = Failed{worker.error().chain(), worker.error().kind()};
        if (outputs.json) print_event(last);
    }
    bool finished = !worker;
    while (!finished) {
        std::uint64_t seen = wakeups.count();
        InstallEvent event;
        EventReceiver::Status got;
        while ((got = channel.receiver.try_receive(event)) == EventReceiver::Status::Received) {
            if (outputs.json) print_event(event);
            if (display) display->show(event);
            if (std::holds_alternative<Done>(event)) status = 0, finished = true;
            if (std::holds_alternative<Failed>(event)) status = 1, finished = true;
            last = event;
        }
        if (finished || got == EventReceiver::Status::Disconnected) break;
        wakeups.wait_past(seen);
    }
    if (worker) worker->join();
    // Every request that came has reached the control once the watch is over.
    stop_requests.reset();
    display.reset();

    if (!outputs.json) print_outcome(last, control.cancelled());
    // A job that finished although it was asked to stop keeps its Done.
    if (interrupted.load() && status != 0) return platform::INTERRUPTED_STATUS;
    return status;
}

}  // namespace

std::string event_json(const InstallEvent& event) {
    nlohmann::ordered_json json;
    std::visit(
        [&json](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Starting>) {
                json["event"] = "Starting";
            } else if constexpr (std::is_same_v<T, Checking>) {
                json["event"] = "Checking";
                json["done"] = value.done;
                json["total"] = value.total;
            } else if constexpr (std::is_same_v<T, Downloading>) {
                json["event"] = "Downloading";
                json["done"] = value.done;
                json["total"] = value.total ? nlohmann::ordered_json(*value.total) : nlohmann::ordered_json(nullptr);
                if (value.reconnect)
                    json["reconnect"] = {{"try", value.reconnect->attempt},
                                         {"of", value.reconnect->attempts},
                                         {"wait_ms", value.reconnect->wait.count()}};
            } else if constexpr (std::is_same_v<T, Unpacking>) {
                json["event"] = "Unpacking";
                json["done"] = value.done;
                json["total"] = value.total;
            } else if constexpr (std::is_same_v<T, Done>) {
                json["event"] = "Done";
            } else {
                json["event"] = "Failed";
                json["message"] = value.message;
            }
        },
        event);
    // Paths in messages may hold bytes that are not UTF-8; they are shown
    // replaced rather than ending the program.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// `install` and `repair`: URL DIR, the job on this thread, its events shown.
int run_job_command(std::span<char*> args, const char* command, void (*body)(InstallJob), Accepts accepts) {
    auto parsed = parse_arguments(args, command, accepts);
    if (!parsed) return 2;
    auto options = download_options(*parsed, command);
    if (!options) return 2;
    JobControl control;
    std::string url = parsed->positional[0];
    fs::path dir = path_from_utf8(parsed->positional[1]);
    return run_job(control, parsed->json, [&](ProgressSink& sink) {
        body(InstallJob{url, dir, control, std::move(sink), std::move(*options)});
    });
}

}  // namespace

int run_install_command(std::span<char*> args) {
    return run_job_command(args, "install", run_install, {.ca_file = true, .url = true});
}

int run_repair_command(std::span<char*> args) {
    return run_job_command(args, "repair", run_repair, {.ca_file = true, .url = true, .url_from_record = true});
}

int run_download_command(std::span<char*> args) {
    auto parsed = parse_arguments(args, "download", {.ca_file = true, .url = true});
    if (!parsed) return 2;
    auto options = download_options(*parsed, "download");
    if (!options) return 2;
    JobControl control;
    std::string url = parsed->positional[0];
    fs::path file = path_from_utf8(parsed->positional[1]);
    return run_job(control, parsed->json, [&](ProgressSink& sink) {
        ProgressEvents downloading(sink, ProgressPhase::Downloading, options->progress_clock);
        auto result = download_archive(url, file, control, downloading, *options);
        // A whole archive needs no record to be continued by.
        if (result) forget_download_record(file);
        sink.send(outcome_event(result, control, "download"));
    });
}

int run_unpack_command(std::span<char*> args) {
    Accepts accepts;
    accepts.threads = true;
    accepts.record = true;
    auto parsed = parse_arguments(args, "unpack", accepts);
    if (!parsed) return 2;
    JobControl control;
    fs::path archive = path_from_utf8(parsed->positional[0]);
    fs::path dir = path_from_utf8(parsed->positional[1]);
    UnpackOptions options;
    options.threads = parsed->threads;
    // A record of another archive would describe files this unpack replaces.
    options.before_writing = [&dir](const UnpackPlan&) { return remove_install_record(dir); };
    const bool record = parsed->record;
    return run_job(control, parsed->json, [&](ProgressSink& sink) {
        ProgressEvents unpacking(sink, ProgressPhase::Unpacking);
        auto result = unpack_archive(archive, dir, control, unpacking, options);
        if (result && record) result = keep_install_record(archive, dir, ArchiveOrigin{});
        sink.send(outcome_event(result, control, "unpack"));
    });
}

}  // namespace launcher
