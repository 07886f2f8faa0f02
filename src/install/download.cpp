// The download step: the archive's side of one HTTPS transfer.
//
// The transfer pushes the body in the sizes the network delivers; the step
// keeps its own reads of CHUNK_SIZE on top of that: incoming bytes collect in
// one 1 MiB read buffer, and each full buffer (and the rest at the end of the
// body) is one read that is written to the file and counted. On a fast link
// progress therefore moves in whole chunks whatever sizes the network
// delivers, and the step events come at least PROGRESS_STEP and less than
// PROGRESS_STEP + CHUNK_SIZE apart. On a slow link a buffer that has waited
// PROGRESS_INTERVAL is handed to the file early, and ProgressPace sends the
// timed event for it, so the bar and the file never lag far behind the
// network. The transfer's tick, about once a second even while nothing
// arrives, gives the early hand-over its chance when no data comes to do it.
#include "install/download.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "install/chunk.h"
#include "install/disk_space.h"
#include "install/output_file.h"

namespace launcher {

namespace {

// The body of the archive, from the transfer into the file.
class ArchiveWriter final : public TransferSink {
public:
    ArchiveWriter(std::string_view url, const std::filesystem::path& archive, ProgressSink& progress,
                  const MonotonicClock& clock)
        : url_(url), archive_(archive), progress_(progress), clock_(clock), chunk_(CHUNK_SIZE, '\0') {}

    Result<> begin(const ResponseHead& head) override;
    Result<> bytes(std::span<const char> data) override;
    Result<> tick() override { return hand_over_if_waiting(); }
    Result<> end() override;

    // After a failure mid-body: what had arrived stays in the file.
    void keep_partial_data();

private:
    Result<> hand_over_if_waiting();
    Result<> commit_chunk();

    std::filesystem::path archive_folder() const {
        return archive_.has_parent_path() ? archive_.parent_path() : std::filesystem::path(".");
    }

    const std::string_view url_;
    const std::filesystem::path& archive_;
    ProgressSink& progress_;
    const MonotonicClock& clock_;

    std::optional<std::uint64_t> total_;
    std::optional<OutputFile> file_;
    // The file is open and its room checked: the body goes into it.
    bool receiving_ = false;
    std::vector<char> chunk_;  // the read buffer
    std::size_t filled_ = 0;
    std::uint64_t done_ = 0;
    bool write_failed_ = false;
    // From the start of the body: when the step or the interval calls for
    // an event, and when the buffer was last handed to the file.
    std::optional<ProgressPace> pace_;
    std::chrono::steady_clock::time_point last_hand_over_;
};

Result<> ArchiveWriter::begin(const ResponseHead& head) {
    receiving_ = false;
    total_ = head.content_length;
    filled_ = 0;
    done_ = 0;
    write_failed_ = false;
    logging::install_log().info("downloading {} ({})", display_text(url_),
                                total_ ? fmt::format("{} bytes", *total_) : std::string("size unknown"));
    auto file = OutputFile::create(archive_);
    if (!file) return with_context(std::move(file).error(), fmt::format("cannot write {}", display_path(archive_)));
    file_.emplace(std::move(*file));
    // Measured after the truncation, so that the space an earlier attempt's
    // archive held counts as free.
    if (total_) TRY(check_free_space(archive_folder(), *total_));
    receiving_ = true;
    pace_.emplace(PROGRESS_STEP, 0, clock_);
    last_hand_over_ = clock_();
    return {};
}

Result<> ArchiveWriter::bytes(std::span<const char> data) {
    while (!data.empty()) {
        std::size_t take = std::min(data.size(), chunk_.size() - filled_);
        std::copy_n(data.data(), take, chunk_.data() + filled_);
        filled_ += take;
        data = data.subspan(take);
        if (filled_ == chunk_.size()) TRY(commit_chunk());
    }
    return hand_over_if_waiting();
}

// A part-filled buffer that has waited an interval goes to the file now.
Result<> ArchiveWriter::hand_over_if_waiting() {
    if (filled_ == 0 || write_failed_) return {};
    if (clock_() - last_hand_over_ < PROGRESS_INTERVAL) return {};
    return commit_chunk();
}

// One read is complete: write it, count it, and report when a step is due.
Result<> ArchiveWriter::commit_chunk() {
    if (filled_ == 0) return {};
    // A body of unknown length is stopped before it fills the volume.
    if (!total_) {
        if (auto room = check_room_to_grow(archive_folder(), done_, filled_); !room) {
            write_failed_ = true;
            return room;
        }
    }
    auto written = file_->write(std::span<const char>(chunk_.data(), filled_));
    if (!written) {
        write_failed_ = true;
        return written;
    }
    done_ += filled_;
    filled_ = 0;
    last_hand_over_ = clock_();
    if (pace_->due(done_)) progress_.send(Downloading{done_, total_});
    return {};
}

void ArchiveWriter::keep_partial_data() {
    if (!receiving_ || write_failed_) return;
    (void)commit_chunk();
}

Result<> ArchiveWriter::end() {
    TRY(commit_chunk());
    TRY(file_->flush());
    progress_.send(Downloading{done_, total_});
    if (total_ && done_ != *total_) return fail(fmt::format("download incomplete: got {} of {} bytes", done_, *total_));
    TRY(file_->close());
    return {};
}

}  // namespace

Result<> download_archive(std::string_view url, const std::filesystem::path& archive, const JobControl& control,
                          ProgressSink& sink, const DownloadOptions& options) {
    ArchiveWriter writer(url, archive, sink, options.progress_clock);
    auto fetched = fetch(HttpsRequest{std::string(url), options}, writer, control);
    if (!fetched) writer.keep_partial_data();
    return fetched;
}

}  // namespace launcher
