#include "install/unpack_behind.h"

#include <system_error>

#include "base/log.h"
#include "install/archive_reader.h"
#include "install/parallel_unpack.h"
#include "install/reader_7z.h"
#include "install/segment_watch.h"
#include "install/unpack_plan.h"
#include "sevenz/decode.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The own reader's decode over the arriving archive, its listing from the
// header read ahead.
class ReaderBehind final : public ArchiveReader {
public:
    ReaderBehind(const sevenz::Header& header, const ArrivingArchive& archive, JobControl control)
        : archive_(archive), control_(std::move(control)) {
        listing_ = list_header(header);
        open_.source = archive.source();
        open_.header = header;
        // The listing holds all the decode needs of them.
        std::vector<sevenz::Entry>().swap(open_.header.entries);
        for (std::uint32_t f = 0; f < open_.header.folders.size(); ++f) {
            segments_.emplace_back(planned_segments(open_.header, f));
            listing_.folders[f].segments = segments_.back()->size();
            listing_.parallel_parts += segments_.back()->size();
        }
    }

    const ArchiveListing& listing() const override { return listing_; }

    Result<> decode(const UnpackPlan& plan, const DecodeRun& run) override {
        SegmentWatch watch(open_.header, archive_, control_);
        DecodeJob job = decode_job_of(open_, plan, run, segments_);
        job.locate_segment = [&watch](std::uint32_t folder, const sevenz::FolderSegment& planned) {
            return watch.locate(folder, planned);
        };
        auto decoded = decode_entries(job);
        if (!decoded) return std::unexpected(std::move(decoded).error());
        return {};
    }

private:
    const ArrivingArchive& archive_;
    const JobControl control_;
    sevenz::OpenArchive open_;
    ArchiveListing listing_;
    std::vector<Result<std::vector<sevenz::FolderSegment>>> segments_;
};

}  // namespace

bool unpacks_behind_download(const sevenz::Header& header) { return sevenz::every_folder_decodes(header); }

UnpackBehind::UnpackBehind(const fs::path& archive, std::uint64_t size, const JobControl& control, ProgressSink& sink)
    : archive_(archive, size, control), sink_(sink) {
    EventChannel channel = make_event_channel();
    held_ = std::move(channel.receiver);
    own_sink_.emplace(std::move(channel.sender), [this] { relay(); });
}

std::unique_ptr<UnpackBehind> UnpackBehind::start(const sevenz::Header& header, std::uint64_t size, std::uint64_t from,
                                                  const fs::path& archive, const fs::path& install_dir,
                                                  const JobControl& control, ProgressSink& sink, UnpackOptions options) {
    if (!unpacks_behind_download(header)) {
        logging::install_log().info("the archive needs another reader; unpacking it once downloaded");
        return nullptr;
    }
    std::unique_ptr<UnpackBehind> behind(new UnpackBehind(archive, size, control, sink));
    behind->archive_.written(from);
    try {
        behind->thread_ = std::thread([self = behind.get(), header, install_dir, control, options] {
            ReaderBehind reader(header, self->archive_, control);
            self->result_ = unpack_with_reader(reader, install_dir, control, *self->own_sink_, options);
            self->ended_.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& error) {
        logging::install_log().warn("cannot start the unpack behind the download: {}", error.what());
        return nullptr;
    }
    logging::install_log().info("unpacking behind the download, from byte {} of {}", from, size);
    return behind;
}

UnpackBehind::~UnpackBehind() {
    if (thread_.joinable()) {
        archive_.fail(Error("the download was abandoned"));
        thread_.join();
    }
}

void UnpackBehind::relay() {
    InstallEvent event;
    while (held_.try_receive(event) == EventReceiver::Status::Received) {
        const auto* unpacking = std::get_if<Unpacking>(&event);
        if (unpacking == nullptr) continue;
        unpacked_.store(unpacking->done);
        std::lock_guard lock(mutex_);
        total_ = unpacking->total;
        if (passing_) sink_.send(*unpacking);
    }
}

Result<> UnpackBehind::finish(const Result<>& downloaded) {
    if (downloaded) {
        archive_.complete();
        std::lock_guard lock(mutex_);
        passing_ = true;
        // The bar goes on from what is unpacked already, unless the unpack
        // has failed (it is done again from the whole file).
        const bool failed = ended_.load(std::memory_order_acquire) && !result_;
        if (total_ && !failed) sink_.send(Unpacking{unpacked_.load(), *total_});
    } else {
        archive_.fail(downloaded.error());
    }
    if (thread_.joinable()) thread_.join();
    return result_;
}

}  // namespace launcher
