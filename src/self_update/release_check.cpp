/*
 * Finds out whether a newer launcher is released and, if so, downloads and checks it.
 * start_launcher_check runs find_newer_launcher on a detached thread; that asks judge_release,
 * which has fetch_release get the release file and then weighs its version and hash. Only a Ready
 * verdict leads to a download, and it stays Ready only when size and SHA-256 match the release
 * entry. The release memory on disk links one check to the next, and the verdict reaches the
 * starter through Shared, under its mutex, by poll.
 */
#include "self_update/release_check.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/platform.h"
#include "net/archive_validator.h"
#include "net/https_transfer.h"
#include "net/resume_record.h"
#include "self_update/release_memory.h"
#include "self_update/swap.h"
#include "settings/locations.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The body of the release file, at most MAX_RELEASE_FILE_SIZE bytes; a 304
// brings none.
class ReleaseFileSink final : public TransferSink {
public:
    Result<> begin(const ResponseHead& head) override {
        head_ = head;
        if (head.status != 200 && head.status != 304)
            return fail(fmt::format("HTTP status {} where 200 or 304 was asked for", head.status));
        if (head.content_length && *head.content_length > MAX_RELEASE_FILE_SIZE) return too_large();
        return {};
    }
    Result<> bytes(std::span<const char> data) override {
        // Needed besides the test in begin because a server may leave out the length. It comes
        // before the append, so the body never grows past the limit.
        if (body_.size() + data.size() > MAX_RELEASE_FILE_SIZE) return too_large();
        body_.append(data.data(), data.size());
        return {};
    }
    Result<> tick() override { return {}; }
    Result<> end() override { return {}; }

    const std::optional<ResponseHead>& head() const { return head_; }
    std::string& body() { return body_; }

private:
    static std::unexpected<Error> too_large() {
        return fail(fmt::format("a release file of more than {} bytes", MAX_RELEASE_FILE_SIZE));
    }
    std::optional<ResponseHead> head_;
    std::string body_;
};

// The download's counts, for nothing but a bound: a server that sends more
// than the release names is stopped there.
class BoundedMeter final : public TransferMeter {
public:
    BoundedMeter(std::uint64_t limit, JobControl control) : limit_(limit), control_(std::move(control)) {}
    void set_total(std::optional<std::uint64_t> total) override {
        if (total && *total > limit_) over();
    }
    void begin_counting(std::uint64_t completed) override { check(completed); }
    void set_completed(std::uint64_t completed) override { check(completed); }
    void show_completed(std::uint64_t completed) override { check(completed); }
    void waiting_to_reconnect(std::uint64_t, std::optional<std::uint64_t>, unsigned, unsigned,
                              std::chrono::milliseconds) override {}
    void reconnected(std::uint64_t) override {}
    bool exceeded() const { return exceeded_; }

private:
    void check(std::uint64_t completed) {
        if (completed > limit_) over();
    }
    // The meter's calls return nothing, so the way to stop the transfer is to cancel its control.
    // The flag then lets find_newer_launcher tell this cancel from other failures. A count equal
    // to the limit passes.
    void over() {
        exceeded_ = true;
        control_.cancel();
    }
    std::uint64_t limit_;
    JobControl control_;
    bool exceeded_ = false;
};

LauncherCheck outcome(LauncherCheckOutcome kind, std::optional<ReleaseEntry> entry, std::string why) {
    return LauncherCheck{kind, std::move(entry), std::move(why)};
}

// The release file now at the URL, or the one the memory kept when the
// server says it has not changed; verified either way.
LauncherCheck fetch_release(const SelfUpdateSetup& setup, const JobControl& control, Release& release) {
    auto& log = logging::self_update();
    const std::string url = display_text(setup.release_url);
    ReleaseMemory memory = load_release_memory(setup.memory_file);
    // The kept file can stand in for a 304 only if it came from this same URL, and without a
    // validator there is nothing to ask the server with.
    const bool remembered = memory.url == setup.release_url && !memory.release_file.empty() &&
                            memory.validator.kind != ValidatorKind::None;

    HttpsRequest request{setup.release_url, setup.download};
    if (remembered) {
        if (memory.validator.kind == ValidatorKind::StrongEtag)
            request.if_none_match = memory.validator.value;
        else
            request.if_modified_since = memory.validator.value;
    }
    ReleaseFileSink sink;
    if (auto fetched = fetch(request, sink, control); !fetched) {
        log.info("launcher release check of {}: no answer ({:#})", url, fetched.error());
        return outcome(LauncherCheckOutcome::NoAnswer, std::nullopt, fmt::format("{:#}", fetched.error()));
    }
    const bool unchanged = sink.head()->status == 304;
    if (unchanged && !remembered) {
        log.info("launcher release check of {}: no answer (a 304 to a request that named no version)", url);
        return outcome(LauncherCheckOutcome::NoAnswer, std::nullopt, "an unasked-for 304");
    }
    const std::string text = unchanged ? memory.release_file : std::move(sink.body());
    auto read = read_release_file(text, setup.key);
    if (!read) {
        log.warn("launcher release at {} refused: {}", url, read.error().text);
        return outcome(LauncherCheckOutcome::Refused, std::nullopt, read.error().text);
    }
    release = std::move(*read);
    // Saved only once read_release_file has accepted the text: a refused file remembered with its
    // validator could come back as a 304 at the next check. The loaded memory is changed in place,
    // so its list of refused hashes stays.
    if (!unchanged) {
        memory.url = setup.release_url;
        memory.validator = validator_of(*sink.head());
        memory.release_file = text;
        if (auto saved = save_release_memory(setup.memory_file, memory); !saved) log.info("{:#}", saved.error());
    }
    // Current here means just that `release` is filled in; judge_release goes on from it to the
    // real verdict.
    return outcome(LauncherCheckOutcome::Current, std::nullopt, unchanged ? "unchanged since the last check" : "");
}

}  // namespace

