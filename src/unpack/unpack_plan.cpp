/*
 * Turns a reader's listing into one decision per entry. plan_unpack first judges each entry alone
 * by kind and name, then sorts hashes of the file targets to find entries that share a file, and
 * picks the game executable last, from the candidates still written. narrow_plan can turn further
 * entries into skips, and skip_warning words a skip for the log. Entries keep the index they have
 * in the listing throughout, so the hash list, the candidates and a caller's flags can refer to
 * them by number.
 */
#include "unpack/unpack_plan.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
#include "unpack/entry_name.h"
#include "unpack/game_files.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The key under which two targets are one file on Windows.
std::string same_file_key(const fs::path& target) {
    // The generic form separates folders with '/', so the key does not depend on how the path was
    // put together. The string must stay a named local: the view passed on points into its bytes.
    const std::u8string generic = target.generic_u8string();
    return fold_case_as_windows(std::string_view(reinterpret_cast<const char*>(generic.data()), generic.size()));
}

// Shared by the file count, the target list and the game choice, so an entry turned into a skip
// drops out of all three at once.
bool written(const PlannedEntry& entry) {
    return entry.action == EntryAction::Write || entry.action == EntryAction::CreateEmpty;
}

}  // namespace

fs::path PlannedEntry::target() const {
    // The action is asked first, so an entry skipped after planning (replaced or not wanted) loses
    // its target although its name is still a good one.
    if (action == EntryAction::Skip || entry == nullptr) return {};
    auto placed = place_entry(fs::path(), entry->name);
    return placed ? std::move(*placed) : fs::path();
}

std::size_t UnpackPlan::files() const {
    return static_cast<std::size_t>(std::ranges::count_if(entries, written));
}

std::vector<std::filesystem::path> UnpackPlan::file_targets() const {
    std::vector<std::filesystem::path> targets;
    for (const PlannedEntry& e : entries) {
        if (written(e)) targets.push_back(e.target());
    }
    return targets;
}

std::size_t UnpackPlan::folders_made() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(entries, [](const PlannedEntry& e) { return e.action == EntryAction::MakeFolder; }));
}

UnpackPlan plan_unpack(const ArchiveListing& listing) {
    UnpackPlan plan;
    plan.folders = listing.folders;
    plan.parallel_parts = listing.parallel_parts;
    plan.encrypted = std::ranges::any_of(listing.folders, &ArchiveFolder::encrypted);
    plan.entries.reserve(listing.entries.size());

    // The files by the hash of their same_file_key (sorted below, so that
    // one file's entries meet without a map of every name), and the entries
    // that could be the game.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_key;
    std::vector<std::pair<std::size_t, std::size_t>> game_candidates;  // (entry, depth)
    for (const ArchiveEntry& entry : listing.entries) {
        // Starts as a skip without a reason; each path below has to set a reason or an action.
        PlannedEntry planned{&entry, EntryAction::Skip, SkipReason::None};
        // A hostile header's sizes could wrap the sum into a small number.
        if (entry.kind == EntryKind::File) {
            // The sum sticks at the top: with 10 left below UINT64_MAX, a size of 20 sets the
            // maximum, and later sizes cannot move it.
            plan.total = entry.size > UINT64_MAX - plan.total ? UINT64_MAX : plan.total + entry.size;
        }
        // Equals the entry's index in the listing, because each path through the loop, the early
        // ones too, pushes exactly one entry. narrow_plan's flags rely on this.
        const std::size_t index = plan.entries.size();
        if (entry.kind == EntryKind::Anti) {
            planned.skipped = SkipReason::DeletionMarker;
            plan.entries.push_back(planned);
            continue;
        }
        if (entry.kind == EntryKind::Folder && names_the_root(entry.name)) {
            planned.skipped = SkipReason::Root;
            plan.entries.push_back(planned);
            continue;
        }
        auto target = place_entry(fs::path(), entry.name);
        // The name is judged before the link kind, so a link with an unsafe name is reported for
        // its name.
        if (!target) {
            planned.skipped = target.error() == UnsafeName::NotForWindows ? SkipReason::NotForWindows : SkipReason::Outside;
        } else if (entry.kind == EntryKind::Link) {
            planned.skipped = SkipReason::Link;
        } else if (entry.kind == EntryKind::Folder) {
            planned.action = EntryAction::MakeFolder;
        } else {
            planned.action = entry.size > 0 ? EntryAction::Write : EntryAction::CreateEmpty;
            // Empty files are listed too: an empty entry and one with data can name the same file,
            // and only one may win. The key itself is not kept, but built again for hashes that
            // meet.
            by_key.emplace_back(std::hash<std::string>{}(same_file_key(*target)), static_cast<std::uint32_t>(index));
            if (auto depth = game_exe_depth(*target)) game_candidates.emplace_back(index, *depth);
        }
        plan.entries.push_back(planned);
    }

    // Of the entries for one file the last wins.
    std::ranges::sort(by_key);
    // Sorting put equal hashes side by side; run to end (exclusive) is one such group, and a group
    // of one needs no string comparison.
    for (std::size_t run = 0; run < by_key.size();) {
        std::size_t end = run + 1;
        while (end < by_key.size() && by_key[end].first == by_key[run].first) ++end;
        if (end - run > 1) {
            // Equal hashes: the same key, or (rarely) two keys that collide.
            std::vector<std::pair<std::string, std::uint32_t>> keys;
            // All keys of the group are collected before any entry in it becomes a skip, since
            // target() is empty for a skipped entry.
            for (std::size_t k = run; k < end; ++k) {
                keys.emplace_back(same_file_key(plan.entries[by_key[k].second].target()), by_key[k].second);
            }
            std::ranges::sort(keys);
            // Sorted by key, then by index, so a neighbour with the same key comes later in the
            // archive. With (a,2), (a,7), (b,5), entry 2 is replaced by 7, while 7 and 5 stay.
            for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
                if (keys[k].first != keys[k + 1].first) continue;
                PlannedEntry& replaced = plan.entries[keys[k].second];
                replaced.action = EntryAction::Skip;
                replaced.skipped = SkipReason::ReplacedByLater;
            }
        }
        run = end;
    }
    // Swapping with an empty vector gives the memory back now; clear() would keep the capacity.
    std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(by_key);

    std::optional<std::size_t> game_depth;
    for (auto [index, depth] : game_candidates) {
        if (!written(plan.entries[index])) continue;
        // Candidates come in archive order and only a smaller depth replaces the choice: of depths
        // 2, 1, 1 the second entry is taken.
        if (!game_depth || depth < *game_depth) {
            game_depth = depth;
            plan.game_exe = plan.entries[index].target();
        }
    }
    return plan;
}

