// A stand-in for the launcher at each step of a swap: it starts as the
// launcher starts (recover_at_start), confirms when started to confirm, and
// swaps in the new launcher beside it when told of one, ending itself with
// SIGKILL after the step its environment names. Each start appends one line
// to `journal` in its folder: its file name, its role and the last word of
// its own file ("old" or "new", which the test appends to each copy).
//
//   SWAP_MEMORY       the release memory file
//   SWAP_ENTRY        "VERSION SIZE SHA256" of the new launcher: swap it in
//   SWAP_STOP_AFTER   note | aside | moved | started: SIGKILL after that step
//   SWAP_NO_CONFIRM   set: a new launcher that ends before it confirms
//   SWAP_RELEASE_URL  instead of a swap, the launcher's check: the release
//                     file there, signed by SWAP_KEY (hex), over HTTPS
//                     trusting SWAP_CA (a PEM file); the newer launcher is
//                     downloaded beside this one ("download <outcome>")
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/platform.h"
#include "self_update/crypto.h"
#include "self_update/release_check.h"
#include "self_update/swap.h"

using namespace launcher;
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string last_word(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string text = bytes.str();
    return text.size() >= 3 ? text.substr(text.size() - 3) : "";
}

const char* role_name(StartRole role) {
    switch (role) {
        case StartRole::Normal: return "normal";
        case StartRole::Confirming: return "confirming";
        case StartRole::RolledBack: return "rolled-back";
    }
    return "?";
}

const char* step_name(SwapStep step) {
    switch (step) {
        case SwapStep::NoteWritten: return "note";
        case SwapStep::RenamedAside: return "aside";
        case SwapStep::MovedIn: return "moved";
        case SwapStep::Started: return "started";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = *platform::module_path();
    const bool confirming = argc > 1 && std::string(argv[1]) == CONFIRM_FLAG;
    const std::string word = last_word(self);
    const StartRecovery recovery = recover_at_start(self, confirming, env("SWAP_MEMORY"));
    const SwapFiles files = swap_files_of(self);
    std::ofstream(files.launcher.parent_path() / "journal", std::ios::app)
        << self.filename().string() << ' ' << role_name(recovery.role) << ' ' << word << '\n';

    if (recovery.start_old_instead) {
        return platform::start_program(files.launcher, "", files.launcher.parent_path()) ? 0 : 1;
    }
    if (const std::string url = env("SWAP_RELEASE_URL"); !url.empty()) {
        SelfUpdateSetup setup;
        setup.release_url = url;
        setup.key = *from_hex<32>(env("SWAP_KEY"));
        setup.own_version = *LauncherVersion::parse("0.1.0");
        setup.platform = std::string(this_platform());
        setup.executable = self;
        setup.memory_file = env("SWAP_MEMORY");
        std::ifstream ca(env("SWAP_CA"), std::ios::binary);
        std::stringstream pem;
        pem << ca.rdbuf();
        setup.download.ca_pem = pem.str();
        setup.download.retry_waits.clear();
        const LauncherCheck check = find_newer_launcher(setup, JobControl());
        std::ofstream(files.launcher.parent_path() / "journal", std::ios::app)
            << "download " << (check.outcome == LauncherCheckOutcome::Ready ? "ready" : "not-ready") << '\n';
        return 0;
    }
    if (recovery.role == StartRole::Confirming) {
        if (!env("SWAP_NO_CONFIRM").empty()) return 3;
        return confirm_swap(files) ? 0 : 1;
    }
    std::istringstream entry_text(env("SWAP_ENTRY"));
    std::string version, size, sha256;
    if (!(entry_text >> version >> size >> sha256) || !fs::exists(files.update)) return 0;
    const ReleaseEntry entry{*LauncherVersion::parse(version), "https://127.0.0.1:1/launcher", std::stoull(size),
                             *from_hex<32>(sha256)};
    SwapOptions options;
    options.start_new = start_to_confirm;
    const std::string stop = env("SWAP_STOP_AFTER");
    options.after_step = [&](SwapStep step) {
        if (stop == step_name(step)) std::raise(SIGKILL);
    };
    return swap_in(files, entry, options) ? 0 : 1;
}
