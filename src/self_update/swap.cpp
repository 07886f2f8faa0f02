#include "self_update/swap.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "job/job_control.h"
#include "self_update/crypto.h"
#include "self_update/release_memory.h"
#include "self_update/small_file.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view UPDATE_SUFFIX = ".update";
constexpr std::string_view NOTE_SUFFIX = ".swap";
constexpr std::string_view OLD_SUFFIX = ".old";
constexpr std::string_view FAILED_SUFFIX = ".failed";
constexpr std::uint64_t MAX_NOTE_SIZE = 4096;

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path named = path;
    named += fs::path(std::string(suffix));
    return named;
}

bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A rename that another program may hold up for a while: an antivirus
// scans a new executable as soon as it is written, and on Windows a file it
// holds open without delete sharing cannot be renamed (a sharing violation
// or an access denied, depending on how it opened the file). Any failure is
// tried again while the file is there, until `retry_for` has passed.
Result<> rename_retrying(const fs::path& from, const fs::path& to, const SwapOptions& options) {
    const auto give_up = std::chrono::steady_clock::now() + options.retry_for;
    for (;;) {
        auto renamed = platform::rename_replace(from, to);
        if (renamed) return {};
        if (!present(from) || std::chrono::steady_clock::now() >= give_up)
            return with_context(renamed.error(),
                                fmt::format("cannot rename {} to {}", display_path(from), display_path(to)));
        logging::self_update().debug("cannot rename {} yet ({:#}); trying again", display_path(from), renamed.error());
        (void)JobControl().pause(options.retry_every);  // an uncancelled control: the wait always ends by time
    }
}

void remove_if_there(const fs::path& path) {
    if (!present(path)) return;
    if (auto removed = platform::remove_file(path); !removed)
        logging::self_update().debug("cannot remove {} yet: {:#}", display_path(path), removed.error());
}

Result<> check_against(const fs::path& file, const ReleaseEntry& entry) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot read {}", display_path(file)));
    if (size != entry.size)
        return fail(fmt::format("{} holds {} bytes where the release names {}", display_path(file), size, entry.size));
    const Sha256 digest = TRY(sha256_of_file(file));
    if (digest != entry.sha256)
        return fail(fmt::format("the SHA-256 of {} is not the release's", display_path(file)));
    return {};
}

// The SHA-256 the note names: the new launcher of that swap.
std::optional<Sha256> noted_launcher(const fs::path& note) {
    auto bytes = read_small_file(note, MAX_NOTE_SIZE);
    if (!bytes || !*bytes) return std::nullopt;
    const Json json = Json::parse(**bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto sha256 = json.find("sha256");
    if (sha256 == json.end() || !sha256->is_string()) return std::nullopt;
    return from_hex<32>(sha256->get<std::string>());
}

}  // namespace

SwapFiles swap_files_of(const fs::path& running) {
    fs::path launcher = running;
    for (std::string_view suffix : {OLD_SUFFIX, FAILED_SUFFIX}) {
        const fs::path::string_type name = running.filename().native();
        const fs::path::string_type tail = fs::path(std::string(suffix)).native();
        if (name.size() > tail.size() && name.ends_with(tail))
            launcher = running.parent_path() / fs::path(name.substr(0, name.size() - tail.size()));
    }
    return SwapFiles{launcher, with_suffix(launcher, UPDATE_SUFFIX), with_suffix(launcher, NOTE_SUFFIX),
                     with_suffix(launcher, OLD_SUFFIX), with_suffix(launcher, FAILED_SUFFIX)};
}

Result<> start_to_confirm(const fs::path& launcher) {
    auto started = platform::start_program(launcher, CONFIRM_FLAG, launcher.parent_path());
    if (!started) return fail(fmt::format("cannot start {}: {}", display_path(launcher), started.error().text));
    return {};
}

Result<> swap_in(const SwapFiles& files, const ReleaseEntry& entry, const SwapOptions& options) {
    auto& log = logging::self_update();
    auto after = [&](SwapStep step) {
        if (options.after_step) options.after_step(step);
    };
    const auto began = std::chrono::steady_clock::now();
    // The file may have changed since it was checked after its download.
    TRY(check_against(files.update, entry));

    const Json note = {{"version", entry.version.text}, {"sha256", to_hex(entry.sha256)}};
    if (auto written = platform::write_file_flushed(files.note, note.dump() + "\n"); !written)
        return with_context(written.error(), fmt::format("cannot write {}", display_path(files.note)));
    after(SwapStep::NoteWritten);

    if (auto aside = rename_retrying(files.launcher, files.old, options); !aside) {
        remove_if_there(files.note);
        return aside;
    }
    after(SwapStep::RenamedAside);

    // Undoes the renames so far; L is the old launcher again.
    auto put_back = [&](bool moved_in) {
        if (moved_in) {
            if (auto back = rename_retrying(files.launcher, files.update, options); !back)
                log.warn("{:#}", back.error());
        }
        if (auto back = rename_retrying(files.old, files.launcher, options); !back) {
            log.error("{:#}", back.error());
            return;
        }
        remove_if_there(files.note);
    };
    if (auto moved = rename_retrying(files.update, files.launcher, options); !moved) {
        put_back(false);
        return moved;
    }
    after(SwapStep::MovedIn);

    if (auto started = options.start_new(files.launcher); !started) {
        put_back(true);
        return started;
    }
    after(SwapStep::Started);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log.info("launcher {} swapped in and started to confirm ({} ms)", entry.version.text, took.count());
    return {};
}

