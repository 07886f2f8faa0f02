// At start, in the background: is a newer launcher published? One
// conditional GET of the release file (conditional on the validator the
// release memory kept), its signature checked against the built-in key, and
// every refusal said in one log line: unsigned, signed by another key or
// changed, not for this platform, not newer than this launcher, or a file
// that was rolled back here before. A newer launcher is then downloaded
// (resumable, by the net layer's download) into the launcher's own folder
// under a temporary name (swap.h) and checked against the release's size and
// SHA-256 before anything else may happen to it.
//
// Like the client's update check it is a nicety: no connection, a time limit
// or an odd answer is logged and is no result. find_newer_launcher() blocks
// its thread; start_launcher_check() runs it on a detached thread of its own
// whose one result the GUI thread polls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "job/job_control.h"
#include "net/download.h"
#include "self_update/release_file.h"

namespace launcher {

// Everything the check takes from the build and the process, as arguments.
struct SelfUpdateSetup {
    std::string release_url;
    Ed25519PublicKey key{};
    LauncherVersion own_version;
    std::string platform;
    // The running launcher's executable, which a newer one would replace.
    std::filesystem::path executable;
    // The release memory (release_memory.h).
    std::filesystem::path memory_file;
    DownloadOptions download{};

    // The built-in settings for `executable`, the memory beside launcher.json;
    // none when the build has no release key (no self-update).
    static std::optional<SelfUpdateSetup> built_in(const std::filesystem::path& executable);
    // The same with another key.
    static SelfUpdateSetup built_in_with(const std::filesystem::path& executable, const Ed25519PublicKey& key);
};

enum class LauncherCheckOutcome {
    NoAnswer,  // no connection, a time limit, a failed download: nothing to say
    Current,   // the release is this launcher, or none is newer
    Refused,   // the release file or the file it names is refused (why says why)
    Ready,     // a newer launcher is downloaded and checked beside this one
};

struct LauncherCheck {
    LauncherCheckOutcome outcome = LauncherCheckOutcome::NoAnswer;
    // Current, Refused and Ready: this platform's entry, when the file had one.
    std::optional<ReleaseEntry> entry;
    std::string why;
};

// Fetches, verifies and judges the release file, and for a newer launcher
// downloads and checks it. Each outcome is logged.
LauncherCheck find_newer_launcher(const SelfUpdateSetup& setup, const JobControl& control);

// The same without the download: what the release file says (for
// launcher-cli self-update --check).
LauncherCheck judge_release(const SelfUpdateSetup& setup, const JobControl& control);

// A check on its own detached thread; dropping the handle cancels it.
class LauncherCheckHandle {
public:
    LauncherCheckHandle() = default;
    LauncherCheckHandle(LauncherCheckHandle&&) noexcept = default;
    LauncherCheckHandle& operator=(LauncherCheckHandle&&) noexcept = default;
    ~LauncherCheckHandle();

    // The result once the thread has ended, exactly once.
    std::optional<LauncherCheck> poll();

    struct Shared;

private:
    friend LauncherCheckHandle start_launcher_check(SelfUpdateSetup, std::function<void()>);
    std::shared_ptr<Shared> shared_;
    JobControl control_;
};

// `repaint` is called once the result is there.
LauncherCheckHandle start_launcher_check(SelfUpdateSetup setup, std::function<void()> repaint = {});

}  // namespace launcher
