// The installer commands of launcher-cli.
//
// The job runs on a worker thread exactly as under the window; the main
// thread plays the screen's part: it sleeps until the sink's wake-up call,
// takes every pending event from the channel and prints it.
#include "cli_install.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "install.h"
#include "log.h"
#include "paths.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// What parse_arguments hands back has exactly two positional entries, so the commands index 0 and
// 1 without checking.
struct Arguments {
    std::vector<std::string> positional;
    std::optional<fs::path> ca_file;
};

// Nothing on a usage error (already reported).
std::optional<Arguments> parse_arguments(std::span<char*> args, std::string_view command, bool accepts_ca_file) {
    Arguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (accepts_ca_file && arg == "--ca-file") {
            // Tested before ++i below, which would otherwise step past the end when --ca-file is
            // the last argument.
            if (i + 1 == args.size()) {
                fmt::print(stderr, "launcher-cli {}: --ca-file needs a file\n", command);
                return std::nullopt;
            }
            parsed.ca_file = path_from_utf8(args[++i]);
        } else if (accepts_ca_file && arg.starts_with("--ca-file=")) {
            // 10 is the length of "--ca-file=". With nothing after the equals sign the path is
            // empty, and download_options then fails to open it.
            parsed.ca_file = path_from_utf8(arg.substr(10));
        } else if (arg.starts_with("--")) {
            // For unpack, accepts_ca_file is false, so --ca-file ends up here as well. Only a
            // double dash marks an option; "-x" is taken as a positional argument.
            fmt::print(stderr, "launcher-cli {}: unknown option {}\n", command, arg);
            return std::nullopt;
        } else {
            parsed.positional.emplace_back(arg);
        }
    }
    if (parsed.positional.size() != 2) {
        fmt::print(stderr, "launcher-cli {}: expected two arguments\n", command);
        return std::nullopt;
    }
    return parsed;
}

