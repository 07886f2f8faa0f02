/*
 * Compares an installed folder with its install record and reports the files that differ.
 * read_install_record supplies the archive's header and segments, compare_install checks the
 * folder against them, and the comparison is printed as text or as JSON. Without a usable record,
 * no_record says why and the command ends there. Once a comparison exists, the exit status comes
 * from it alone, so both forms of output end alike.
 */
#include "cli/verify.h"

#include <algorithm>
#include <cctype>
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
#include "record/install_compare.h"
#include "unpack/unpack_mark.h"
#include "record/install_record.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// These are exit statuses that scripts see. NO_RECORD shares its value, 2, with a usage error.
constexpr int ALL_HOLD = 0;
constexpr int SOME_DIFFER = 1;
constexpr int NO_RECORD = 2;

std::string generic_text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// File names that are not valid UTF-8 get a substitute character instead of making dump throw.
void print_json(const nlohmann::ordered_json& out) {
    fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A path as one word of a shell command line, quoted when it needs to be.
std::string shell_word(const std::string& text) {
    // Only letters, digits and a short list of marks pass unquoted. An empty text is not plain,
    // since without quotes it would vanish from the command line. The cast keeps isalnum defined
    // for bytes above 127, where char may be negative.
    const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+:,@").find(c) != std::string_view::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// These keys are the "reason" values in the JSON's damaged list. Missing files go to a list of
// their own, by name alone, so "missing" does not appear there as a reason.
std::string_view reason_key(FileState state) {
    switch (state) {
    case FileState::Missing: return "missing";
    case FileState::NotAFile: return "not_a_file";
    case FileState::WrongSize: return "size";
    case FileState::Damaged: return "crc";
    case FileState::Unreadable: return "unreadable";
    }
    return "";
}

std::string finding_text(const FileFinding& f) {
    const std::string name = generic_text(f.target);
    switch (f.state) {
    case FileState::Missing: return fmt::format("missing: {}", name);
    case FileState::NotAFile: return fmt::format("damaged: {} (not a file)", name);
    case FileState::WrongSize:
        return fmt::format("damaged: {} ({} bytes, the archive's has {})", name, f.found_size.value_or(0),
                           f.expected_size);
    case FileState::Damaged: return fmt::format("damaged: {} (its CRC differs)", name);
    case FileState::Unreadable: return fmt::format("damaged: {} (cannot read it: {})", name, f.detail);
    }
    return name;
}

nlohmann::ordered_json validator_json(const ArchiveValidator& v) {
    switch (v.kind) {
    case ValidatorKind::StrongEtag: return {{"etag", v.value}};
    case ValidatorKind::LastModified: return {{"last_modified", v.value}};
    case ValidatorKind::None: break;
    }
    // Becomes JSON null, so the validator key is there even when the record has none.
    return nullptr;
}

// No record to verify against: why, and how to get one.
int no_record(const fs::path& dir, const std::string& why, bool json) {
    const std::string text = fmt::format("{}; an install into the folder writes a new record "
                                         "(launcher-cli install URL DIR, or unpack ARCHIVE DIR --record)",
                                         why);
    if (json) {
        nlohmann::ordered_json out;
        out["install_dir"] = display_path(dir);
        out["record"] = nullptr;
        out["error"] = text;
        print_json(out);
    } else {
        fmt::print("{}\n", text);
    }
    return NO_RECORD;
}

}  // namespace

int run_verify_command(std::span<char*> args) {
    auto parsed = parse_path_and_json(args, "verify", "one install folder");
    if (!parsed) return 2;
    const bool json = parsed->json;
    const fs::path dir = path_from_utf8(std::string(parsed->path));

    auto record = read_install_record(dir);
    if (!record) return no_record(dir, fmt::format("{:#}", record.error()), json);
    // Two cases are kept apart: a failed read gives an error, handled above, while an empty value
    // means that no record was found. Only the second looks further for a reason.
    if (!*record) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return no_record(dir, fmt::format("{} is not a folder", display_path(dir)), json);
        std::string why = fmt::format("no install record in {}", display_path(dir));
        if (unpack_incomplete(dir)) why += " (the last install into it did not finish)";
        return no_record(dir, why, json);
    }
    const InstallRecord& kept = **record;

    auto compared = compare_install(kept.header, kept.segments, dir);
    if (!compared) {
        fmt::print(stderr, "launcher-cli verify: {:#}\n", compared.error());
        // A comparison that could not be made shares status 1 with differing files. Its message
        // goes to standard error, with --json too.
        return SOME_DIFFER;
    }
    const InstallComparison& c = *compared;
    const int status = c.intact() ? ALL_HOLD : SOME_DIFFER;

    if (json) {
        nlohmann::ordered_json out;
        out["install_dir"] = display_path(dir);
        out["record"] = {{"url", kept.origin.url.empty() ? nlohmann::ordered_json(nullptr)
                                                         : nlohmann::ordered_json(kept.origin.url)},
                         {"urls", kept.origin.urls},
                         {"validator", validator_json(kept.origin.validator)},
                         {"archive_size", kept.header_bytes.archive_size}};
        out["files"] = c.files;
        out["bytes"] = c.bytes;
        out["without_crc"] = c.without_crc;
        out["intact"] = c.intact();
        out["missing"] = nlohmann::ordered_json::array();
        out["damaged"] = nlohmann::ordered_json::array();
        for (const FileFinding& f : c.differing) {
            if (f.state == FileState::Missing) {
                out["missing"].push_back(generic_text(f.target));
                continue;
            }
            nlohmann::ordered_json d{{"name", generic_text(f.target)}, {"reason", reason_key(f.state)},
                                     {"expected_size", f.expected_size}};
            // Present only when the comparison noted a size, so a reader of the JSON must not
            // count on it.
            if (f.found_size) d["size"] = *f.found_size;
            if (!f.detail.empty()) d["detail"] = f.detail;
            out["damaged"].push_back(std::move(d));
        }
        out["parts"] = nlohmann::ordered_json::array();
        for (const PackedPart& p : c.parts) {
            // Folders and segments count from 0 in the comparison and from 1 in the report: folder
            // 0, segment 2 is printed as 1 and 3. Offset and size pass unchanged.
            out["parts"].push_back(
                {{"folder", p.folder + 1}, {"segment", p.segment + 1}, {"offset", p.offset}, {"size", p.size}});
        }
        out["packed_bytes"] = c.packed_bytes();
        print_json(out);
        return status;
    }

    for (const FileFinding& f : c.differing) fmt::print("{}\n", finding_text(f));
    if (c.intact()) {
        fmt::print("all {} files hold ({}) in {}\n", c.files, format_bytes(c.bytes), display_path(dir));
    } else {
        // shell_word quotes a folder name with spaces, so that it stays one argument when the
        // suggested command is pasted into a shell.
        fmt::print("{} of {} files differ in {}; the archive holds them in {} part{} ({} packed); "
                   "launcher-cli repair {} fetches only those\n",
                   c.differing.size(), c.files, display_path(dir), c.parts.size(), c.parts.size() == 1 ? "" : "s",
                   format_bytes(c.packed_bytes()), shell_word(display_path(dir)));
    }
    // Printed for an intact install as well, since a file that matches by size alone may still
    // differ inside.
    if (c.without_crc > 0) {
        fmt::print("{} file{} compared by size alone: the archive keeps no CRC of them\n", c.without_crc,
                   c.without_crc == 1 ? "" : "s");
    }
    return status;
}

}  // namespace launcher
