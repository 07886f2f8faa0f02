/*
 * Carries out two commands around the signed launcher release file: one asks whether a newer
 * launcher is offered, the other makes and signs such a file. The asking side starts from the
 * setup built into the program, lays the command line's options over it and reports
 * judge_release's outcome as text or as one JSON line. The signing side loads the key, measures
 * and hashes each executable, signs the result and reads it back with the public key before
 * writing it. Usage errors in both go through usage() and end with status 2.
 */
#include "cli/self_update.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_config.h"
#include "base/paths.h"
#include "base/platform.h"
#include "self_update/release_check.h"
#include "self_update/release_file.h"
#include "self_update/small_file.h"

namespace launcher {

namespace {

int usage(std::string_view command, std::string_view what) {
    fmt::print(stderr, "launcher-cli {}: {}\n", command, what);
    return 2;
}

// These words are the "outcome" values of the JSON line and also open the text line for a refusal
// or no answer, so scripts may depend on them.
std::string_view outcome_name(LauncherCheckOutcome outcome) {
    switch (outcome) {
        case LauncherCheckOutcome::Ready: return "newer";
        case LauncherCheckOutcome::Current: return "current";
        case LauncherCheckOutcome::Refused: return "refused";
        case LauncherCheckOutcome::NoAnswer: break;
    }
    return "no-answer";
}

// A passphrase file's first line, or standard input's with "-".
std::optional<std::string> read_passphrase(std::string_view from) {
    std::string text;
    if (from == "-") {
        std::getline(std::cin, text);
    } else {
        auto bytes = read_small_file(path_from_utf8(from), 4096);
        // The result wraps an optional: a failed read and an empty optional both come back as no
        // passphrase, which the caller reports with status 1.
        if (!bytes || !*bytes) return std::nullopt;
        text = **bytes;
        text = text.substr(0, text.find('\n'));
    }
    // Lines that end in CRLF leave a carriage return behind: a file holding abc, CR and LF must
    // give abc, or the passphrase would not match.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace

int run_self_update_command(std::span<char*> args) {
    constexpr std::string_view COMMAND = "self-update";
    bool check = false;
    bool json = false;
    std::optional<std::string> url, ca_file, key, platform_name;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Moves i on to the value, so the loop does not read it as an option of its own. False
        // means the option was the last word. An option given twice keeps its last value.
        auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        if (arg == "--check") {
            check = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--url" || arg == "--ca-file" || arg == "--key" || arg == "--platform") {
            auto& into = arg == "--url" ? url : arg == "--ca-file" ? ca_file : arg == "--key" ? key : platform_name;
            if (!value(into)) return usage(COMMAND, fmt::format("{} needs a value", arg));
        } else {
            return usage(COMMAND, fmt::format("unknown argument {}", arg));
        }
    }
    if (!check) return usage(COMMAND, "expected --check");
    if (url && !url->starts_with("https://")) return usage(COMMAND, fmt::format("{} is not an https:// address", *url));

    auto executable = platform::module_path();
    if (!executable) {
        fmt::print(stderr, "launcher-cli {}: {:#}\n", COMMAND, executable.error());
        return 1;
    }
    std::optional<SelfUpdateSetup> setup = SelfUpdateSetup::built_in(*executable);
    std::optional<Ed25519PublicKey> given_key;
    if (key) {
        // Checked before the built-in setup is tested, so a malformed key is a usage error whether
        // or not this build has a key.
        given_key = from_hex<32>(*key);
        if (!given_key) return usage(COMMAND, "--key takes the public key as 64 hex digits");
    }
    // Without a built-in setup, --key must supply the missing key. Where there is one, --key
    // replaces its key further down.
    if (!setup) {
        if (!given_key) {
            fmt::print(stderr, "launcher-cli {}: this build has no release key (LAUNCHER_RELEASE_KEY); give --key\n",
                       COMMAND);
            return 1;
        }
        setup = SelfUpdateSetup::built_in_with(*executable, *given_key);
    }
    if (given_key) setup->key = *given_key;
    if (url) setup->release_url = *url;
    if (platform_name) setup->platform = *platform_name;
    if (ca_file) {
        auto pem = read_small_file(path_from_utf8(*ca_file), 4 << 20);
        // An empty file is turned down like an unreadable one, so --ca-file cannot replace the
        // roots with nothing.
        if (!pem || !*pem || (*pem)->empty()) {
            fmt::print(stderr, "launcher-cli {}: cannot read {}\n", COMMAND, *ca_file);
            return 2;
        }
        setup->download.ca_pem = **pem;
    }

    const LauncherCheck found = judge_release(*setup, JobControl());
    if (json) {
        nlohmann::ordered_json line = {{"outcome", outcome_name(found.outcome)}, {"own_version", LAUNCHER_VERSION}};
        // The release's own fields appear only when an entry came back, so a reader of the JSON
        // must allow for their absence.
        if (found.entry) {
            line["version"] = found.entry->version.text;
            line["url"] = found.entry->url;
            line["size"] = found.entry->size;
            line["sha256"] = to_hex(found.entry->sha256);
        }
        if (!found.why.empty()) line["why"] = found.why;
        fmt::print("{}\n", line.dump());
    } else if (found.outcome == LauncherCheckOutcome::Ready) {
        fmt::print("newer: {} ({} bytes) at {}\n", found.entry->version.text, found.entry->size,
                   display_text(found.entry->url));
    } else if (found.outcome == LauncherCheckOutcome::Current) {
        fmt::print("current: {}\n", LAUNCHER_VERSION);
    } else {
        fmt::print("{}: {}\n", outcome_name(found.outcome), found.why);
    }
    // Both answers count as success, so a script must read the outcome, not the status, to tell a
    // newer launcher from a current one.
    const bool answered = found.outcome == LauncherCheckOutcome::Ready || found.outcome == LauncherCheckOutcome::Current;
    return answered ? 0 : 1;
}

int run_sign_release_command(std::span<char*> args) {
    constexpr std::string_view COMMAND = "sign-release";
    std::optional<std::string> key_file, passphrase_from, version_text, out;
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--key" || arg == "--passphrase-file" || arg == "--version" || arg == "--out") {
            if (i + 1 >= args.size()) return usage(COMMAND, fmt::format("{} needs a value", arg));
            auto& into = arg == "--key" ? key_file : arg == "--passphrase-file" ? passphrase_from
                         : arg == "--version" ? version_text : out;
            into = args[++i];
        } else if (arg.starts_with("--")) {
            // Only words that start with two dashes are taken for unknown options. Other words are
            // kept as entries, and their form is checked further down, after the key has loaded.
            return usage(COMMAND, fmt::format("unknown option {}", arg));
        } else {
            entries.emplace_back(arg);
        }
    }
    if (!key_file || !version_text || !out || entries.empty())
        return usage(COMMAND, "expected --key KEY.pem --version V --out FILE and PLATFORM=EXECUTABLE=URL...");
    auto version = LauncherVersion::parse(*version_text);
    if (!version) return usage(COMMAND, fmt::format("{} is not one to four numbers joined by dots", *version_text));