std::optional<SelfUpdateSetup> SelfUpdateSetup::built_in(const fs::path& executable) {
    auto key = built_in_release_key();
    if (!key) return std::nullopt;
    return built_in_with(executable, *key);
}

SelfUpdateSetup SelfUpdateSetup::built_in_with(const fs::path& executable, const Ed25519PublicKey& key) {
    SelfUpdateSetup setup;
    setup.release_url = std::string(LAUNCHER_RELEASE_URL);
    setup.key = key;
    // LAUNCHER_VERSION must be a version that parse accepts, since the result is used without a
    // test.
    setup.own_version = *LauncherVersion::parse(LAUNCHER_VERSION);
    setup.platform = std::string(this_platform());
    setup.executable = executable;
    setup.memory_file = config_dir() / RELEASE_MEMORY_FILE_NAME;
    return setup;
}

LauncherCheck judge_release(const SelfUpdateSetup& setup, const JobControl& control) {
    auto& log = logging::self_update();
    const std::string url = display_text(setup.release_url);
    Release release;
    LauncherCheck fetched = fetch_release(setup, control, release);
    if (fetched.outcome != LauncherCheckOutcome::Current) return fetched;

    auto found = release.platforms.find(setup.platform);
    if (found == release.platforms.end()) {
        std::string why = fmt::format("it names no launcher for {}", setup.platform);
        log.warn("launcher release at {} refused: {}", url, why);
        return outcome(LauncherCheckOutcome::Refused, std::nullopt, std::move(why));
    }
    const ReleaseEntry& entry = found->second;
    // An equal version is the normal up-to-date case and gives Current; an older one is refused,
    // so a release file cannot take the launcher back a version. Both verdicts carry the entry
    // along.
    if (entry.version <= setup.own_version) {
        std::string why = fmt::format("its version {} is not newer than this launcher's {}", entry.version.text,
                                      setup.own_version.text);
        if (entry.version == setup.own_version) {
            log.info("launcher release at {}: {} is this launcher's version", url, entry.version.text);
            return outcome(LauncherCheckOutcome::Current, entry, std::move(why));
        }
        log.warn("launcher release at {} refused: {}", url, why);
        return outcome(LauncherCheckOutcome::Refused, entry, std::move(why));
    }
    const ReleaseMemory memory = load_release_memory(setup.memory_file);
    // Matched by hash and not by version, so other bytes under the same version number get their
    // own try.
    if (std::ranges::find(memory.refused, entry.sha256) != memory.refused.end()) {
        std::string why = fmt::format("its launcher {} did not start here before and is not tried again", entry.version.text);
        log.warn("launcher release at {} refused: {}", url, why);
        return outcome(LauncherCheckOutcome::Refused, entry, std::move(why));
    }
    log.info("launcher release at {}: version {} is out ({} bytes)", url, entry.version.text, entry.size);
    return outcome(LauncherCheckOutcome::Ready, entry, "");
}

