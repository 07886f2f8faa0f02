/*
 * Runs one background thread that walks the LZMA2 chunk headers of an arriving archive and gives
 * the decoders their starting points. start() stores any seeded restarts and then starts the
 * thread, which takes the folders one at a time through scan_folder(). Its listener writes
 * restarts and progress into folders_ under mutex_ and signals changed_; locate() waits there for
 * one cut, segments() for a whole folder. planned_segments() and the listener both take their cuts
 * from cut_every(), so the offsets a task asks for are the ones the scan keeps.
 */
#include "unpack/segment_watch.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/platform.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace {

// A folder planned in more parts than this is planned whole: the header is
// outside input, and its sizes alone must not make millions of tasks (a
// client of 4 GiB in the smallest blocks 7-Zip makes has 4096).
constexpr std::uint64_t MAX_PLANNED_SEGMENTS = 4096;

// Where the folder's planned cuts lie: every this many bytes of output; 0
// when it is planned whole.
std::uint64_t cut_every(const sevenz::Folder& f) {
    if (!sevenz::lzma2_alone(f)) return 0;
    const std::uint64_t block = lzma2_block_size(sevenz::lzma2_dictionary(f.coders[0].properties[0]));
    // The quotient rounds down: 4095 whole blocks and a partial one are still cut, 4096 whole
    // blocks are not.
    if (f.unpack_size() / block >= MAX_PLANNED_SEGMENTS) return 0;
    return block;
}

}  // namespace

std::vector<sevenz::FolderSegment> planned_segments(const sevenz::Header& header, std::uint32_t folder) {
    const sevenz::Folder& f = header.folders[folder];
    const std::uint64_t packed = sevenz::folder_packed_size(header, folder);
    const std::uint64_t output = f.unpack_size();
    const std::uint64_t block = cut_every(f);
    // The 1 added to the cost, here and below, keeps it above zero when the packed share is zero.
    if (block == 0) return {{0, output, packed + 1, std::nullopt}};
    std::vector<sevenz::FolderSegment> segments;
    // Step and end are clipped to what is left, so begin cannot wrap past 2^64 on a huge claimed
    // size. Output 10 in blocks of 4 gives 0-4, 4-8 and 8-10; output 0 gives no segment.
    for (std::uint64_t begin = 0; begin < output; begin += std::min(block, output - begin)) {
        const std::uint64_t end = begin + std::min(block, output - begin);
        // The packed share, in floating point: the sizes come from the
        // archive and may be near 2^64.
        const double share = static_cast<double>(end - begin) / static_cast<double>(output);
        // With 100 packed bytes, output 10 and blocks of 4, the costs are 41, 41 and 21.
        segments.push_back({begin, end, static_cast<std::uint64_t>(share * static_cast<double>(packed)) + 1, std::nullopt});
    }
    return segments;
}

// The scan's reads, told to the watch as they come.
class SegmentWatch::ScanSource final : public sevenz::ByteSource {
public:
    ScanSource(SegmentWatch& watch, std::unique_ptr<sevenz::ByteSource> source)
        : watch_(watch), source_(std::move(source)) {}
    std::uint64_t size() const override { return source_->size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        // The watch is told before the read, which may wait for bytes to arrive, and again after
        // it whether it succeeded or failed, so that scan_waits_ covers just that stretch.
        watch_.scan_reads(offset, offset + into.size());
        auto read = source_->read_at(offset, into);
        watch_.scan_read_done();
        return read;
    }

private:
    SegmentWatch& watch_;
    const std::unique_ptr<sevenz::ByteSource> source_;
};

