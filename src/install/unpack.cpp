// The unpack step: open the archive, walk the entry names, create the
// folders and empty files, then decode the data (parallel_unpack.cpp).
#include "install/unpack.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "install/disk_space.h"
#include "install/entry_name.h"
#include "install/unpack_libarchive.h"
#include "sevenz/archive.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The walk over the entries: which ones are written where. Folders and
// empty files are made here; files with data get their target for the
// decoders. The error is an I/O error without context.
Result<std::vector<std::optional<fs::path>>> walk_entries(const sevenz::Header& header,
                                                          const fs::path& install_dir, const JobControl& control,
                                                          bool& stop) {
    std::vector<std::optional<fs::path>> targets(header.entries.size());
    // Which entry writes each file. Two entries that name one file (also by
    // letter case alone: one file on Windows) would be decoded by different
    // tasks into the same file and mix their bytes; as in a sequential
    // unpack, the later entry wins and the earlier one is skipped.
    std::unordered_map<std::string, std::size_t> writer_of;
    auto same_file = [](const fs::path& target) {
        std::string key = target.generic_string();
        std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return key;
    };
    for (std::size_t i = 0; i < header.entries.size(); ++i) {
        if (control.cancelled()) {
            stop = true;
            return targets;
        }
        const auto& entry = header.entries[i];
        if (entry.is_anti) {
            logging::install_log().debug("skipping deletion marker: {}", entry.name);
            continue;
        }
        auto target = entry_target(install_dir, entry.name);
        if (!target) {
            logging::install_log().warn("{}", unsafe_entry_warning(entry.name));
            continue;
        }
        if (entry.is_link) {
            // A link could point anywhere, and the files written after it
            // through the link would land there; links are never created.
            logging::install_log().warn("skipping link entry: {}", entry.name);
            continue;
        }
        if (!entry.is_folder) {
            auto [earlier, first] = writer_of.try_emplace(same_file(*target), i);
            if (!first) {
                if (targets[earlier->second]) {
                    logging::install_log().warn("skipping entry that a later entry of the same name replaces: {}",
                                                header.entries[earlier->second].name);
                    targets[earlier->second].reset();
                }
                earlier->second = i;
            }
        }
        std::error_code ec;
        if (entry.is_folder) {
            fs::create_directories(*target, ec);
            if (ec) return std::unexpected(fs_error(ec));
            continue;
        }
        if (entry.has_data && entry.size > 0) {
            targets[i] = std::move(*target);
            continue;
        }
        // An empty file, made (or truncated) now.
        fs::create_directories(target->parent_path(), ec);
        if (ec) return std::unexpected(fs_error(ec));
        TRY(platform::create_for_writing(*target));
        if (entry.crc && *entry.crc != 0) return fail("CRC mismatch: the unpacked data is damaged");
    }
    return targets;
}

}  // namespace

Result<> unpack_archive(const fs::path& archive, const fs::path& install_dir, const JobControl& control,
                        ProgressSink& sink, const UnpackOptions& options) {
    auto cannot_open = [&](Error error) {
        return with_context(std::move(error), fmt::format("cannot open {}", display_path(archive)));
    };

    auto opened = sevenz::open_archive(archive);
    if (!opened && opened.error().is(ErrorKind::UnsupportedCoder)) {
        logging::install_log().debug("{}; unpacking with libarchive", opened.error());
        return unpack_with_libarchive(archive, install_dir, control, sink, options.clock, options.before_writing);
    }
    if (!opened) return cannot_open(std::move(opened).error());
    for (const auto& folder : opened->header.folders) {
        if (!sevenz::folder_supported(folder)) {
            logging::install_log().debug("coder {} is not on the fast path; unpacking with libarchive",
                                         sevenz::method_name(sevenz::first_unsupported_method(folder)));
            opened->source.reset();
            return unpack_with_libarchive(archive, install_dir, control, sink, options.clock, options.before_writing);
        }
    }

    std::uint64_t total = 0;
    for (const auto& entry : opened->header.entries) {
        if (entry.has_data && !entry.is_link && !entry.is_anti) total += entry.size;
    }
    // Before the first entry: a client that cannot fit fails with nothing written.
    TRY(check_free_space(install_dir, total));
    if (options.before_writing) TRY(options.before_writing());
    logging::install_log().info("unpacking {} bytes", total);
    sink.send(Unpacking{0, total});

    auto failed = [](const Error& error) { return fail(fmt::format("unpacking failed: {:#}", error)); };
    bool stop = false;
    auto targets = walk_entries(opened->header, install_dir, control, stop);
    if (!targets) return failed(targets.error());
    if (stop) return std::unexpected(JobControl::cancelled_error());

    ProgressPace pace(PROGRESS_STEP, 0, options.clock);
    DecodeJob job;
    job.archive = &*opened;
    job.targets = std::move(*targets);
    job.control = control;
    job.sink = &sink;
    job.total = total;
    job.pace = &pace;
    job.threads = options.threads;
    job.memory_budget = options.memory_budget;
    auto decoded = decode_entries(job);
    if (!decoded) {
        if (control.cancelled()) return std::unexpected(JobControl::cancelled_error());
        return failed(decoded.error());
    }
    TRY(control.check());
    sink.send(Unpacking{total, total});
    return {};
}

}  // namespace launcher