    std::string passphrase;
    if (passphrase_from) {
        auto read = read_passphrase(*passphrase_from);
        if (!read) {
            fmt::print(stderr, "launcher-cli {}: cannot read the passphrase from {}\n", COMMAND, *passphrase_from);
            return 1;
        }
        passphrase = std::move(*read);
    }
    // Loaded before the executables are hashed, so a key that does not open ends the command
    // before that longer work.
    auto signer = load_ed25519_signer(path_from_utf8(*key_file), passphrase);
    if (!signer) {
        fmt::print(stderr, "launcher-cli {}: {:#}\n", COMMAND, signer.error());
        return 1;
    }

    Release release;
    for (const std::string& entry : entries) {
        const std::size_t first = entry.find('=');
        // A missing first = makes second npos as well, so one test covers both. For
        // "linux=app=URL", first is 5 and second is 9, which gives the platform "linux" and the
        // file "app". The URL is all the rest and may hold further = signs; the file's path
        // cannot.
        const std::size_t second = first == std::string::npos ? first : entry.find('=', first + 1);
        if (second == std::string::npos) return usage(COMMAND, fmt::format("{} is not PLATFORM=EXECUTABLE=URL", entry));
        const std::string platform_name = entry.substr(0, first);
        const std::filesystem::path file = path_from_utf8(entry.substr(first + 1, second - first - 1));
        ReleaseEntry made;
        made.version = *version;
        made.url = entry.substr(second + 1);
        if (!made.url.starts_with("https://")) return usage(COMMAND, fmt::format("{} is not an https:// address", made.url));
        std::error_code ec;
        made.size = std::filesystem::file_size(file, ec);
        Result<Sha256> digest = ec ? Result<Sha256>(std::unexpected(fs_error(ec))) : sha256_of_file(file);
        if (!digest) {
            fmt::print(stderr, "launcher-cli {}: cannot read {}: {:#}\n", COMMAND, display_path(file), digest.error());
            return 1;
        }
        made.sha256 = *digest;
        if (!release.platforms.emplace(platform_name, std::move(made)).second)
            return usage(COMMAND, fmt::format("{} is named twice", platform_name));
    }
    const std::string text = signed_release_file(release, *signer);
    // Read back as the launcher reads it: a file that would be refused is
    // never written.
    if (auto check = read_release_file(text, signer->public_key); !check) {
        fmt::print(stderr, "launcher-cli {}: the release file would be refused: {}\n", COMMAND, check.error().text);
        return 1;
    }
    // The first write to --out: the failures above return before it, with a file already there
    // left as it was.
    if (auto written = platform::write_file_flushed(path_from_utf8(*out), text); !written) {
        fmt::print(stderr, "launcher-cli {}: cannot write {}: {:#}\n", COMMAND, *out, written.error());
        return 1;
    }
    fmt::print("{}\npublic key {}\n", *out, to_hex(signer->public_key));
    return 0;
}

}  // namespace launcher
