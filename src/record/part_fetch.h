// A repair's or an update's plan (update_plan.h) carried out: the needed
// pieces of every folder fetched into the sparse copy (part_cache.h), and
// the segments of each folder in the archive at the URL worked out and
// checked, for the decode and the new record.
//
// It goes in rounds, all folders at once, so that a round costs one round
// trip however many folders it touches: each folder lays out its pieces as
// far as the bytes held so far allow, the stretches they need next are
// fetched together, and so on until every folder is laid out. Known pieces
// are placed from the folder's start and end; an unknown stretch is walked
// by its chunk headers in the bytes fetched for it, as far as the last
// needed byte's block and no further, the rest of it kept as one segment.
//
// Runs on the repair worker thread and blocks it for every round.
#pragma once

#include <vector>

#include "base/error.h"
#include "record/part_cache.h"
#include "record/update_plan.h"
#include "sevenz/archive.h"

namespace launcher {

// Every folder's segments in the archive of `header`, one list per folder.
// A folder whose pieces do not fit the archive (a derived start without a
// dictionary reset, a walk that does not add up, a fetched piece whose
// chunks do not) is fetched whole and scanned when needed, or kept as one
// segment when not. Fails with the fetch's error (the cache says a transfer
// failed), the cancel, or a needed folder that does not scan even whole.
Result<std::vector<std::vector<sevenz::FolderSegment>>> fetch_plan(const sevenz::Header& header,
                                                                   const UpdatePlan& plan, PartCache& cache);

}  // namespace launcher
