// launcher-cli check prints the unpack's own plan (unpack/unpack_plan.h) of
// the archive, opened by the unpack's one choice of reader: nothing here
// decides how an entry would install. It also advises on what installs but
// could be packed better: a folder that unpacks on one core, a client tree
// one folder down.
#include "cli/check.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/paths.h"
#include "cli/arguments.h"
#include "unpack/reader_choice.h"
#include "unpack/game_files.h"
#include "unpack/unpack_plan.h"
#include "unpack/reader_7z.h"
#include "net/archive_probe.h"
#include "net/remote_archive.h"
#include "sevenz/archive.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Why an entry is skipped, as the operator reads it; nothing for entries
// check does not list (written ones, deletion markers).
std::optional<std::string_view> skip_reason_text(SkipReason reason) {
    switch (reason) {
    case SkipReason::Outside: return "a name outside the install folder";
    case SkipReason::NotForWindows: return "a name Windows cannot hold";
    case SkipReason::Link: return "link";
    case SkipReason::ReplacedByLater: return "a later entry of the same name replaces it";
    case SkipReason::None:
    case SkipReason::DeletionMarker:
    case SkipReason::NotWanted:
    case SkipReason::Root: break;
    }
    return std::nullopt;
}

// Gives the path in UTF-8 with forward slashes on every platform, so system\l2.exe on Windows
// reads system/l2.exe. In C++20 the u8string holds char8_t and does not convert to std::string,
// hence the copy through iterators.
std::string generic_text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// What the operator could pack better, though the archive installs as it is.
struct Advice {
    std::string kind;
    std::string text;
    // run_check_command merges these in after kind and before text, so no field here may use
    // either name: a kind would overwrite the advice's own, and a text would be overwritten by it.
    nlohmann::ordered_json details;  // the kind's own fields for --json
};

// What an update that changes one file fetches of this archive: the parts
// that hold the file (the blocks of an LZMA2 folder cut at dictionary
// resets, taken as alike; a folder decoded whole), over every file written.
struct UpdateCost {
    std::uint64_t files = 0;
    std::uint64_t mean = 0, most = 0;  // packed bytes fetched
    std::uint64_t own = 0;             // the files' own packed bytes, on average
};

UpdateCost update_cost(const UnpackPlan& plan) {
    UpdateCost cost;
    long double sum = 0, own = 0;
    for (const PlannedEntry& planned : plan.entries) {
        const ArchiveEntry& e = *planned.entry;
        if (planned.action != EntryAction::Write || e.size == 0 || e.folder >= plan.folders.size()) continue;
        const ArchiveFolder& f = plan.folders[e.folder];
        if (!f.supported || f.unpack_size == 0 || e.offset + e.size > f.unpack_size) continue;
        const long double rate = static_cast<long double>(f.packed_size) / f.unpack_size;
        std::uint64_t covered = f.unpack_size;
        if (f.lzma2_dictionary > 0 && f.segments > 1) {
            const std::uint64_t grid = (f.unpack_size + f.segments - 1) / f.segments;
            const std::uint64_t first = e.offset / grid * grid;
            const std::uint64_t last = std::min(f.unpack_size, (e.offset + e.size + grid - 1) / grid * grid);
            covered = last - first;
        }
        const long double fetched = covered * rate;
        sum += fetched;
        own += e.size * rate;
        cost.most = std::max(cost.most, static_cast<std::uint64_t>(fetched));
        ++cost.files;
    }
    if (cost.files > 0) {
        cost.mean = static_cast<std::uint64_t>(sum / cost.files);
        cost.own = static_cast<std::uint64_t>(own / cost.files);
    }
    return cost;
}

// An update costs this many times a file's own packed size, on average,
// before check advises another packing.
constexpr std::uint64_t UPDATE_COST_ADVICE_FACTOR = 4;
constexpr std::uint64_t UPDATE_COST_ADVICE_FLOOR = 1 << 20;
// The largest dictionary of 7-Zip's fast levels (-mx1 to -mx4: 256 KiB,
// 1 MiB, 4 MiB, 16 MiB), whose LZMA2 blocks take one thread each.
constexpr std::uint64_t FAST_LEVEL_MAX_DICTIONARY = std::uint64_t{16} << 20;

