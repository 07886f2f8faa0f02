/*
 * Decides from an archive's listing what unpacking will do with each entry: write a file, create
 * an empty one, make a folder, or skip it for a stated reason. plan_unpack walks the listing once,
 * lets a later file take over the target of an earlier one, then looks for the game's executable
 * among the files still to be written. The counts are worked out from the finished entries, and
 * skip_warning turns a skipped one into its text. The LZMA2 functions estimate from dictionary and
 * size how a folder could have been split.
 */
#include "install/unpack_plan.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "install/entry_name.h"
#include "install/game_files.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The key under which two targets are one file on Windows.
std::string same_file_key(const fs::path& target) {
    // The view below points into this string, so it has to stay a named local until the key is
    // built.
    const std::u8string generic = target.generic_u8string();
    return fold_ascii_case(std::string_view(reinterpret_cast<const char*>(generic.data()), generic.size()));
}

bool written(const PlannedEntry& entry) {
    return entry.action == EntryAction::Write || entry.action == EntryAction::CreateEmpty;
}

}  // namespace

std::size_t UnpackPlan::files() const {
    return static_cast<std::size_t>(std::ranges::count_if(entries, written));
}

std::size_t UnpackPlan::folders_made() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(entries, [](const PlannedEntry& e) { return e.action == EntryAction::MakeFolder; }));
}

UnpackPlan plan_unpack(const ArchiveListing& listing) {
    UnpackPlan plan;
    plan.folders = listing.folders;
    plan.parallel_parts = listing.parallel_parts;
    // One encrypted folder is enough to mark the whole plan; a listing without folders gives
    // false.
    plan.encrypted = std::ranges::any_of(listing.folders, &ArchiveFolder::encrypted);
    plan.entries.reserve(listing.entries.size());

    // Which entry writes each file, by same_file_key.
    std::unordered_map<std::string, std::size_t> writer_of;
    for (const ArchiveEntry& entry : listing.entries) {
        PlannedEntry planned{entry, EntryAction::Skip, SkipReason::None, {}};
        // Counted before the entry is judged, so skipped and replaced files are in the total too:
        // two files of one name with 10 and 20 bytes add 30, though 20 are written.
        if (entry.kind == EntryKind::File) plan.total += entry.size;
        // Each pass pushes exactly one entry, so this index is the entry's place in both the
        // listing and the plan.
        const std::size_t index = plan.entries.size();
        if (entry.kind == EntryKind::Anti) {
            planned.skipped = SkipReason::DeletionMarker;
            plan.entries.push_back(std::move(planned));
            continue;
        }
        auto target = place_entry(fs::path(), entry.name);
        // The name is judged before the kind, so a link with an unsafe name is reported for its
        // name.
        if (!target) {
            planned.skipped = target.error() == UnsafeName::NotForWindows ? SkipReason::NotForWindows : SkipReason::Outside;
        } else if (entry.kind == EntryKind::Link) {
            planned.skipped = SkipReason::Link;
        } else if (entry.kind == EntryKind::Folder) {
            planned.action = EntryAction::MakeFolder;
            planned.target = std::move(*target);
        } else {
            planned.action = entry.size > 0 ? EntryAction::Write : EntryAction::CreateEmpty;
            planned.target = std::move(*target);
            // try_emplace leaves an existing key alone and returns its slot. With a.txt at 0 and
            // A.TXT at 3, entry 0 becomes a skip and the slot moves to 3, so a third at 5 replaces
            // 3, not 0.
            auto [earlier, first] = writer_of.try_emplace(same_file_key(planned.target), index);
            if (!first) {
                PlannedEntry& replaced = plan.entries[earlier->second];
                replaced.action = EntryAction::Skip;
                replaced.skipped = SkipReason::ReplacedByLater;
                replaced.target.clear();
                earlier->second = index;
            }
        }
        plan.entries.push_back(std::move(planned));
    }

    // A pass of its own, since an entry written at first may have been replaced further on. The
    // smallest depth wins; on a tie the earlier entry stays.
    std::optional<std::size_t> game_depth;
    for (const PlannedEntry& planned : plan.entries) {
        if (!written(planned)) continue;
        auto depth = game_exe_depth(planned.target);
        if (depth && (!game_depth || *depth < *game_depth)) {
            game_depth = depth;
            plan.game_exe = planned.target;
        }
    }
    return plan;
}

// Four times the dictionary, held between 1 MiB and 256 MiB, but not below the dictionary itself,
// and rounded up to whole MiB. 64 KiB gives 1 MiB, 384 KiB gives 2 MiB, 16 MiB gives 64 MiB, 100
// MiB gives 256 MiB and 512 MiB stays 512 MiB.
std::uint64_t lzma2_block_size(std::uint64_t dictionary) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    constexpr std::uint64_t MAX_BLOCK = std::uint64_t{256} << 20;
    // Compared before multiplying: the size comes from the archive.
    const std::uint64_t block = dictionary >= MAX_BLOCK / 4 ? std::max(dictionary, MAX_BLOCK)
                                                            : std::max(dictionary * 4, MIB);
    return (block / MIB + (block % MIB != 0 ? 1 : 0)) * MIB;
}

// Size over block, rounded up: with a 16 MiB dictionary, 200 MiB makes 4 segments of up to 64 MiB.
// No LZMA2 dictionary or no data counts as 1.
std::uint64_t segments_on_many_threads(const ArchiveFolder& folder) {
    if (folder.lzma2_dictionary == 0 || folder.unpack_size == 0) return 1;
    const std::uint64_t block = lzma2_block_size(folder.lzma2_dictionary);
    return folder.unpack_size / block + (folder.unpack_size % block != 0 ? 1 : 0);
}

// True for an undamaged folder in one segment whose size would fill several: 200 MiB at a 16 MiB
// dictionary qualifies, 60 MiB does not.
bool packed_on_few_threads(const ArchiveFolder& folder) {
    return folder.segments == 1 && !folder.damage && segments_on_many_threads(folder) > 1;
}

std::string skip_warning(const PlannedEntry& planned) {
    const std::string& name = planned.entry.name;
    switch (planned.skipped) {
    case SkipReason::Outside: return unsafe_entry_warning(name, UnsafeName::Outside);
    case SkipReason::NotForWindows: return unsafe_entry_warning(name, UnsafeName::NotForWindows);
    case SkipReason::Link: return fmt::format("skipping link entry: {}", name);
    case SkipReason::ReplacedByLater:
        return fmt::format("skipping entry that a later entry of the same name replaces: {}", name);
    // These two reasons have no warning and yield an empty string.
    case SkipReason::None:
    case SkipReason::DeletionMarker: break;
    }
    return {};
}

}  // namespace launcher
