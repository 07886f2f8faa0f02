#include "cli/check.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/paths.h"
#include "install/entry_name.h"
#include "sevenz/archive.h"

namespace launcher {

namespace fs = std::filesystem;
using sevenz::EntryPlan;

namespace {

struct Skipped {
    std::string name;
    std::string reason;
};

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// The game executable where the launcher looks for it: system/l2.exe in
// the install folder or one folder below, letter case aside.
bool is_game_exe(const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(lower_ascii(part.generic_string()));
    std::size_t n = parts.size();
    return (n == 2 || n == 3) && parts[n - 2] == "system" && parts[n - 1] == "l2.exe";
}

}  // namespace

int run_check_command(std::span<char*> args) {
    bool json = false;
    std::vector<std::string_view> positional;
    for (std::string_view arg : args) {
        if (arg == "--json") {
            json = true;
        } else if (arg.starts_with("--")) {
            fmt::print(stderr, "launcher-cli check: unknown option {}\n", arg);
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 1) {
        fmt::print(stderr, "launcher-cli check: expected one archive\n");
        return 2;
    }
    const fs::path archive = path_from_utf8(std::string(positional[0]));

    auto opened = sevenz::open_archive(archive);
    auto plan = opened ? sevenz::plan_archive(*opened)
                       : Result<sevenz::ArchivePlan>(std::unexpected(opened.error()));
    if (!plan) {
        std::string message = fmt::format("cannot open {}: {:#}", display_path(archive), plan.error());
        if (json) {
            nlohmann::ordered_json out;
            out["archive"] = display_path(archive);
            out["error"] = message;
            out["playable"] = false;
            fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        } else {
            fmt::print("{}\n", message);
        }
        return 1;
    }

    // The name walk of the unpack, against a stand-in install folder.
    const fs::path root = fs::path("install-root");
    std::vector<Skipped> skipped;
    std::optional<std::string> game_exe;
    std::size_t files = 0, folders = 0;
    for (const EntryPlan& entry : plan->entries) {
        if (entry.kind == EntryPlan::Kind::Anti) continue;
        auto target = entry_target(root, entry.name);
        if (!target) {
            bool windows = unsafe_entry_warning(entry.name).starts_with("skipping entry whose name Windows cannot hold");
            skipped.push_back({entry.name, windows ? "a name Windows cannot hold" : "a name outside the install folder"});
            continue;
        }
        if (entry.kind == EntryPlan::Kind::Link) {
            skipped.push_back({entry.name, "link"});
            continue;
        }
        if (entry.kind == EntryPlan::Kind::Folder) {
            ++folders;
            continue;
        }
        ++files;
        fs::path relative = target->lexically_relative(root);
        if (!game_exe && is_game_exe(relative)) game_exe = relative.generic_string();
    }
    // The launcher has no password: an encrypted folder never unpacks.
    auto encrypted = [](const sevenz::FolderPlan& folder) {
        return std::ranges::find(folder.coders, std::string("AES")) != folder.coders.end();
    };
    const bool any_encrypted = std::ranges::any_of(plan->folders, encrypted);
    const bool playable = game_exe.has_value() && !any_encrypted;

    if (json) {
        nlohmann::ordered_json out;
        out["archive"] = display_path(archive);
        out["folders"] = nlohmann::ordered_json::array();
        for (const auto& folder : plan->folders) {
            out["folders"].push_back({{"coders", folder.coders},
                                      {"supported", folder.supported},
                                      {"encrypted", encrypted(folder)},
                                      {"packed", folder.packed_size},
                                      {"unpacked", folder.unpack_size},
                                      {"segments", folder.segments}});
        }
        out["parallel_tasks"] = plan->tasks;
        out["total"] = plan->total;
        out["files"] = files;
        out["folders_created"] = folders;
        out["skipped"] = nlohmann::ordered_json::array();
        for (const auto& s : skipped) out["skipped"].push_back({{"name", s.name}, {"reason", s.reason}});
        out["game_exe"] = game_exe ? nlohmann::ordered_json(*game_exe) : nlohmann::ordered_json(nullptr);
        out["playable"] = playable;
        fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return playable ? 0 : 1;
    }

    fmt::print("archive: {}\n", display_path(archive));
    fmt::print("folders: {}, decoding in {} parallel part{}\n", plan->folders.size(), plan->tasks,
               plan->tasks == 1 ? "" : "s");
    for (std::size_t i = 0; i < plan->folders.size(); ++i) {
        const auto& folder = plan->folders[i];
        std::string coders;
        for (const auto& coder : folder.coders) coders += (coders.empty() ? "" : " + ") + coder;
        fmt::print("  {}: {}, {} from {}, {}\n", i + 1, coders, format_bytes(folder.unpack_size),
                   format_bytes(folder.packed_size),
                   encrypted(folder) ? std::string("encrypted: the launcher has no password for it")
                   : folder.supported
                       ? fmt::format("{} segment{}", folder.segments, folder.segments == 1 ? "" : "s")
                       : std::string("not on the fast path (libarchive, one thread)"));
    }
    fmt::print("unpacked: {} bytes ({}) in {} files, {} folders\n", plan->total, format_bytes(plan->total), files,
               folders);
    for (const auto& s : skipped) fmt::print("skipped: {} ({})\n", s.name, s.reason);
    fmt::print("game executable: {}\n", game_exe ? *game_exe : std::string("not found (system/l2.exe)"));
    fmt::print("{}\n", playable ? "installs a playable game" : "would not install a playable game");
    return playable ? 0 : 1;
}

}  // namespace launcher