Result<std::unique_ptr<SegmentWatch>> SegmentWatch::start(const sevenz::Header& header, const ArrivingArchive& archive,
                                                          JobControl control, std::vector<std::uint32_t> first,
                                                          std::vector<ScanSeed> seeds) {
    std::unique_ptr<SegmentWatch> watch(new SegmentWatch(header, archive, std::move(control)));
    // Before the scan's thread starts; the lock only says so to the analysis.
    for (std::uint32_t f = 0; f < seeds.size() && f < header.folders.size(); ++f) {
        const std::uint64_t block = cut_every(header.folders[f]);
        const std::uint64_t begin = sevenz::folder_packed_offset(header, f);
        const std::uint64_t end = begin + sevenz::folder_packed_size(header, f);
        MutexLock lock(watch->mutex_);
        Scanned& scanned = watch->folders_[f];
        scanned.skip = seeds[f].skip;
        std::uint64_t last_packed = 0;
        for (auto [output, packed] : seeds[f].restarts) {
            // In blocks of 16 a restart at 48 is a cut and one at 20 is not; a folder planned
            // whole accepts only 0.
            const bool cut = block == 0 ? output == 0 : output % block == 0;
            if (!cut || output >= header.folders[f].unpack_size() || packed < begin || packed >= end ||
                (!scanned.restarts.empty() && packed <= last_packed)) {
                return fail(fmt::format("folder {} does not restart at byte {} of its output where the record says",
                                        f, output));
            }
            scanned.restarts.emplace(output, packed);
            last_packed = packed;
        }
        // The scan resumes at the last seeded restart and will not pass earlier cuts again, so
        // they count as heard. With seeds 0, 16 and 48, locate() fails at once for 32 but can wait
        // for 64.
        if (!scanned.restarts.empty()) scanned.settled = scanned.restarts.rbegin()->first;
    }
    // Started last, because the scan reads the seeds. The plain pointer stays valid when the
    // unique_ptr is handed on, and the destructor joins the thread before the watch is gone.
    watch->thread_ = TRY(platform::start_thread([self = watch.get(), first = std::move(first)] { self->scan(first); }));
    return watch;
}

// The order of the members matters: source_ needs scan_control_ to be ready, and ScanSource may
// only store the reference to the watch here, since mutex_ is not constructed yet.
SegmentWatch::SegmentWatch(const sevenz::Header& header, const ArrivingArchive& archive, JobControl control)
    : header_(header), archive_(archive), control_(std::move(control)), scan_control_(control_.part()),
      source_(std::make_unique<ScanSource>(*this, archive.source(scan_control_))), folders_(header.folders.size()) {}

// Records the start of the read, not its end, because these bytes are not read yet. Within a
// folder the offset does not move back; scan_folder() sets it anew for the next one.
void SegmentWatch::scan_reads(std::uint64_t offset, std::uint64_t end) {
    const bool there = archive_.holds(offset, end);
    MutexLock lock(mutex_);
    scan_read_ = std::max(scan_read_, offset);
    scan_waits_ = !there;
}

void SegmentWatch::scan_read_done() {
    MutexLock lock(mutex_);
    scan_waits_ = false;
}

bool SegmentWatch::scanning_bytes_there() const {
    MutexLock lock(mutex_);
    return !scan_over_ && !scan_waits_;
}

// Returns a copy, since the scan may add to the map as soon as the lock is released.
std::map<std::uint64_t, std::uint64_t> SegmentWatch::restarts(std::uint32_t folder) const {
    MutexLock lock(mutex_);
    if (folder >= folders_.size()) return {};
    return folders_[folder].restarts;
}

