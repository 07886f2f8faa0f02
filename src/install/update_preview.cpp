/*
 * Measures an update by running its download side against a local file. A record made from the old
 * archive stands for the install, and one FileRanges object serves the new archive by ranges while
 * counting requests and bytes. The steps keep the update's order: probe, header, comparison with
 * the record, plan, fetch. Since all requests go through that one object, its counters are read
 * once after the header and again after the fetch.
 */
#include "install/update_preview.h"

#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "job/job_control.h"
#include "net/archive_probe.h"
#include "net/range_transport.h"
#include "net/ranged_part.h"
#include "net/remote_archive.h"
#include "record/dropped_files.h"
#include "record/install_record.h"
#include "record/part_cache.h"
#include "record/part_fetch.h"
#include "record/update_plan.h"
#include "sevenz/header_bytes.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Takes the UTF-8 bytes as they are, with forward slashes, so names do not pass through the
// system's code page.
std::string generic_text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

// A folder of its own under the system's temporary folder, removed with it.
class ScratchFolder {
public:
    // create_directory returns false for a name that exists, so the folder handed out is one made
    // here and its later removal touches nobody else's files. A taken name leads to another random
    // one, up to 100 tries.
    static Result<ScratchFolder> make() {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) return fail(fmt::format("no temporary folder: {}", ec.message()));
        std::random_device random;
        for (unsigned n = 0; n < 100; ++n) {
            fs::path path = base / fmt::format("launcher-diff-{:08x}", random());
            if (fs::create_directory(path, ec)) return ScratchFolder(std::move(path));
        }
        return fail(fmt::format("cannot create a folder in {}: {}", base.string(), ec.message()));
    }
    // The source path is emptied because its destructor would otherwise be free to remove the
    // folder the new object now owns.
    ScratchFolder(ScratchFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder() {
        // The error code keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

}  // namespace

Result<UpdatePreview> preview_update(const fs::path& old_archive, const fs::path& new_archive) {
    const InstallRecord record = TRY(record_archive(old_archive, ArchiveOrigin{}));
    const std::shared_ptr<const FileRanges> served = TRY(FileRanges::open(new_archive));
    const RemoteArchive& remote = served->archive();
    const JobControl control;

    // The update's first request: the start header by a range.
    std::vector<std::uint8_t> start;
    // The last byte is inclusive, hence the minus one: an archive of 100 bytes, if shorter than
    // PROBE_SIZE, is asked for as 0 to 99.
    const ByteRange probe{0, std::min<std::uint64_t>(PROBE_SIZE, remote.size) - 1};
    RangedPartSink probe_sink(remote, probe, start);
    TRY(served->get(remote, probe, probe_sink));
    // Then its header, by ranges, as the update reads it.
    RemoteSource source(remote, start, control, served);
    auto [header, bytes] = TRY(sevenz::capture_header(source));

    UpdatePreview preview;
    preview.archive_size = remote.size;
    // Running totals, read before any part is fetched, so they cover just the probe and the
    // header.
    preview.header_bytes = served->bytes();
    preview.header_requests = served->requests();
    preview.same_archive = same_archive(bytes, record);

    const std::vector<EntryChange> changes = entry_changes_since(header, record);
    std::vector<bool> needed;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Pushed before the skip below, so that needed keeps one flag per entry, in the order of
        // header.entries.
        needed.push_back(changes[i] != EntryChange::None);
        if (changes[i] == EntryChange::None) continue;
        const sevenz::Entry& entry = header.entries[i];
        (changes[i] == EntryChange::Added ? preview.added : preview.changed).push_back(entry.name);
        preview.write_bytes += entry.size;
    }
    if (!preview.same_archive) {
        const DroppedFiles dropped = dropped_files(header, record);
        for (const fs::path& file : dropped.files) preview.removed.push_back(generic_text(file));
    }
    const UpdatePlan plan = plan_update(header, needed, &record, preview.same_archive);
    preview.planned_bytes = planned_download(plan);

    // Declared before the cache and so destroyed after it: files the cache may hold open are
    // released first, as Windows can refuse to delete an open file.
    const ScratchFolder scratch = TRY(ScratchFolder::make());
    auto cache = TRY(PartCache::create(scratch.path(), scratch.path() / "parts.7z", remote, control, served, nullptr,
                                       preview.planned_bytes));
    TRY(fetch_plan(header, plan, *cache));
    // These totals include the header figures taken above; the difference is what the parts cost.
    preview.download_bytes = served->bytes();
    preview.requests = served->requests();
    return preview;
}

}  // namespace launcher