LauncherCheck find_newer_launcher(const SelfUpdateSetup& setup, const JobControl& control) {
    auto& log = logging::self_update();
    LauncherCheck judged = judge_release(setup, control);
    if (judged.outcome != LauncherCheckOutcome::Ready) return judged;
    const ReleaseEntry& entry = *judged.entry;

    // The same bytes under a newer version number: nothing to swap.
    if (auto own = sha256_of_file(setup.executable, control); own && *own == entry.sha256) {
        log.info("the launcher release {} is this launcher's own file", entry.version.text);
        return outcome(LauncherCheckOutcome::Current, entry, "the release is this launcher's own file");
    }

    const SwapFiles files = swap_files_of(setup.executable);
    const fs::path folder = files.launcher.parent_path();
    // Gives the Refused verdict for the caller to return. The hash does not join the refused list
    // here, so a later check may download the same release again.
    auto refuse_download = [&](std::string why) {
        // What is not the release must not wait there to be swapped in.
        (void)platform::remove_below(folder, files.update);  // gone or not, it is checked before any swap
        forget_download_record(files.update, folder);
        log.warn("the downloaded launcher {} is refused and removed: {}", entry.version.text, why);
        return outcome(LauncherCheckOutcome::Refused, entry, std::move(why));
    };

    // The order of the tests below matters: ec must be looked at for file_size before the exists
    // call sets it anew. With a release of 5000 bytes, a 5000-byte file that has a resume record
    // beside it still goes through download_archive.
    std::error_code ec;
    // A whole file from an earlier start has no resume record left beside it.
    const bool complete = fs::file_size(files.update, ec) == entry.size && !ec &&
                          !fs::exists(resume_record_path(files.update), ec);
    if (!complete) {
        // A part of the control and not the control itself: the meter may cancel it, and
        // start_launcher_check throws the verdict away when its own control is cancelled, which
        // would lose the refusal.
        JobControl download_control = control.part();
        BoundedMeter meter(entry.size, download_control);
        DownloadOptions options = setup.download;
        options.owned_root = folder;
        options.unpack_into.reset();
        options.observer = nullptr;
        auto downloaded = download_archive(entry.url, files.update, download_control, meter, options);
        // Asked before the result of the download, because an exceeded limit ends it through a
        // cancel and would otherwise pass for NoAnswer.
        if (meter.exceeded()) return refuse_download(fmt::format("the server sent more than the {} bytes the release names", entry.size));
        if (!downloaded) {
            log.info("the download of launcher {} stopped: {:#}", entry.version.text, downloaded.error());
            return outcome(LauncherCheckOutcome::NoAnswer, entry, fmt::format("{:#}", downloaded.error()));
        }
        forget_download_record(files.update, folder);
    }
    // Runs for a file found complete as well as for a fresh one, so both face the same two tests.
    // The size catches a short file before the cost of hashing.
    const std::uint64_t size = fs::file_size(files.update, ec);
    if (ec || size != entry.size)
        return refuse_download(fmt::format("it holds {} bytes where the release names {}", ec ? 0 : size, entry.size));
    auto digest = sha256_of_file(files.update, control);
    // A failed read or a cancel says nothing about the content, so the file is not removed as a
    // refused one is.
    if (!digest) return outcome(LauncherCheckOutcome::NoAnswer, entry, fmt::format("{:#}", digest.error()));
    if (*digest != entry.sha256) return refuse_download("its SHA-256 is not the one the release names");
    log.info("launcher {} is downloaded and checked: {}", entry.version.text, display_path(files.update));
    return judged;
}

// --- The check on its own thread -----------------------------------------------

struct LauncherCheckHandle::Shared {
    // The worker thread and the handle each hold a reference to this, so it lasts until the later
    // of the two is done.
    Mutex mutex;
    std::optional<LauncherCheck> result GUARDED_BY(mutex);
    bool taken GUARDED_BY(mutex) = false;
};

// Cancels without waiting for the thread; a handle with no check behind it has nothing to cancel.
LauncherCheckHandle::~LauncherCheckHandle() {
    if (shared_) control_.cancel();
}

// Does not wait for the check to finish, and gives its verdict once: an empty answer means not
// done yet, already handed out, or never started.
std::optional<LauncherCheck> LauncherCheckHandle::poll() {
    if (!shared_) return std::nullopt;
    MutexLock lock(shared_->mutex);
    if (!shared_->result || shared_->taken) return std::nullopt;
    shared_->taken = true;
    return shared_->result;
}

LauncherCheckHandle start_launcher_check(SelfUpdateSetup setup, std::function<void()> repaint) {
    LauncherCheckHandle handle;
    handle.shared_ = std::make_shared<LauncherCheckHandle::Shared>();
    auto thread = platform::start_thread(
        [shared = handle.shared_, control = handle.control_, setup = std::move(setup), repaint = std::move(repaint)] {
            LauncherCheck check = find_newer_launcher(setup, control);
            // A cancelled check leaves no verdict and asks for no repaint, whatever
            // find_newer_launcher returned.
            if (control.cancelled()) return;
            {
                MutexLock lock(shared->mutex);
                shared->result = std::move(check);
            }
            // Called on the check's thread and after the lock is released, so a repaint that calls
            // poll at once does not deadlock on the mutex.
            if (repaint) repaint();
        });
    if (!thread) {
        logging::self_update().warn("cannot start the launcher release check: {:#}", thread.error());
        // The caller still gets a usable handle, but with no thread to fill in a result its poll
        // stays empty.
        return handle;
    }
    thread->detach();
    return handle;
}

}  // namespace launcher