Result<std::vector<sevenz::FolderSegment>> SegmentWatch::segments(std::uint32_t folder) const {
    const sevenz::Folder& f = header_.folders[folder];
    const std::uint64_t packed = sevenz::folder_packed_size(header_, folder);
    // Such a folder is not scanned, so its one segment is returned without waiting.
    if (!sevenz::lzma2_alone(f)) return std::vector<sevenz::FolderSegment>{{0, f.unpack_size(), packed + 1, std::nullopt}};
    const std::uint64_t folder_end = sevenz::folder_packed_offset(header_, folder) + packed;
    MutexLock lock(mutex_);
    const Scanned& scanned = folders_[folder];
    while (!scanned.done) {
        if (control_.cancelled()) return std::unexpected(JobControl::cancelled_error());
        changed_.wait(lock, control_);
    }
    if (scanned.error) return std::unexpected(*scanned.error);
    std::vector<sevenz::FolderSegment> segments;
    // A skipped folder was not scanned: its seeded restarts are all there is.
    const std::uint64_t seeded_to = scanned.skip ? f.unpack_size() : scanned.from_output;
    // Restarts from the resumed scan's start onwards are left out, because `found` covers them.
    // Seeds 0, 16 and 32 give 0-16 and 16-32 here, and `found` goes on from 32. If a folder of 40
    // bytes is skipped, the same seeds also give 32-40.
    for (auto at = scanned.restarts.begin(); at != scanned.restarts.end() && at->first < seeded_to; ++at) {
        auto next = std::next(at);
        const bool last = next == scanned.restarts.end() || next->first >= seeded_to;
        const std::uint64_t output_end = last ? seeded_to : next->first;
        // Asks the map rather than `last`: where a resumed scan began there is still a next
        // restart, and its packed offset ends this segment.
        const std::uint64_t packed_end = next == scanned.restarts.end() ? folder_end : next->second;
        const sevenz::Lzma2Segment s{at->second, packed_end - at->second, at->first, output_end - at->first,
                                     packed_end - at->second};
        segments.push_back({s.unpacked_offset, s.unpacked_offset + s.unpacked_size, s.lzma_bytes + 1, s});
    }
    for (const sevenz::Lzma2Segment& s : scanned.found) {
        segments.push_back({s.unpacked_offset, s.unpacked_offset + s.unpacked_size, s.lzma_bytes + 1, s});
    }
    // A skipped folder without seeded restarts has no segments and fails here.
    if (segments.empty() || segments.front().begin != 0 || segments.back().end != f.unpack_size())
        return fail(fmt::format("the segments of folder {} are not all known", folder));
    return segments;
}

std::uint64_t SegmentWatch::scanned_to(std::uint32_t folder) const {
    const std::uint64_t begin = sevenz::folder_packed_offset(header_, folder);
    MutexLock lock(mutex_);
    if (folder >= folders_.size()) return begin;
    // Folders passed over without a scan are marked done too, and so count as walked to their end;
    // one whose scan failed does not.
    if (folders_[folder].done && !folders_[folder].error) return begin + sevenz::folder_packed_size(header_, folder);
    if (scanning_ != folder) return begin;
    return std::max(begin, scan_read_);
}

// Cancelling comes first, or join() could wait for bytes that are still to come. The thread is not
// joinable when start() refused a seed.
SegmentWatch::~SegmentWatch() {
    scan_control_.cancel();
    if (thread_.joinable()) thread_.join();
}

// Indexes in `first` beyond the header's folders are passed over. A failed scan leaves its error
// with its own folder, and the loop goes on to the next.
void SegmentWatch::scan(std::vector<std::uint32_t> first) {
    for (std::uint32_t f : first) {
        if (f < header_.folders.size()) scan_folder(f);
    }
    for (std::uint32_t f = 0; f < header_.folders.size(); ++f) {
        if (std::ranges::find(first, f) == first.end()) scan_folder(f);
    }
    MutexLock lock(mutex_);
    scan_over_ = true;
}