// `segments_known`: the folders' segments were scanned (a local archive);
// the advice that depends on them is left out otherwise.
std::vector<Advice> advise(const UnpackPlan& plan, bool segments_known) {
    std::vector<Advice> advice;
    const UpdateCost cost = segments_known ? update_cost(plan) : UpdateCost{};
    if (cost.files > 0 && cost.mean >= UPDATE_COST_ADVICE_FLOOR && cost.mean > UPDATE_COST_ADVICE_FACTOR * cost.own) {
        advice.push_back(
            {"updates_cost_much",
             fmt::format("an update that changes one file fetches about {} of this archive on average ({} at most), "
                         "{} times the file's own packed size: the parts that hold a file are that long; packed with "
                         "7zz a -mx5 -mmt=on -ms=16m -m0=LZMA2:c=1m it would fetch little more than the files that "
                         "changed (docs/publishing.md, Updates)",
                         format_bytes(cost.mean), format_bytes(cost.most), cost.mean / std::max<std::uint64_t>(cost.own, 1)),
             {{"mean_bytes", cost.mean}, {"max_bytes", cost.most}, {"mean_own_bytes", cost.own}}});
    }
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        const ArchiveFolder& folder = plan.folders[i];
        if (folder.supported || folder.encrypted || folder.coders.empty()) continue;
        advice.push_back(
            {"coder_not_on_fast_path",
             fmt::format("folder {} ({}) is packed with {}, which the launcher's own reader lacks: libarchive "
                         "unpacks it on one core, many times slower than the LZMA2 the own reader decodes in "
                         "parallel; repack with 7zz a -mx5 -mmt=on",
                         i + 1, format_bytes(folder.unpack_size), folder.coders.front()),
             {{"folder", i + 1}, {"coder", folder.coders.front()}}});
    }
    for (std::size_t i = 0; i < plan.folders.size(); ++i) {
        const ArchiveFolder& folder = plan.folders[i];
        if (!segments_known || !packed_on_few_threads(folder)) continue;
        const std::uint64_t segments = segments_on_many_threads(folder);
        // At -mx1 to -mx4 (dictionaries up to 16 MiB) each LZMA2 block takes
        // one thread, so a second thread already cuts the stream; from -mx5
        // on a block takes two, and it takes four to cut it. A dictionary
        // set by hand (-m0=LZMA2:d=...) may stand at either level.
        const bool fast_level_dictionary = folder.lzma2_dictionary <= FAST_LEVEL_MAX_DICTIONARY;
        advice.push_back(
            {"packed_on_few_threads",
             fmt::format("folder {} ({}) is one segment: 7-Zip packed it {}, so it unpacks on one core; repacked "
                         "with -mmt=on on 4 or more threads (or -mmt=4) it would be {} segments, unpacked in parallel",
                         i + 1, format_bytes(folder.unpack_size),
                         fast_level_dictionary ? "on one thread (or, at -mx5 and above, on 3 threads or fewer)"
                                               : "on 3 threads or fewer",
                         segments),
             {{"folder", i + 1}, {"segments", folder.segments}, {"segments_on_many_threads", segments}}});
    }
    if (plan.game_exe && game_exe_depth(*plan.game_exe).value_or(0) > 0) {
        const std::string exe = generic_text(*plan.game_exe);
        const std::string folder = generic_text(*plan.game_exe->begin());
        advice.push_back(
            {"client_in_folder",
             fmt::format("the client is packed inside the folder {0} ({1}): the launcher finds it one folder down, "
                         "but the expected layout is {2} at the archive's root; repack from inside the folder "
                         "(cd {0} && 7zz a -mmt=on ../client.7z .)",
                         folder, exe, GAME_EXE_RELATIVE),
             {{"folder", folder}}});
    }
    return advice;
}

