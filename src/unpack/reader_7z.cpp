/*
 * Turns a parsed 7z header into the launcher's listing and pairs it with the segments that the
 * parallel decode works on. Both ways of opening build the reader, call list_header_once, then
 * fill one segments_ result per folder; decode hands the archive, the plan and those results to
 * decode_entries. The header's folders, the listing's folders and segments_ share one index, so
 * each loop must add exactly one element per folder, failed or not.
 */
#include "unpack/reader_7z.h"

#include <fmt/format.h>

#include "job/output_file.h"
#include "unpack/parallel_decode.h"
#include "unpack/unpack_plan.h"
#include "sevenz/decode.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The main coder goes first and the others follow in header order: with three coders and
// main_coder 1, the names come out in the order 1, 0, 2.
ArchiveFolder describe_folder(const sevenz::Header& header, std::uint32_t index) {
    const sevenz::Folder& f = header.folders[index];
    ArchiveFolder folder;
    folder.coders.push_back(sevenz::method_name(f.coders[f.main_coder].method));
    for (std::uint32_t c = 0; c < f.coders.size(); ++c) {
        if (c != f.main_coder) folder.coders.push_back(sevenz::method_name(f.coders[c].method));
    }
    folder.supported = sevenz::folder_supported(f);
    folder.encrypted = sevenz::folder_encrypted(f);
    folder.packed_size = sevenz::folder_packed_size(header, index);
    folder.unpack_size = f.unpack_size();
    // Only a folder with LZMA2 as its sole coder gets a dictionary size; the check for one
    // property byte also guards the read of properties[0].
    if (f.coders.size() == 1 && f.coders[0].method == sevenz::method::LZMA2 && f.coders[0].properties.size() == 1) {
        folder.lzma2_dictionary = sevenz::lzma2_dictionary(f.coders[0].properties[0]);
    }
    return folder;
}

// Takes the name: the header's entries are dropped once listed.
ArchiveEntry describe_entry(sevenz::Entry& e) {
    ArchiveEntry entry{std::move(e.name), EntryKind::File, e.size, e.crc, e.folder, e.offset};
    // The order decides when several flags are set: anti wins over link, and link over folder.
    if (e.is_anti) {
        entry.kind = EntryKind::Anti;
    } else if (e.is_link) {
        entry.kind = EntryKind::Link;
    } else if (e.is_folder) {
        entry.kind = EntryKind::Folder;
    } else if (!e.has_data) {
        // A file without data stays a File entry, with size 0 whatever size the header gave.
        entry.size = 0;
    }
    return entry;
}

}  // namespace

ArchiveListing list_header(const sevenz::Header& header) {
    ArchiveListing listing;
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) listing.folders.push_back(describe_folder(header, f));
    listing.entries.reserve(header.entries.size());
    // Copies: the caller keeps its header whole.
    for (sevenz::Entry e : header.entries) listing.entries.push_back(describe_entry(e));
    return listing;
}

// Must run only once per reader: a second run would append the folders again and find no entries.
void Reader7z::list_header_once() {
    sevenz::Header& header = archive_.header;
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
        listing_.folders.push_back(describe_folder(header, f));
        // Keeps the first unsupported coder only, but goes on so that the listing describes every
        // folder.
        if (!listing_.folders.back().supported && unsupported_coder_.empty()) {
            unsupported_coder_ = sevenz::method_name(sevenz::first_unsupported_method(header.folders[f]));
        }
    }
    undecodable_ = sevenz::undecodable_text(header);
    listing_.entries.reserve(header.entries.size());
    for (sevenz::Entry& e : header.entries) listing_.entries.push_back(describe_entry(e));
    // Swapping with an empty vector frees the storage, which clear() would keep. The header's
    // folders stay, as open still needs them to find segments.
    std::vector<sevenz::Entry>().swap(header.entries);
}

Result<std::unique_ptr<Reader7z>> Reader7z::open(const fs::path& archive) {
    // Opened before the reader is made: a refused header returns early, and
    // a `new` with TRY among its arguments would leak the object's memory.
    auto opened = TRY(sevenz::open_archive(archive));
    std::unique_ptr<Reader7z> reader(new Reader7z(std::move(opened)));
    reader->list_header_once();
    const sevenz::Header& header = reader->archive_.header;
    ArchiveListing& listing = reader->listing_;

    // Every LZMA2 segment and every other folder is a task of its own.
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
        ArchiveFolder& folder = listing.folders[f];
        if (!folder.supported) {
            // A failed result holds the folder's place, so later folders keep their index.
            reader->segments_.push_back(fail(fmt::format("unsupported coder {}", reader->unsupported_coder_)));
            continue;
        }
        // A failed scan is stored, not returned: the archive still opens, with the reason in the
        // folder's damage.
        reader->segments_.push_back(sevenz::folder_segments(header, f, *reader->archive_.source));
        if (reader->segments_.back()) {
            folder.segments = reader->segments_.back()->size();
        } else {
            folder.damage = reader->segments_.back().error();
        }
    }
    // Segment counts of 4 and 1 give 5 parallel parts; one folder without a decoder leaves the
    // total unset.
    if (reader->decodes_every_folder()) {
        for (const ArchiveFolder& folder : listing.folders) listing.parallel_parts += folder.segments;
    }
    return reader;
}

Result<std::unique_ptr<Reader7z>> Reader7z::open_with_header(const fs::path& archive, const sevenz::Header& header,
                                                            std::vector<std::vector<sevenz::FolderSegment>> segments) {
    auto source = sevenz::FileSource::open(archive);
    if (!source) return std::unexpected(file_error(std::move(source).error(), archive));
    // The header is copied into the reader, so dropping the entries leaves the caller's header
    // whole.
    std::unique_ptr<Reader7z> reader(new Reader7z(sevenz::OpenArchive{std::move(*source), header}));
    reader->list_header_once();
    ArchiveListing& listing = reader->listing_;
    for (std::size_t f = 0; f < listing.folders.size(); ++f) {
        // With three folders and two segment lists, folder 2 gets this error and adds no parallel
        // parts.
        if (f >= segments.size()) {
            reader->segments_.push_back(fail(fmt::format("the segments of folder {} are not known", f)));
            continue;
        }
        // Both counts are read before the list is moved into segments_.
        listing.folders[f].segments = segments[f].size();
        listing.parallel_parts += segments[f].size();
        reader->segments_.emplace_back(std::move(segments[f]));
    }
    return reader;
}

// The job only points to the archive, plan and segments, so they must outlive it. Its callbacks
// stay empty for the caller to set.
DecodeJob decode_job_of(const sevenz::OpenArchive& archive, const UnpackPlan& plan, const DecodeRun& run,
                        const std::vector<Result<std::vector<sevenz::FolderSegment>>>& segments) {
    DecodeJob job;
    job.archive = &archive;
    job.plan = &plan;
    job.install_dir = run.install_dir;
    job.control = run.control;
    job.meter = run.meter;
    job.threads = run.threads;
    job.memory_budget = run.memory_budget;
    job.segments = &segments;
    return job;
}

Result<> Reader7z::decode(const UnpackPlan& plan, const DecodeRun& run) {
    // The outcome is dropped, and a cancelled run also returns success, so the caller must look at
    // its own control to tell the two apart.
    TRY(decode_entries(decode_job_of(archive_, plan, run, segments_)));
    return {};
}

}  // namespace launcher