// A folder that is not to be scanned goes through with an empty result, so that it is still marked
// done and no waiter is left hanging.
void SegmentWatch::scan_folder(std::uint32_t f) {
    const sevenz::Folder& folder = header_.folders[f];
    Result<std::vector<sevenz::Lzma2Segment>> scanned = std::vector<sevenz::Lzma2Segment>{};
    // Where the scan begins: the folder's start, or the last restart an
    // earlier attempt found (its output offset, its packed offset).
    std::uint64_t from_output = 0;
    std::uint64_t from_packed = sevenz::folder_packed_offset(header_, f);
    bool skip = false;
    {
        MutexLock lock(mutex_);
        skip = folders_[f].skip;
        if (!folders_[f].restarts.empty()) {
            from_output = folders_[f].restarts.rbegin()->first;
            from_packed = folders_[f].restarts.rbegin()->second;
        }
        // Set together under one lock, so that scanned_to() cannot pair this folder with the
        // offset of the one before.
        scanning_ = f;
        scan_read_ = from_packed;
    }
    if (sevenz::lzma2_alone(folder) && !control_.cancelled() && !skip) {
        sevenz::ScanListener listener;
        // Only the planned cuts are kept (a stream of tiny chunks may
        // restart at every one).
        const std::uint64_t block = cut_every(folder);
        listener.reset = [&](std::uint64_t packed_offset, std::uint64_t unpacked_offset) {
            // The scan counts output from where it began, but its packed offsets are already those
            // of the file. With from_output 32 and blocks of 16, a reset at 16 becomes 48 and is
            // kept; one at 20 becomes 52 and is dropped.
            unpacked_offset += from_output;
            if (block == 0 ? unpacked_offset != 0 : unpacked_offset % block != 0) return;
            {
                MutexLock lock(mutex_);
                folders_[f].restarts.emplace(unpacked_offset, packed_offset);
            }
            changed_.notify_all();
        };
        // Progress without a restart must wake the waiters too: once it passes a cut, locate() can
        // give up instead of waiting for the folder's end.
        listener.settled = [&](std::uint64_t unpacked_offset) {
            {
                MutexLock lock(mutex_);
                folders_[f].settled = from_output + unpacked_offset;
            }
            changed_.notify_all();
        };
        const std::uint64_t folder_end = sevenz::folder_packed_offset(header_, f) + sevenz::folder_packed_size(header_, f);
        // Only the rest is scanned: for 900 packed bytes from offset 1000 and output 40, a restart
        // at packed 1600 and output 32 leaves 300 packed bytes and 8 of output.
        scanned = sevenz::scan_lzma2(*source_, from_packed, folder_end - from_packed, folder.unpack_size() - from_output,
                                     sevenz::MIN_SEGMENT_OUTPUT, listener);
    }
    {
        // One lock covers done, error, from_output and found, so a waiter that sees done sees the
        // others as well.
        MutexLock lock(mutex_);
        folders_[f].done = true;
        folders_[f].from_output = from_output;
        if (!scanned) {
            folders_[f].error = std::move(scanned).error();
        } else {
            for (sevenz::Lzma2Segment& s : *scanned) s.unpacked_offset += from_output;
            folders_[f].found = std::move(*scanned);
        }
    }
    changed_.notify_all();
}

Result<sevenz::FolderSegment> SegmentWatch::locate(std::uint32_t folder, const sevenz::FolderSegment& planned) const {
    const sevenz::Folder& f = header_.folders[folder];
    if (!sevenz::lzma2_alone(f)) return planned;
    const std::uint64_t folder_end = sevenz::folder_packed_offset(header_, folder) + sevenz::folder_packed_size(header_, folder);
    MutexLock lock(mutex_);
    // The reference holds across the waits below because folders_ gets its size in the constructor
    // and is not resized.
    const Scanned& scanned = folders_[folder];
    while (true) {
        // Looked up before the error and done checks, so a cut confirmed before the scan failed
        // can still be decoded.
        if (auto found = scanned.restarts.find(planned.begin); found != scanned.restarts.end()) {
            sevenz::FolderSegment located = planned;
            // Its packed bytes end where the next segment's begin, which the
            // scan may not have reached yet: the decoder reads up to the
            // folder's end at most and stops at the segment's output size.
            located.lzma2 = sevenz::Lzma2Segment{found->second, folder_end - found->second, planned.begin,
                                                 planned.end - planned.begin, 0};
            return located;
        }
        if (scanned.error) return std::unexpected(*scanned.error);
        // The comparison is strict: with settled at 32, a restart at 32 itself may still be
        // reported, so a task for that cut goes on waiting; at 33 it fails.
        if (scanned.done || scanned.settled > planned.begin) {
            return fail(fmt::format("folder {} does not restart its LZMA2 dictionary at byte {} of its output", folder,
                                    planned.begin));
        }
        if (control_.cancelled()) return std::unexpected(JobControl::cancelled_error());
        changed_.wait(lock, control_);
    }
}

}  // namespace launcher