// Works on its own copy, so the caller can go on using the full plan, as unpack_steps does for the
// mark and the game check.
UnpackPlan narrow_plan(UnpackPlan plan, const std::vector<bool>& wanted) {
    plan.total = 0;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        PlannedEntry& planned = plan.entries[i];
        // Passed over before the flags are looked at, so its original warning is still logged.
        if (planned.action == EntryAction::Skip) continue;
        if (i >= wanted.size() || !wanted[i]) {
            planned.action = EntryAction::Skip;
            planned.skipped = SkipReason::NotWanted;
        } else if (planned.action == EntryAction::Write) {
            // As in plan_unpack: a hostile header's sizes could wrap the sum.
            const std::uint64_t size = planned.entry->size;
            plan.total = size > UINT64_MAX - plan.total ? UINT64_MAX : plan.total + size;
        }
    }
    return plan;
}

// Worked sizes: a 16 MiB dictionary gives 64 MiB, 64 MiB gives 256 MiB, 512 MiB stays 512 MiB, and
// 300 KiB gives 1200 KiB, rounded up to 2 MiB.
std::uint64_t lzma2_block_size(std::uint64_t dictionary) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    constexpr std::uint64_t MAX_BLOCK = std::uint64_t{256} << 20;
    // Compared before multiplying: the size comes from the archive.
    const std::uint64_t block = dictionary >= MAX_BLOCK / 4 ? std::max(dictionary, MAX_BLOCK)
                                                            : std::max(dictionary * 4, MIB);
    return (block / MIB + (block % MIB != 0 ? 1 : 0)) * MIB;
}

std::uint64_t segments_on_many_threads(const ArchiveFolder& folder) {
    if (folder.lzma2_dictionary == 0 || folder.unpack_size == 0) return 1;
    const std::uint64_t block = lzma2_block_size(folder.lzma2_dictionary);
    // Rounds up, as the last block may be short: 200 MiB in blocks of 64 MiB makes 4 segments.
    return folder.unpack_size / block + (folder.unpack_size % block != 0 ? 1 : 0);
}

// With a 16 MiB dictionary, a single segment of exactly 64 MiB is not reported, while one byte
// more would have made two segments and is. A folder with damage set is never reported.
bool packed_on_few_threads(const ArchiveFolder& folder) {
    return folder.segments == 1 && !folder.damage && segments_on_many_threads(folder) > 1;
}

std::string skip_warning(const PlannedEntry& planned) {
    // Read before the reason is looked at, so the entry pointer must not be null here, unlike in
    // target().
    const std::string& name = planned.entry->name;
    switch (planned.skipped) {
    case SkipReason::Outside: return unsafe_entry_warning(name, UnsafeName::Outside);
    case SkipReason::NotForWindows: return unsafe_entry_warning(name, UnsafeName::NotForWindows);
    case SkipReason::Link: return fmt::format("skipping link entry: {}", display_text(name));
    case SkipReason::ReplacedByLater:
        return fmt::format("skipping entry that a later entry of the same name replaces: {}", display_text(name));
    case SkipReason::None:
    case SkipReason::DeletionMarker:
    case SkipReason::NotWanted:
    case SkipReason::Root: break;
    }
    return {};
}

}  // namespace launcher