void print_json(const nlohmann::ordered_json& out) {
    // Names from an archive may hold bytes that are not UTF-8. The default strict handler would
    // throw on them, so they are replaced instead. The false leaves valid non-ASCII letters as
    // they are rather than escaping them.
    fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// A folder whose parts cannot be found would fail the unpack: the first such
// folder's error, as the operator reads it.
std::optional<std::string> damage_text(const UnpackPlan& plan, const fs::path& archive) {
    for (const auto& folder : plan.folders) {
        if (folder.damage) return fmt::format("cannot open {}: {:#}", display_path(archive), *folder.damage);
    }
    return std::nullopt;
}

// An archive that would not unpack at all: its error, as text or JSON; exit
// status 1.
int report_failure(const fs::path& archive, const std::string& error, bool json) {
    if (json) {
        nlohmann::ordered_json out;
        out["archive"] = display_path(archive);
        out["error"] = error;
        out["playable"] = false;
        print_json(out);
    } else {
        fmt::print("{}\n", error);
    }
    return 1;
}

struct Skipped {
    std::string name;
    std::string_view reason;
};

// What check says of an archive that opens, the same for text and JSON.
struct CheckReport {
    const UnpackPlan& plan;
    // The archive's own entry for its root ("." with -spf), the install folder.
    std::optional<std::string> root;
    std::vector<Skipped> skipped;
    std::optional<std::string> game_exe;
    bool playable;
    std::vector<Advice> advice;
    UpdateCost update;
    bool segments_known = true;
};

CheckReport report_of(const UnpackPlan& plan, bool segments_known = true) {
    std::optional<std::string> root;
    std::vector<Skipped> skipped;
    for (const PlannedEntry& planned : plan.entries) {
        if (planned.skipped == SkipReason::Root && !root) root = planned.entry->name;
        if (auto reason = skip_reason_text(planned.skipped)) skipped.push_back({planned.entry->name, *reason});
    }
    std::optional<std::string> game_exe;
    if (plan.game_exe) game_exe = generic_text(*plan.game_exe);
    // The launcher has no password: an encrypted folder never unpacks.
    const bool playable = game_exe.has_value() && !plan.encrypted;
    return CheckReport{plan,
                       std::move(root),
                       std::move(skipped),
                       std::move(game_exe),
                       playable,
                       advise(plan, segments_known),
                       segments_known ? update_cost(plan) : UpdateCost{},
                       segments_known};
}

void print_report_json(const fs::path& archive, const CheckReport& report,
                       const nlohmann::ordered_json& server = nullptr) {
    const UnpackPlan& plan = report.plan;
    nlohmann::ordered_json out;
    out["archive"] = display_path(archive);
    if (!server.is_null()) out["server"] = server;
    out["folders"] = nlohmann::ordered_json::array();
    for (const auto& folder : plan.folders) {
        out["folders"].push_back({{"coders", folder.coders},
                                  {"supported", folder.supported},
                                  {"encrypted", folder.encrypted},
                                  {"packed", folder.packed_size},
                                  {"unpacked", folder.unpack_size},
                                  {"segments", report.segments_known ? nlohmann::ordered_json(folder.segments)
                                                                     : nlohmann::ordered_json(nullptr)}});
    }
    out["parallel_tasks"] = plan.parallel_parts;
    out["total"] = plan.total;
    out["files"] = plan.files();
    out["folders_created"] = plan.folders_made();
    out["root"] = report.root ? nlohmann::ordered_json(*report.root) : nlohmann::ordered_json(nullptr);
    out["skipped"] = nlohmann::ordered_json::array();
    for (const auto& s : report.skipped) out["skipped"].push_back({{"name", s.name}, {"reason", s.reason}});
    out["game_exe"] = report.game_exe ? nlohmann::ordered_json(*report.game_exe) : nlohmann::ordered_json(nullptr);
    out["playable"] = report.playable;
    out["update_cost"] = {{"files", report.update.files},
                          {"mean_bytes", report.update.mean},
                          {"max_bytes", report.update.most},
                          {"mean_own_bytes", report.update.own}};
    out["advice"] = nlohmann::ordered_json::array();
    for (const Advice& a : report.advice) {
        nlohmann::ordered_json item = {{"kind", a.kind}};
        item.update(a.details);
        item["text"] = a.text;
        out["advice"].push_back(std::move(item));
    }
    print_json(out);
}

// "  1: BCJ + LZMA2, 24.0 MB from 5.4 MB, 1 segment"
std::string folder_line(std::size_t index, const ArchiveFolder& folder, bool segments_known) {
    std::string coders;
    for (const auto& coder : folder.coders) coders += (coders.empty() ? "" : " + ") + coder;
    const std::string how = folder.encrypted ? std::string("encrypted: the launcher has no password for it")
                            : folder.supported
                                ? (segments_known
                                       ? fmt::format("{} segment{}", folder.segments, folder.segments == 1 ? "" : "s")
                                       : std::string("segments known only from the body"))
                                : std::string("not on the fast path (libarchive, one thread)");
    return fmt::format("  {}: {}, {} from {}, {}", index + 1, coders, format_bytes(folder.unpack_size),
                       format_bytes(folder.packed_size), how);
}

void print_report_text(const fs::path& archive, const CheckReport& report, const std::string& server = {}) {
    const UnpackPlan& plan = report.plan;
    fmt::print("archive: {}\n", display_path(archive));
    if (!server.empty()) fmt::print("{}", server);
    // Without the body (check URL) the parts are not known yet.
    if (report.segments_known) {
        fmt::print("folders: {}, decoding in {} parallel part{}\n", plan.folders.size(), plan.parallel_parts,
                   plan.parallel_parts == 1 ? "" : "s");
    } else {
        fmt::print("folders: {}\n", plan.folders.size());
    }
    for (std::size_t i = 0; i < plan.folders.size(); ++i)
        fmt::print("{}\n", folder_line(i, plan.folders[i], report.segments_known));
    fmt::print("unpacked: {} bytes ({}) in {} files, {} folders\n", plan.total, format_bytes(plan.total),
               plan.files(), plan.folders_made());
    if (report.root) fmt::print("root: {} (the install folder itself)\n", display_text(*report.root));
    for (const auto& s : report.skipped) fmt::print("skipped: {} ({})\n", display_text(s.name), s.reason);
    fmt::print("game executable: {}\n",
               report.game_exe ? display_text(*report.game_exe) : std::string("not found (system/l2.exe)"));
    if (report.update.files > 0) {
        fmt::print("update of one changed file: fetches about {} on average, {} at most (the file itself: {} packed "
                   "on average)\n",
                   format_bytes(report.update.mean), format_bytes(report.update.most), format_bytes(report.update.own));
    }
    for (const Advice& a : report.advice) fmt::print("advice: {}\n", a.text);
    fmt::print("{}\n", report.playable ? "installs a playable game" : "would not install a playable game");
}

// launcher-cli check URL: the archive where players get it, read as the
// download reads it (the probe, then the header by ranges), its body never
// fetched; then the same plan and advice as for a file, but for what needs
// the body (the segments).
int check_remote(const std::string& url, bool json, const HttpsOptions& options) {
    const fs::path name(url);
    ProbeSink sink(url);
    JobControl control;
    auto fetched = fetch(probe_request(url, options), sink, control);
    if (!sink.head()) return report_failure(name, fmt::format("{:#}", fetched.error()), json);
    switch (sink.answer()) {
        case ProbeAnswer::NotARange:
            return report_failure(name,
                                  fmt::format("the server answered a range request with HTTP status {}: it does not "
                                              "serve byte ranges, so an interrupted download starts again from "
                                              "byte 0 and a repair or update downloads the whole archive",
                                              sink.head()->status),
                                  json);
        case ProbeAnswer::NoVersion:
            return report_failure(name,
                                  "the server serves byte ranges but names no version of the archive (no strong "
                                  "ETag, no Last-Modified): a download cannot be continued, nor an install repaired "
                                  "by ranges",
                                  json);
        case ProbeAnswer::OtherRange:
            return report_failure(name, fmt::format("{:#}", *sink.misfit()), json);
        case ProbeAnswer::Range: break;
    }
    if (!fetched || !sink.complete()) {
        return report_failure(name, fetched ? std::string("the first bytes of the archive came short")
                                            : fmt::format("{:#}", fetched.error()), json);
    }
    const RemoteArchive archive = *sink.archive();
    if (auto signature = sevenz::parse_signature_header(sink.start(), archive.size); !signature)
        return report_failure(name, fmt::format("{:#}", signature.error()), json);
    RemoteSource source(archive, sink.start(), control, options);
    auto header = sevenz::read_header(source);
    if (!header) return report_failure(name, fmt::format("reading the header by ranges: {:#}", header.error()), json);
    const std::uint64_t header_bytes = source.fetched() + sink.start().size();

    const ArchiveValidator validator = sink.validator();
    const bool strong = validator.kind == ValidatorKind::StrongEtag;
    // The plan points into the listing: both live for the whole report.
    const ArchiveListing listing = list_header(*header);
    const UnpackPlan plan = plan_unpack(listing);
    const CheckReport report = report_of(plan, false);
    if (json) {
        nlohmann::ordered_json server;
        server["https"] = true;
        server["ranges"] = true;
        server["validator"] = strong ? nlohmann::ordered_json{{"etag", validator.value}}
                                     : nlohmann::ordered_json{{"last_modified", validator.value}};
        server["strong_validator"] = strong;
        server["size"] = archive.size;
        server["header_bytes_fetched"] = header_bytes;
        print_report_json(name, report, server);
    } else {
        std::string server = fmt::format(
            "server: HTTPS, byte ranges honoured, {}\n",
            strong ? fmt::format("strong ETag {}", validator.value)
                   : fmt::format("Last-Modified {} (no strong ETag: a version is told apart by its date alone)",
                                 validator.value));
        server += fmt::format("size: {} bytes ({}); header read by ranges: {} fetched, the body not\n", archive.size,
                              format_bytes(archive.size), format_bytes(header_bytes));
        print_report_text(name, report, server);
    }
    return report.playable ? 0 : 1;
}

}  // namespace

