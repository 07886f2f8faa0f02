// The unpack step, the same for either reader: open, plan, check the space,
// mark the unpack as begun, make the folders and empty files, have the reader
// decode the data.
#include "install/unpack.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/platform.h"
#include "install/archive_reader.h"
#include "install/disk_space.h"
#include "install/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The plan's entries but the data, in the archive's order: the skip
// warnings, the folders and the empty files. False when the job was
// cancelled; the error is an I/O error (or a damaged empty file) without
// context.
Result<bool> make_entries(const UnpackPlan& plan, const fs::path& install_dir, const JobControl& control) {
    for (const PlannedEntry& planned : plan.entries) {
        if (control.cancelled()) return false;
        std::error_code ec;
        switch (planned.action) {
        case EntryAction::Skip:
            if (planned.skipped == SkipReason::DeletionMarker) {
                logging::install_log().debug("skipping deletion marker: {}", planned.entry.name);
            } else {
                logging::install_log().warn("{}", skip_warning(planned));
            }
            break;
        case EntryAction::MakeFolder:
            fs::create_directories(install_dir / planned.target, ec);
            if (ec) return std::unexpected(fs_error(ec));
            break;
        case EntryAction::CreateEmpty: {
            const fs::path target = install_dir / planned.target;
            fs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected(fs_error(ec));
            TRY(platform::create_for_writing(target));
            if (planned.entry.crc && *planned.entry.crc != 0) return fail("CRC mismatch: the unpacked data is damaged");
            break;
        }
        case EntryAction::Write:
            break;  // the reader's
        }
    }
    return true;
}

}  // namespace

Result<> unpack_archive(const fs::path& archive, const fs::path& install_dir, const JobControl& control,
                        ProgressSink& sink, const UnpackOptions& options) {
    std::unique_ptr<ArchiveReader> reader = TRY(open_archive_reader(archive));
    const UnpackPlan plan = plan_unpack(reader->listing());

    // Before the first entry: a client that cannot fit fails with nothing written.
    TRY(check_free_space(install_dir, plan.total));
    if (options.before_writing) TRY(options.before_writing());
    logging::install_log().info("unpacking {} bytes", plan.total);
    sink.send(Unpacking{0, plan.total});

    // One message: the reader's text is part of it, and its kind is kept
    // (Encrypted, NoSpace).
    auto failed = [](const Error& error) { return fail(fmt::format("unpacking failed: {:#}", error), error.kind()); };
    auto made = make_entries(plan, install_dir, control);
    if (!made) return failed(made.error());
    if (!*made) return std::unexpected(JobControl::cancelled_error());

    ProgressPace pace(PROGRESS_STEP, 0, options.clock);
    DecodeRun run;
    run.install_dir = install_dir;
    run.control = control;
    run.sink = &sink;
    run.total = plan.total;
    run.pace = &pace;
    run.threads = options.threads;
    run.memory_budget = options.memory_budget;
    auto decoded = reader->decode(plan, run);
    if (!decoded) {
        if (control.cancelled()) return std::unexpected(JobControl::cancelled_error());
        return failed(decoded.error());
    }
    TRY(control.check());
    sink.send(Unpacking{plan.total, plan.total});
    return {};
}

}  // namespace launcher