StartRecovery recover_at_start(const fs::path& running, bool confirming, const fs::path& memory_file) {
    auto& log = logging::self_update();
    const SwapFiles files = swap_files_of(running);
    if (!present(files.note)) {
        // A finished swap (or a roll back) leaves the copies it no longer
        // needs; a running one cannot be removed on Windows and stays for
        // the next start.
        remove_if_there(files.old);
        remove_if_there(files.failed);
        return {};
    }
    if (!present(files.old)) {
        // Stopped before the launcher was renamed aside: L is the old one.
        log.info("a launcher swap stopped before it began; the launcher is unchanged");
        remove_if_there(files.note);
        return {};
    }
    if (!present(files.launcher)) {
        // Stopped between the two renames: the old launcher goes back.
        if (auto back = platform::rename_replace(files.old, files.launcher); !back) {
            log.error("cannot put the launcher back in place: {:#}", back.error());
            return {};
        }
        log.info("a launcher swap stopped halfway; the launcher is back in place");
        remove_if_there(files.note);
        return {};
    }
    if (confirming && running == files.launcher) {
        log.info("started to confirm the new launcher");
        return {StartRole::Confirming, false};
    }
    // The new launcher is at L and never confirmed: it did not start, it
    // ended before its window was up, or this start is not its trial.
    const bool running_new = running == files.launcher;
    if (auto aside = platform::rename_replace(files.launcher, files.failed); !aside) {
        log.error("cannot put the new launcher aside: {:#}", aside.error());
        return {};
    }
    if (auto back = platform::rename_replace(files.old, files.launcher); !back) {
        log.error("cannot put the old launcher back: {:#}", back.error());
        if (auto again = platform::rename_replace(files.failed, files.launcher); !again)
            log.error("cannot put the new launcher back either: {:#}", again.error());
        return {};
    }
    const std::optional<Sha256> refused = noted_launcher(files.note);
    if (refused) {
        if (auto saved = refuse_launcher(memory_file, *refused); !saved) log.warn("{:#}", saved.error());
    }
    remove_if_there(files.note);
    remove_if_there(files.failed);
    log.warn("the new launcher never confirmed its start: the previous launcher is back in place, and the new one "
             "is not tried again");
    return {StartRole::RolledBack, running_new};
}

void await_confirmation(const SwapFiles& files, const fs::path& memory_file, std::chrono::milliseconds wait) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (present(files.note) && std::chrono::steady_clock::now() < give_up)
        (void)JobControl().pause(std::chrono::milliseconds(100));  // an uncancelled control: ends by time
    if (!present(files.note)) return;
    logging::self_update().warn("the new launcher did not confirm its start within {} s", wait.count() / 1000);
    const StartRecovery recovery = recover_at_start(files.old, false, memory_file);
    if (recovery.role != StartRole::RolledBack) return;
    auto started = platform::start_program(files.launcher, "", files.launcher.parent_path());
    if (!started)
        logging::self_update().error("cannot start the launcher {} again: {}", display_path(files.launcher),
                                     started.error().text);
}

std::function<void(SwapStep)> swap_stop_from_environment() {
    const char* value = std::getenv("LAUNCHER_TEST_SWAP_STOP_AFTER");
    if (!value || !*value) return {};
    const std::string stop = value;
    return [stop](SwapStep step) {
        const char* names[] = {"note", "aside", "moved", "started"};
        if (stop != names[static_cast<int>(step)]) return;
        logging::self_update().warn("ended after the swap's step \"{}\", as LAUNCHER_TEST_SWAP_STOP_AFTER asks", stop);
        std::fflush(nullptr);
        std::_Exit(9);
    };
}

Result<> confirm_swap(const SwapFiles& files) {
    if (auto removed = platform::remove_file(files.note); !removed)
        return with_context(removed.error(), fmt::format("cannot confirm the new launcher: {}", display_path(files.note)));
    logging::self_update().info("the new launcher is confirmed");
    return {};
}

}  // namespace launcher