// Runs before the worker starts, so a certificate file that cannot be read ends the command with 2
// and no event is printed. Without --ca-file the options keep their defaults.
std::optional<DownloadOptions> download_options(const Arguments& args, std::string_view command) {
    DownloadOptions options;
    if (args.ca_file) {
        std::ifstream in(*args.ca_file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A failed open shows in the stream state. An empty file does not, so the text is tested
        // too.
        if (!in || text.str().empty()) {
            fmt::print(stderr, "launcher-cli {}: cannot read {}\n", command, display_path(*args.ca_file));
            return std::nullopt;
        }
        options.ca_pem = text.str();
    }
    return options;
}

// The flag the first SIGINT or SIGTERM sets. A lock-free atomic store is
// safe in a signal handler.
std::atomic<std::atomic<bool>*> g_cancel_target{nullptr};

// The pointer is null again once run_job has finished, hence the test. C linkage matches the
// handler type that std::signal takes.
extern "C" void on_stop_signal(int) {
    if (auto* flag = g_cancel_target.load()) flag->store(true);
    // A second signal ends the process the ordinary way.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

// Flushed after each line, because standard output to a pipe is normally buffered in full and a
// reader would otherwise get the progress late.
void print_event(const InstallEvent& event) {
    std::string line = event_json(event);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Runs `job` on a worker thread with a fresh channel and prints its events
// until the terminal one; the exit status follows from it.
int run_job(const CancelFlag& cancel, std::function<void(ProgressSink&)> job) {
    auto channel = make_event_channel();
    std::atomic<std::uint64_t> wakeups{0};
    ProgressSink sink(std::move(channel.sender), [&wakeups] {
        wakeups.fetch_add(1);
        wakeups.notify_one();
    });

    // The target is set before the handlers go in, so a signal that arrives right after them
    // already finds a flag to set.
    g_cancel_target.store(cancel.get());
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);

    std::thread worker([&sink, job = std::move(job)] { job(sink); });
    // Failure is the starting value, so a channel that disconnects without a terminal event gives
    // 1.
    int status = 1;
    bool finished = false;
    while (!finished) {
        // The counter is read before the channel is emptied, so no wake-up is lost. Say seen is 4
        // and an event comes just after the last try_receive: its wake-up makes the counter 5, and
        // wait(4) returns at once. Read after the drain, it would already be 5 and the wait could
        // sleep on an event still in the channel.
        std::uint64_t seen = wakeups.load();
        InstallEvent event;
        EventReceiver::Status got;
        while ((got = channel.receiver.try_receive(event)) == EventReceiver::Status::Received) {
            print_event(event);
            if (std::holds_alternative<Done>(event)) status = 0, finished = true;
            if (std::holds_alternative<Failed>(event)) status = 1, finished = true;
        }
        if (finished || got == EventReceiver::Status::Disconnected) break;
        wakeups.wait(seen);
    }
    // The worker uses the sink and counter here and, by reference, the caller's locals, so it must
    // end before this function returns. The flag is unhooked afterwards, while the caller still
    // owns it.
    worker.join();
    g_cancel_target.store(nullptr);
    return status;
}

// The terminal event of a single step run on its own.
InstallEvent step_outcome(const Result<>& result, const CancelFlag& cancel, std::string_view step) {
    if (result) return Done{};
    if (cancel->load()) {
        logging::install_log().info("{} cancelled: {}", step, result.error());
        return Failed{"Cancelled"};
    }
    logging::install_log().error("{} failed: {:#}", step, result.error());
    return Failed{result.error().chain()};
}

}  // namespace

std::string event_json(const InstallEvent& event) {
    nlohmann::ordered_json json;
    std::visit(
        [&json](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Starting>) {
                json["event"] = "Starting";
            } else if constexpr (std::is_same_v<T, Downloading>) {
                json["event"] = "Downloading";
                json["done"] = value.done;
                json["total"] = value.total ? nlohmann::ordered_json(*value.total) : nlohmann::ordered_json(nullptr);
            } else if constexpr (std::is_same_v<T, Unpacking>) {
                json["event"] = "Unpacking";
                json["done"] = value.done;
                json["total"] = value.total;
            } else if constexpr (std::is_same_v<T, Done>) {
                // The last branch below takes whatever is left, which is Failed. A new event type
                // needs its own branch before it.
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

int run_install_command(std::span<char*> args) {
    auto parsed = parse_arguments(args, "install", true);
    if (!parsed) return 2;
    auto options = download_options(*parsed, "install");
    if (!options) return 2;
    CancelFlag cancel = make_cancel_flag();
    std::string url = parsed->positional[0];
    fs::path dir = path_from_utf8(parsed->positional[1]);
    return run_job(cancel, [&](ProgressSink& sink) {
        // The sink and options are moved into the job, so this lambda can run only once. It sends
        // no outcome itself, unlike the download and unpack commands.
        run_install(InstallJob{url, dir, cancel, std::move(sink), std::move(*options)});
    });
}

int run_download_command(std::span<char*> args) {
    auto parsed = parse_arguments(args, "download", true);
    if (!parsed) return 2;
    auto options = download_options(*parsed, "download");
    if (!options) return 2;
    CancelFlag cancel = make_cancel_flag();
    std::string url = parsed->positional[0];
    fs::path file = path_from_utf8(parsed->positional[1]);
    return run_job(cancel, [&](ProgressSink& sink) {
        auto result = download_archive(url, file, cancel, sink, *options);
        // The lambda must send the terminal event itself. The sink lives on in run_job, so without
        // this the loop there would go on waiting for one.
        sink.send(step_outcome(result, cancel, "download"));
    });
}

int run_unpack_command(std::span<char*> args) {
    // Nothing is fetched here, so --ca-file is refused as an unknown option.
    auto parsed = parse_arguments(args, "unpack", false);
    if (!parsed) return 2;
    CancelFlag cancel = make_cancel_flag();
    fs::path archive = path_from_utf8(parsed->positional[0]);
    fs::path dir = path_from_utf8(parsed->positional[1]);
    return run_job(cancel, [&](ProgressSink& sink) {
        auto result = unpack_archive(archive, dir, cancel, sink);
        sink.send(step_outcome(result, cancel, "unpack"));
    });
}

}  // namespace launcher
