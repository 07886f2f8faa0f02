// The unpack step, the same for either reader: open, plan, check the space,
// mark the unpack as begun, make the folders and empty files, have the reader
// decode the data.
#include "unpack/unpack.h"

#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "unpack/game_files.h"
#include "unpack/reader_choice.h"
#include "job/disk_space.h"
#include "job/output_file.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

Result<bool> make_plan_entries(const UnpackPlan& plan, const fs::path& install_dir, const JobControl& control) {
    for (const PlannedEntry& planned : plan.entries) {
        if (control.cancelled()) return false;
        switch (planned.action) {
        case EntryAction::Skip:
            if (planned.skipped == SkipReason::DeletionMarker) {
                logging::install_log().debug("skipping deletion marker: {}", display_text(planned.entry->name));
            } else if (const std::string warning = skip_warning(planned); !warning.empty()) {
                logging::install_log().warn("{}", warning);
            }
            break;
        case EntryAction::MakeFolder:
            TRY(make_folders(install_dir / planned.target(), install_dir));
            break;
        case EntryAction::CreateEmpty: {
            const fs::path target = install_dir / planned.target();
            TRY(make_folders(target.parent_path(), install_dir));
            if (auto created = platform::create_below(install_dir, target); !created) {
                return std::unexpected(file_error(std::move(created).error(), target));
            }
            if (planned.entry->crc && *planned.entry->crc != 0) return fail("CRC mismatch: the unpacked data is damaged");
            break;
        }
        case EntryAction::Write:
            break;  // the reader's
        }
    }
    return true;
}

namespace {

Result<> unpack_steps(ArchiveReader* reader, const fs::path& install_dir, const JobControl& control,
                      ProgressMeter& meter, const UnpackOptions& options) {
    const UnpackPlan whole = plan_unpack(reader->listing());
    std::vector<bool> wanted(whole.entries.size(), true);
    for (std::size_t i = 0; i < options.kept.size() && i < wanted.size(); ++i) wanted[i] = !options.kept[i];
    const UnpackPlan plan = options.kept.empty() ? whole : narrow_plan(whole, wanted);
    // A client without the game would install as nothing to play: it fails
    // before it writes, and the folder stays as it was.
    if (options.require_game && !whole.game_exe)
        return fail(fmt::format("the client holds no {}; nothing to play", GAME_EXE_RELATIVE), ErrorKind::NotAnArchive);

    // Before the first entry: a client that cannot fit fails with nothing written.
    if (!options.room_checked) TRY(check_free_space(install_dir, plan.total));
    // The mark names every file of the archive, those kept from before too.
    if (options.before_writing) TRY(options.before_writing(whole));
    logging::install_log().info("unpacking {} bytes", plan.total);
    meter.set_total(plan.total);
    meter.show_completed(0);

    // One message: the reader's text is part of it, and its kind is kept
    // (Encrypted, NoSpace).
    auto failed = [](const Error& error) { return fail(fmt::format("unpacking failed: {:#}", error), error.kind()); };
    auto made = make_plan_entries(plan, install_dir, control);
    if (!made) return failed(made.error());
    if (!*made) return std::unexpected(JobControl::cancelled_error());

    meter.begin_counting(0);
    DecodeRun run;
    run.install_dir = install_dir;
    run.control = control;
    run.meter = &meter;
    run.threads = options.threads;
    run.memory_budget = options.memory_budget;
    auto decoded = reader->decode(plan, run);
    if (!decoded) {
        if (control.cancelled()) return std::unexpected(JobControl::cancelled_error());
        return failed(decoded.error());
    }
    TRY(control.check());
    meter.show_completed(plan.total);
    return {};
}

}  // namespace

Result<> unpack_archive(const fs::path& archive, const fs::path& install_dir, const JobControl& control,
                        ProgressMeter& meter, const UnpackOptions& options) {
    // The steps use the non-throwing forms; this is the last guard for what
    // still may throw (memory running out, a name the C++ runtime cannot
    // convert), which would otherwise take the launcher down with its worker.
    try {
        std::unique_ptr<ArchiveReader> reader = TRY(open_archive_reader(archive));
        return unpack_steps(reader.get(), install_dir, control, meter, options);
    } catch (const std::bad_alloc&) {
        return fail("unpacking failed: out of memory");
    } catch (const std::exception& e) {
        return fail(fmt::format("unpacking failed: {}", e.what()));
    }
}

Result<> unpack_with_reader(ArchiveReader& reader, const fs::path& install_dir, const JobControl& control,
                            ProgressMeter& meter, const UnpackOptions& options) {
    try {
        return unpack_steps(&reader, install_dir, control, meter, options);
    } catch (const std::bad_alloc&) {
        return fail("unpacking failed: out of memory");
    } catch (const std::exception& e) {
        return fail(fmt::format("unpacking failed: {}", e.what()));
    }
}

}  // namespace launcher
