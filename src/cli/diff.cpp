/*
 * Prints a preview of an update between two archives, as text or as one JSON object. The command
 * line is parsed first, then preview_update computes the whole result, and one of two printers
 * shows it without changing it. The printers only format, so a new figure has to come from
 * UpdatePreview and be added to both. Failures end the run before either printer is reached.
 */
#include "cli/diff.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/paths.h"
#include "cli/arguments.h"
#include "install/update_preview.h"

namespace launcher {

namespace {

struct DiffArguments {
    std::string old_archive, new_archive;
    bool json = false;
};

std::optional<DiffArguments> parse_diff(std::span<char*> args) {
    // The count of 2 passed here is what the fixed indexes 0 and 1 below rely on; change them
    // together.
    auto parsed = parse_paths_and_json(args, "diff", 2, "the published archive and the next one");
    if (!parsed) return std::nullopt;
    return DiffArguments{std::string(parsed->paths[0]), std::string(parsed->paths[1]), parsed->json};
}

// Gives one decimal: 1 of 8 becomes "12.5 %". A zero whole is answered first, since 0/0 in
// floating point would print as a NaN.
std::string share_text(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "0 %";
    return fmt::format("{:.1f} %", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

void print_names(std::string_view what, const std::vector<std::string>& names) {
    for (const std::string& name : names) fmt::print("  {} {}\n", what, display_text(name));
}

void print_text(const DiffArguments& args, const UpdatePreview& p) {
    fmt::print("update of an install of {} to {}\n", args.old_archive, args.new_archive);
    // This does not end the report; the counts and the fetch figures still follow.
    if (p.same_archive) fmt::print("the archives are the same: an intact install fetches nothing past the header\n");
    fmt::print("files: {} changed, {} added, {} removed; {} to write\n", p.changed.size(), p.added.size(),
               p.removed.size(), format_bytes(p.write_bytes));
    print_names("changed", p.changed);
    print_names("added", p.added);
    print_names("removed", p.removed);
    // The parts' share is the total less the header's, so both totals must include the header: 12
    // requests with 2 for the header leave 10 for the parts.
    fmt::print("fetches {} of {} ({}) in {} requests: the start and the header {} in {}, the parts {} in {}\n",
               format_bytes(p.download_bytes), format_bytes(p.archive_size),
               share_text(p.download_bytes, p.archive_size), p.requests, format_bytes(p.header_bytes),
               p.header_requests, format_bytes(p.download_bytes - p.header_bytes), p.requests - p.header_requests);
    fmt::print("the launcher's screen shows it as about {} (its guess before fetching)\n",
               format_bytes(p.planned_bytes));
}

// Sizes stay plain byte counts, and ordered_json keeps the keys in the order they are assigned
// here.
void print_json(const DiffArguments& args, const UpdatePreview& p) {
    nlohmann::ordered_json out;
    out["old"] = args.old_archive;
    out["new"] = args.new_archive;
    out["archive_bytes"] = p.archive_size;
    out["same_archive"] = p.same_archive;
    out["download_bytes"] = p.download_bytes;
    out["requests"] = p.requests;
    out["header_bytes"] = p.header_bytes;
    out["header_requests"] = p.header_requests;
    out["planned_bytes"] = p.planned_bytes;
    out["write_bytes"] = p.write_bytes;
    out["changed"] = p.changed;
    out["added"] = p.added;
    out["removed"] = p.removed;
    // File names go in without display_text, so bytes that are not UTF-8 are replaced here; the
    // default handler would throw.
    fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

int run_diff_command(std::span<char*> args) {
    auto parsed = parse_diff(args);
    if (!parsed) return 2;
    auto preview = preview_update(path_from_utf8(parsed->old_archive), path_from_utf8(parsed->new_archive));
    if (!preview) {
        // With --json the error goes to standard output as an object with the single key "error",
        // so a script reads one stream and tells the cases apart by that key or the exit status.
        if (parsed->json) {
            nlohmann::ordered_json out;
            out["error"] = fmt::format("{:#}", preview.error());
            fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        } else {
            fmt::print(stderr, "launcher-cli diff: {:#}\n", preview.error());
        }
        return 1;
    }
    if (parsed->json) print_json(*parsed, *preview);
    else print_text(*parsed, *preview);
    return 0;
}

}  // namespace launcher