int run_check_command(std::span<char*> args) {
    // --ca-file PEM, for the URL form only; the rest as every path command.
    std::vector<char*> rest;
    std::optional<std::string> ca_file;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--ca-file" && i + 1 < args.size()) {
            ca_file = args[++i];
        } else if (arg.starts_with("--ca-file=")) {
            ca_file = std::string(arg.substr(10));
        } else {
            rest.push_back(args[i]);
        }
    }
    auto parsed = parse_path_and_json(rest, "check", "one archive");
    if (!parsed) return 2;
    if (parsed->path.starts_with("https://")) {
        HttpsOptions options;
        if (ca_file) {
            std::ifstream in(path_from_utf8(*ca_file), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            if (!in || text.str().empty()) {
                fmt::print(stderr, "launcher-cli check: cannot read {}\n", *ca_file);
                return 2;
            }
            options.ca_pem = text.str();
        }
        return check_remote(std::string(parsed->path), parsed->json, options);
    }
    if (ca_file) {
        fmt::print(stderr, "launcher-cli check: --ca-file is for an https:// URL\n");
        return 2;
    }
    const fs::path archive = path_from_utf8(std::string(parsed->path));

    // The reader holds the listing the plan points into.
    auto reader = open_archive_reader(archive);
    if (!reader) return report_failure(archive, fmt::format("{:#}", reader.error()), parsed->json);
    const UnpackPlan plan = plan_unpack((*reader)->listing());
    if (auto damage = damage_text(plan, archive)) return report_failure(archive, *damage, parsed->json);

    const CheckReport report = report_of(plan);
    if (parsed->json) print_report_json(archive, report);
    else print_report_text(archive, report);
    return report.playable ? 0 : 1;
}

}  // namespace launcher
