// The download step: the archive's side of its HTTPS transfers.
//
// Each transfer pushes its body in the sizes the network delivers; the step
// keeps its own reads of CHUNK_SIZE on top of that: incoming bytes collect in
// one 1 MiB read buffer, and each full buffer (and the rest at the end of the
// body) is one read that is written to the file and counted. On a fast link
// progress therefore moves in whole chunks whatever sizes the network
// delivers, and a meter that shows a count every PROGRESS_STEP shows them at
// least PROGRESS_STEP and less than PROGRESS_STEP + CHUNK_SIZE apart. On a slow link a buffer that has waited
// PROGRESS_INTERVAL is handed to the file early, and counted, so that the
// meter's timed event can show it: the bar and the file never lag far behind
// the network. The transfer's tick, about once a second even while nothing
// arrives, gives the early hand-over its chance when no data comes to do it.
//
// A body that can be continued has a RecordKeeper beside it: every read is
// handed to the system at once, and the keeper moves the record on behind it.
//
// Such a body may come in several ranges, each one request: the ranges the
// unpack wants first (DownloadObserver::header_read), then the rest in order.
// The file holds each range at its own offset, and the record names every
// range that is whole, so a later attempt fetches only what is missing.
//
// The rest in order may also be shared out (net/body_parts.h): this
// connection asks for the first part still missing each time, and other
// connections, on threads of their own, for the parts after it. What they
// bring is already in the file; it is taken in here, on this thread, each
// time this connection's data moves on (at least every LOOK_EVERY) and
// while this connection waits for the last of them: counted, told to the
// observer as ranges, and named by the record (through the keeper, which
// flushes before it writes, or after a flush of their own).
#include "net/download.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "job/chunk.h"
#include "job/disk_space.h"
#include "job/output_file.h"
#include "net/archive_probe.h"
#include "net/body_parts.h"
#include "net/remote_archive.h"
#include "net/resume_record.h"
#include "sevenz/archive.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The request for `piece` of an archive of `size` bytes: one that reaches the
// archive's end asks for the rest of it, as a download in one piece does.
ByteRange range_of(HeldRange piece, std::uint64_t size) {
    if (piece.end >= size) return ByteRange{piece.begin, std::nullopt};
    return ByteRange{piece.begin, piece.end - 1};
}

// The ranges `held` misses, in the order they are fetched: as far as they are
// missing, those asked for first (in the archive's order), then the rest in
// the archive's order.
std::vector<HeldRange> fetch_order(const ResumeRecord& held, std::vector<HeldRange> first) {
    std::ranges::sort(first, {}, &HeldRange::begin);
    ByteRanges taken = held_ranges(held);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
    for (const HeldRange& wanted : first) {
        const std::size_t before = order.size();
        taken.add_missing(wanted.begin, std::min(wanted.end, held.size), order);
        for (std::size_t i = before; i < order.size(); ++i) taken.add(order[i].first, order[i].second);
    }
    taken.add_missing(0, held.size, order);
    std::vector<HeldRange> ranges;
    for (auto [begin, end] : order) ranges.push_back({begin, end});
    return ranges;
}

std::string wait_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return fmt::format("{} s", wait.count() / 1000);
    return fmt::format("{} ms", wait.count());
}

// The body of the archive, from a transfer into the file.
class ArchiveWriter final : public TransferSink {
public:
    ArchiveWriter(std::string_view url, const fs::path& archive, TransferMeter& meter, const DownloadOptions& options)
        : url_(url), archive_(archive), record_path_(resume_record_path(archive)), owned_root_(options.owned_root),
          meter_(meter),
          clock_(options.progress_clock), observer_(options.observer), chunk_(CHUNK_SIZE, '\0') {}

    // The bytes of `remote` the file holds before the first ranged request:
    // anything past them in the file is cut off, and a file that holds
    // none is made empty.
    Result<> hold(const RemoteArchive& remote, ResumeRecord held);

    // What the next response should be: bytes `piece` of `remote` (a ranged
    // request), or, without `remote`, the whole archive.
    void expect(std::optional<RemoteArchive> remote, HeldRange piece = {}) {
        asked_ = std::move(remote);
        from_ = piece.begin;
        to_ = piece.end;
        // Until a response begins, the file holds what it held.
        remote_ = asked_;
        handed_ = from_;
        brought_data_ = false;
        retry_after_.reset();
    }
    // The next body follows a wait to reconnect: its start tells the meter
    // that data flows again.
    void after_reconnect() { announce_ = true; }
    // The server the next responses come from (a mirror after a switch).
    void from(std::string url) { url_ = std::move(url); }
    // The room for the body was checked with the archive's space given
    // back as it is unpacked: no range checks for the rest of the archive.
    void room_given_back() { room_given_back_ = true; }
    // Other connections fetch parts of the body too: what they bring is
    // told to the record, the meter and the observer from here, on this
    // thread.
    void share_with(BodyParts* parts) { parts_ = parts; }

    // Takes in what the other connections brought and lets the plan steer
    // them; `now` also when the last look was only a moment ago.
    Result<> take_others(bool now);
    // Waits a little for the other connections while this one has no part
    // left to ask for, taking in what they bring and keeping the record.
    Result<> wait_for_others();
    // What the other connections brought is named by the record, after a
    // flush, now that nothing else moves the record on.
    Result<> record_others();
    // For a pause or after a failure of the body: the other connections
    // closed, and what they brought kept in the record; after a failure,
    // none is opened again.
    void settle_others();
    void keep_others();
    // The bar at the end of the body, whichever connection brought its
    // last bytes.
    void show_done() {
        if (others_brought_) meter_.show_completed(done_);
    }

    Result<> begin(const ResponseHead& head) override;
    Result<> bytes(std::span<const char> data) override;
    Result<> tick() override {
        TRY(take_others(false));
        return hand_over_if_waiting();
    }
    Result<> end() override;
    void refused(const ResponseHead& head) override { retry_after_ = head.retry_after; }

    // After a failure mid-body: what had arrived stays in the file, and in
    // the record of a body that can be continued.
    void keep_partial_data();
    // The archive's first `length` bytes are already on disk, whole.
    Result<> continue_whole(const RemoteArchive& remote);

    // The version of the archive the file holds, when it can be continued,
    // and how far the range asked for got: the bytes handed to the system,
    // up to the range's end.
    const std::optional<RemoteArchive>& remote() const { return remote_; }
    HeldRange rest_of_range() const { return {handed_, to_}; }
    // The archive's bytes in the file, for the bar.
    std::uint64_t done() const { return done_; }
    // A whole body came in place of the ranges (another version of the
    // archive, or a server that stopped serving ranges): it is the archive.
    bool came_whole() const { return came_whole_; }
    bool brought_data() const { return brought_data_; }
    bool pieced() const { return pieced_; }
    std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
    // The head of the last response the archive's bytes came with.
    const std::optional<ResponseHead>& head() const { return head_; }
    void note(const ResponseHead& head) { head_ = head; }

private:
    Result<> open_file(std::uint64_t start);
    Result<> hand_over_if_waiting();
    Result<> commit_chunk();
    // What the other connections brought, to the record, the meter and the
    // observer.
    void take_in(const std::vector<PartConnections::Report>& reports);
    // Tells the observer, and the plan when the observer held the download
    // up for a while.
    void tell_observer(std::uint64_t begin, std::uint64_t end);

    fs::path archive_folder() const {
        return archive_.has_parent_path() ? archive_.parent_path() : fs::path(".");
    }

    std::string url_;
    const fs::path& archive_;
    const fs::path record_path_;
    const fs::path owned_root_;
    TransferMeter& meter_;
    const MonotonicClock& clock_;
    DownloadObserver* const observer_;

    std::optional<RemoteArchive> asked_;
    std::uint64_t from_ = 0;
    std::uint64_t to_ = 0;  // the range's end; a whole body's size, when known
    bool announce_ = false;
    bool came_whole_ = false;
    bool brought_data_ = false;
    bool pieced_ = false;
    bool room_given_back_ = false;
    std::optional<std::chrono::seconds> retry_after_;

    // The version being written, when the body can be continued, and what
    // the file holds of it besides the range being written.
    std::optional<RemoteArchive> remote_;
    ResumeRecord held_;
    std::unique_ptr<RecordKeeper> keeper_;
    std::optional<std::uint64_t> total_;
    std::optional<OutputFile> file_;
    // The file is open and its room checked: the body goes into it.
    bool receiving_ = false;
    std::vector<char> chunk_;  // the read buffer
    std::size_t filled_ = 0;
    std::uint64_t done_ = 0;
    // Where the range being written got to: the end of what is written, and
    // of what is handed to the system (its buffer flushed).
    std::uint64_t written_end_ = 0;
    std::uint64_t handed_ = 0;
    bool write_failed_ = false;
    // When the buffer was last handed to the file.
    std::chrono::steady_clock::time_point last_hand_over_;
    std::optional<ResponseHead> head_;

    BodyParts* parts_ = nullptr;
    // When take_others last looked, and whether the record lacks bytes they
    // brought (named once a flush has put them on the disk).
    std::chrono::steady_clock::time_point last_look_{};
    bool others_unrecorded_ = false;
    bool others_brought_ = false;
    std::chrono::steady_clock::time_point last_record_{};
};

// An observer that takes this long over a call has held the download up.
constexpr std::chrono::milliseconds HELD_UP{50};
// How often the other connections are looked at while data flows.
constexpr std::chrono::milliseconds LOOK_EVERY{100};

void ArchiveWriter::tell_observer(std::uint64_t begin, std::uint64_t end) {
    if (!observer_) return;
    const auto before = std::chrono::steady_clock::now();
    observer_->written(begin, end);
    const auto after = std::chrono::steady_clock::now();
    if (parts_ && after - before > HELD_UP) parts_->disturbed(after, done_);
}

void ArchiveWriter::settle_others() {
    if (!parts_ || !remote_) return;
    parts_->close_all();
    take_in(parts_->collect());
    if (auto kept = record_others(); !kept)
        logging::install_log().warn("what the other connections brought will be fetched again: {:#}", kept.error());
}

void ArchiveWriter::keep_others() {
    if (!parts_) return;
    parts_->stop_steering();
    settle_others();
}

void ArchiveWriter::take_in(const std::vector<PartConnections::Report>& reports) {
    bool moved = false;
    for (const PartConnections::Report& report : reports) {
        if (report.fresh == 0) continue;
        const std::uint64_t begin = report.part.begin;
        done_ += report.fresh;
        moved = true;
        pieced_ = true;
        others_brought_ = true;
        hold_range(held_, begin, report.reached);
        if (keeper_) {
            keeper_->also_hold(begin, report.reached);
        } else {
            others_unrecorded_ = true;
        }
        tell_observer(begin, report.reached);
    }
    if (moved) meter_.set_completed(done_);
}

Result<> ArchiveWriter::take_others(bool now) {
    if (!parts_) return {};
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - last_look_ < LOOK_EVERY) return {};
    last_look_ = at;
    take_in(parts_->collect());
    parts_->steer(std::chrono::steady_clock::now(), done_);
    return {};
}

Result<> ArchiveWriter::wait_for_others() {
    TRY(parts_->wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
    TRY(take_others(true));
    if (std::chrono::steady_clock::now() - last_record_ >= RecordKeeper::RECORD_INTERVAL) TRY(record_others());
    return {};
}

Result<> ArchiveWriter::record_others() {
    last_record_ = std::chrono::steady_clock::now();
    if (!parts_ || keeper_ || !others_unrecorded_) return {};
    TRY(parts_->flush());
    ResumeRecord named = held_;
    keep_largest_ranges(named);
    TRY(write_resume_record(record_path_, named, owned_root_));
    others_unrecorded_ = false;
    return {};
}

Result<> ArchiveWriter::begin(const ResponseHead& head) {
    receiving_ = false;
    head_ = head;
    filled_ = 0;
    write_failed_ = false;
    keeper_.reset();
    file_.reset();

    std::uint64_t start = 0;
    if (asked_ && head.status == 206) {
        if (auto fits = check_part(head, *asked_, range_of({from_, to_}, asked_->size)); !fits) {
            // Whatever the server is up to, the next attempt starts afresh.
            remote_.reset();
            forget_download_record(archive_, owned_root_);
            return fits;
        }
        remote_ = asked_;
        start = from_;
        total_ = remote_->size;
        pieced_ = pieced_ || start > 0 || held_bytes(held_) > 0;
    } else {
        // The whole archive, from its first byte. After a ranged request:
        // the archive is another one now, or the server ignores ranges.
        if (asked_) logging::install_log().info("the archive at {} is not the one begun; downloading it from its start", url_);
        // Nothing the other connections fetched is of this body.
        if (parts_) {
            parts_->drop_everything();
            parts_ = nullptr;
            others_unrecorded_ = false;
        }
        remote_ = remote_archive_from(url_, head);
        total_ = head.content_length;
        // No record may speak for the bytes about to be overwritten.
        forget_download_record(archive_, owned_root_);
        held_ = remote_ ? ResumeRecord{remote_->url, remote_->size, remote_->validator, 0} : ResumeRecord{};
        from_ = 0;
        to_ = total_.value_or(0);
        came_whole_ = true;
        pieced_ = false;
        room_given_back_ = false;
        if (observer_) observer_->restarted();
    }
    written_end_ = handed_ = start;
    done_ = held_bytes(held_);
    logging::install_log().info("downloading {} ({})", display_text(url_),
                                total_ ? fmt::format("{} bytes", *total_) : std::string("size unknown"));
    if (start > 0 && start == done_) {
        logging::install_log().info("resuming at {} of {}", start, *total_);
    } else if (start > 0 || done_ > 0) {
        logging::install_log().info("fetching bytes {}-{} of {}, {} of them held", start, to_ - 1, *total_, done_);
    }

    TRY(open_file(start));
    tell_observer(start, start);
    if (remote_) {
        // Written and flushed before the first byte of the body lands; what
        // other connections brought is on the disk before it names it.
        if (others_unrecorded_) TRY(parts_->flush());
        ResumeRecord named = held_;
        keep_largest_ranges(named);
        TRY(write_resume_record(record_path_, named, owned_root_));
        others_unrecorded_ = false;
        keeper_ = TRY(RecordKeeper::start(archive_, record_path_, held_, start, owned_root_));
    }
    // Measured after the truncation, so that the space an earlier attempt's
    // archive held counts as free.
    if (total_ && !room_given_back_) TRY(check_free_space(archive_folder(), *total_ - done_));
    receiving_ = true;
    meter_.set_total(total_);
    meter_.begin_counting(done_);
    last_hand_over_ = clock_();
    // The bar starts where the file is.
    if (announce_) {
        meter_.reconnected(done_);
    } else if (start > 0) {
        meter_.show_completed(done_);
    }
    announce_ = false;
    return {};
}

// A whole body replaces the file; a range is written at its place.
Result<> ArchiveWriter::open_file(std::uint64_t start) {
    auto file = came_whole_ && start == 0 ? OutputFile::create(archive_, owned_root_)
                                                 : OutputFile::write_at(archive_, start, owned_root_);
    if (!file) return with_context(std::move(file).error(), fmt::format("cannot write {}", display_path(archive_)));
    file_.emplace(std::move(*file));
    return {};
}

Result<> ArchiveWriter::hold(const RemoteArchive& remote, ResumeRecord held) {
    held_ = std::move(held);
    held_.url = remote.url;
    held_.size = remote.size;
    held_.validator = remote.validator;
    std::uint64_t end = held_.length;
    if (!held_.also.empty()) end = held_.also.back().end;
    auto file = end == 0 ? OutputFile::create(archive_, owned_root_)
                         : OutputFile::continue_at(archive_, end, owned_root_);
    if (!file) return with_context(std::move(file).error(), fmt::format("cannot write {}", display_path(archive_)));
    if (auto closed = file->close(); !closed)
        return with_context(std::move(closed).error(), fmt::format("cannot write {}", display_path(archive_)));
    return {};
}

Result<> ArchiveWriter::continue_whole(const RemoteArchive& remote) {
    remote_ = remote;
    total_ = remote.size;
    done_ = handed_ = remote.size;
    pieced_ = true;
    logging::install_log().info("resuming at {} of {}", remote.size, remote.size);
    // Anything past the archive's end is cut off.
    auto file = OutputFile::continue_at(archive_, remote.size, owned_root_);
    if (!file) return with_context(std::move(file).error(), fmt::format("cannot write {}", display_path(archive_)));
    TRY(file->close());
    meter_.set_total(total_);
    meter_.show_completed(done_);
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

// One read is complete: write it and count it.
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
    if (written && keeper_) written = file_->flush();
    if (!written) {
        write_failed_ = true;
        return written;
    }
    done_ += filled_;
    written_end_ += filled_;
    filled_ = 0;
    brought_data_ = true;
    last_hand_over_ = clock_();
    if (keeper_) {
        handed_ = written_end_;
        tell_observer(from_, handed_);
        TRY(keeper_->written(handed_));
    }
    meter_.set_completed(done_);
    return take_others(false);
}

void ArchiveWriter::keep_partial_data() {
    if (!receiving_) return;
    // The transfer has already failed and that error is the one reported; a
    // last chunk that cannot be written only keeps fewer bytes, since the
    // record is moved on only past bytes that were written.
    if (!write_failed_) (void)commit_chunk();
    if (keeper_) {
        if (auto settled = keeper_->settle(handed_); !settled)
            logging::install_log().warn("the download cannot be continued later: {:#}", settled.error());
        keeper_.reset();
        hold_range(held_, from_, handed_);
    }
    receiving_ = false;
}

Result<> ArchiveWriter::end() {
    TRY(commit_chunk());
    TRY(file_->flush());
    handed_ = written_end_;
    tell_observer(from_, handed_);
    if (keeper_) {
        TRY(keeper_->settle(handed_));
        keeper_.reset();
        hold_range(held_, from_, handed_);
    }
    receiving_ = false;
    meter_.show_completed(done_);
    if (total_ && handed_ != to_) {
        // A body that ends early is a drop like any other; it is tried again
        // when the rest can still be asked for.
        return fail(fmt::format("download incomplete: got {} of {} bytes", done_, *total_), ErrorKind::ConnectionLost);
    }
    TRY(file_->close());
    return {};
}

class Download {
public:
    Download(std::string_view url, const fs::path& archive, const JobControl& control, TransferMeter& meter,
             const DownloadOptions& options)
        : url_(url), archive_(archive), control_(control), meter_(meter), options_(options),
          parts_(archive, options.owned_root, body_options(options), control, options.max_connections),
          writer_(url, archive, meter, options) {
        urls_.emplace_back(url);
        for (const std::string& mirror : options.mirrors) {
            if (std::ranges::find(urls_, mirror) == urls_.end()) urls_.push_back(mirror);
        }
    }

    Result<> run();
    bool pieced() const { return writer_.pieced(); }
    const std::string& url() const { return url_; }
    const std::optional<ResponseHead>& head() const { return writer_.head(); }

private:
    ResumeRecord held_by_file(const RemoteArchive& remote, std::span<const std::uint8_t> start) const;
    Result<std::vector<HeldRange>> check_room_ahead(const RemoteArchive& remote, std::span<const std::uint8_t> start,
                                                    const ResumeRecord& held);
    Result<> until_done(Result<> first_try);
    // The options of the body's requests: with a mirror to carry on from, a
    // stall is given up on soon.
    static HttpsOptions body_options(const DownloadOptions& options) {
        HttpsOptions body = options;
        if (!options.mirrors.empty())
            body.read_timeout = std::min<std::chrono::milliseconds>(body.read_timeout, MIRROR_STALL);
        return body;
    }
    // A range of the body: its connection closes for a pause.
    HttpsRequest body_request(const RemoteArchive& remote, HeldRange piece) const {
        HttpsRequest request = range_request(remote, range_of(piece, remote.size), options_);
        request.close_on_pause = true;
        if (urls_.size() > 1)
            request.options.read_timeout = std::min<std::chrono::milliseconds>(request.options.read_timeout, MIRROR_STALL);
        return request;
    }
    Result<> fetch_body(const RemoteArchive& remote, std::vector<HeldRange> order);
    Result<> wait_to_try_again(std::chrono::milliseconds wait, bool ask_for_answer);
    std::optional<RemoteArchive> switch_server(const RemoteArchive& from);

    std::string url_;
    // The archive's URL and its mirrors, in the order they are tried; the
    // one url_ is now, and those found to serve another archive.
    std::vector<std::string> urls_;
    std::size_t current_ = 0;
    std::vector<bool> refused_;
    // The archive's identity across servers, which share no validator: its
    // size and its start header (which holds the CRC of the end header, and
    // that the CRCs of every file), from the first server's probe.
    std::vector<std::uint8_t> start_header_;
    const fs::path& archive_;
    const JobControl& control_;
    TransferMeter& meter_;
    const DownloadOptions& options_;
    // Declared before the writer, which tells what they bring: the other
    // connections end after it.
    BodyParts parts_;
    ArchiveWriter writer_;
};

Result<> Download::run() {
    // The first request: the archive's first bytes when the server honours
    // the range, else the whole body, which goes to the archive. The first
    // server of the list that answers it is the one.
    refused_.assign(urls_.size(), false);
    std::optional<ProbeSink> answered;
    Result<> probed;
    for (current_ = 0; current_ < urls_.size(); ++current_) {
        url_ = urls_[current_];
        writer_.from(url_);
        ProbeSink& probe = answered.emplace(url_, &writer_);
        writer_.expect(std::nullopt);
        probed = fetch(probe_request(url_, options_), probe, control_);
        const bool unanswered = !probed && !probe.head() && is_transient(probed.error().kind());
        if (!unanswered || current_ + 1 == urls_.size() || control_.cancelled()) break;
        logging::install_log().info("{:#}; asking the mirror {}", probed.error(), display_text(urls_[current_ + 1]));
    }
    ProbeSink& probe = *answered;
    if (probe.passed_on()) return until_done(std::move(probed));
    // A range beyond an empty archive's end; the whole archive is asked for
    // next.
    const bool unsatisfiable = probe.refused_status() == 416;
    if (!probed && !unsatisfiable) return probed;
    if (probe.head()) writer_.note(*probe.head());
    if (!probe.complete()) {
        // Ranges without a version to hold them to: the whole archive, as
        // from a server without ranges.
        writer_.expect(std::nullopt);
        return until_done(fetch(HttpsRequest{url_, options_}, writer_, control_));
    }

    const RemoteArchive remote = *probe.archive();
    start_header_.assign(probe.start().begin(), probe.start().end());
    const ResumeRecord held = held_by_file(remote, probe.start());
    if (held.length == remote.size) return writer_.continue_whole(remote);
    std::vector<HeldRange> wanted_first;
    if (options_.unpack_into) wanted_first = TRY(check_room_ahead(remote, probe.start(), held));
    TRY(writer_.hold(remote, held));
    return fetch_body(remote, fetch_order(held, wanted_first));
}

// The ranges of the body, this connection asking for the first part still
// to be asked for each time, others (body_parts.h) for later ones while
// they help; then the wait for the last of theirs.
Result<> Download::fetch_body(const RemoteArchive& remote, std::vector<HeldRange> order) {
    parts_.plan(remote, std::move(order));
    if (parts_.shared()) writer_.share_with(&parts_);
    while (true) {
        if (control_.paused()) {
            writer_.settle_others();
            TRY(control_.wait_while_paused());
            parts_.start_over(std::chrono::steady_clock::now(), writer_.done());
        }
        if (auto piece = parts_.take_own(std::chrono::steady_clock::now(), writer_.done())) {
            // After a switch, the mirror's.
            const RemoteArchive from = writer_.remote().value_or(remote);
            writer_.expect(from, *piece);
            if (auto got = until_done(fetch(body_request(from, *piece), writer_, control_)); !got) {
                if (control_.cancelled() || is_transient(got.error().kind())) writer_.keep_others();
                return got;
            }
            // A whole body in place of a range is all of the archive.
            if (writer_.came_whole()) return {};
            continue;
        }
        if (!parts_.others_running()) {
            TRY(writer_.take_others(true));
            if (parts_.nothing_left()) break;
            continue;
        }
        if (auto waited = writer_.wait_for_others(); !waited) {
            writer_.keep_others();
            return waited;
        }
    }
    TRY(writer_.record_others());
    writer_.show_done();
    return {};
}

// Whether the file's first bytes are `start`, the archive's first bytes as
// the server sent them now (as far as the file holds them). They name the
// archive's header, its place, size and checksum: another archive's bytes
// beside a record that names this one (copied in, or a record written by
// another program) differ there.
bool starts_with(const fs::path& file, std::uint64_t held, std::span<const std::uint8_t> start) {
    const std::size_t compared = static_cast<std::size_t>(std::min<std::uint64_t>(held, start.size()));
    if (compared == 0) return true;
    auto handle = platform::open_for_reading(file);
    if (!handle) return false;
    std::vector<std::uint8_t> bytes(compared);
    std::size_t got = 0;
    while (got < compared) {
        auto read = platform::read_at(*handle, got, std::span(bytes).subspan(got));
        if (!read || *read == 0) return false;
        got += *read;
    }
    return std::ranges::equal(bytes, start.first(compared));
}

// What an earlier attempt's bytes let this download keep: nothing when there
// are none, or when they are not of this version of the archive.
ResumeRecord Download::held_by_file(const RemoteArchive& remote, std::span<const std::uint8_t> start) const {
    const ResumeRecord none{remote.url, remote.size, remote.validator, 0};
    const fs::path path = resume_record_path(archive_);
    auto read = read_resume_record(path);
    if (!read) {
        logging::install_log().warn("not resuming: {:#}", read.error());
        return none;
    }
    if (!*read) return none;
    ResumeRecord record = std::move(**read);
    // From another server of the list: the same archive by its own
    // identity (its size and first bytes, below), as servers share no
    // validator.
    const bool from_mirror = record.url != remote.url && std::ranges::find(urls_, record.url) != urls_.end();
    if (record.url != remote.url && !from_mirror) {
        logging::install_log().info("not resuming: the earlier download was of {}", record.url);
        return none;
    }
    if (record.size != remote.size || (!from_mirror && record.validator != remote.validator)) {
        logging::install_log().info("not resuming: the archive at {} changed since the earlier download", remote.url);
        return none;
    }
    if (from_mirror && record.length < start.size()) {
        logging::install_log().info("not resuming: the earlier download from {} holds too little to tell its archive",
                                    display_text(record.url));
        return none;
    }
    const std::uint64_t end = record.also.empty() ? record.length : record.also.back().end;
    std::error_code ec;
    // Bytes behind a link are not the launcher's to continue: the file is
    // begun again in its place.
    if (!options_.owned_root.empty() && fs::symlink_status(archive_, ec).type() == fs::file_type::symlink) {
        logging::install_log().info("not resuming: {} is a link", display_path(archive_));
        return none;
    }
    const std::uint64_t on_disk = fs::file_size(archive_, ec);
    if (ec || on_disk < end) {
        logging::install_log().info("not resuming: {} holds {} of the {} bytes its record names",
                                    display_path(archive_), ec ? 0 : on_disk, end);
        return none;
    }
    if (!starts_with(archive_, record.length, start)) {
        logging::install_log().info("not resuming: the first bytes of {} are not those of the archive at {}",
                                    display_path(archive_), remote.url);
        return none;
    }
    if (from_mirror) {
        logging::install_log().info("resuming the download begun from {}", display_text(record.url));
        record.url = remote.url;
        record.validator = remote.validator;
    }
    return record;
}

// The archive's header, read before its body, says how much the unpack will
// write. A header that cannot be read ahead (a server that answers oddly)
// leaves the checks to the download and the unpack, as without ranges. But
// what the first bytes or the header say for sure is no archive the launcher
// can install (a web page, a program, one volume of several, an empty
// archive, a method no reader decodes) ends the download before its body.
Result<std::vector<HeldRange>> Download::check_room_ahead(const RemoteArchive& remote,
                                                          std::span<const std::uint8_t> start,
                                                          const ResumeRecord& held) {
    auto not_installable = [&](Error error) {
        return with_context(std::move(error), fmt::format("the archive at {}", display_text(remote.url)));
    };
    if (start.size() >= std::min<std::uint64_t>(remote.size, sevenz::SIGNATURE_HEADER_SIZE)) {
        auto signature = sevenz::parse_signature_header(start, remote.size);
        if (!signature) return not_installable(std::move(signature).error());
    }
    RemoteSource source(remote, start, control_, options_);
    auto header = sevenz::read_header(source);
    if (!header) {
        TRY(control_.check());
        logging::install_log().info("cannot read the archive's header ahead of its body: {:#}", header.error());
        return std::vector<HeldRange>{};
    }
    if (auto undecodable = sevenz::undecodable_text(*header)) return not_installable(Error(*undecodable));
    const std::uint64_t unpacked = sevenz::unpacked_total(*header);
    logging::install_log().debug("the header read ahead ({} bytes fetched): {} bytes unpacked", source.fetched(),
                                 unpacked);
    if (auto room = options_.observer ? options_.observer->body_room(*header, held) : std::nullopt) {
        TRY(check_free_space_behind(*options_.unpack_into, room->unpacked, room->window));
        writer_.room_given_back();
        // Half the window for what other connections bring ahead of the
        // front, half for the unpack's own lag behind it.
        parts_.hold_ahead_at_most(room->window / 2);
    } else {
        TRY(check_free_space_for_client(*options_.unpack_into, remote.size - held_bytes(held), unpacked));
    }
    if (!options_.observer) return std::vector<HeldRange>{};
    return options_.observer->header_read(*header, held);
}

// Tries again, from where the file got to, while the failure may pass and
// the download can be continued; after a pause, once the job is resumed.
Result<> Download::until_done(Result<> first_try) {
    Result<> got = std::move(first_try);
    const unsigned attempts = static_cast<unsigned>(options_.retry_waits.size());
    unsigned failures = 0;  // tries in a row that brought no data
    std::size_t switches = 0;  // servers switched to since data last flowed
    while (!got) {
        writer_.keep_partial_data();
        const auto& remote = writer_.remote();
        if (control_.cancelled() || !remote) return got;
        const RemoteArchive next = *remote;
        const HeldRange rest = writer_.rest_of_range();
        if (control_.paused() && is_transient(got.error().kind())) {
            // Closed for the pause: no failure, and nothing asked twice.
            logging::install_log().info("paused at byte {}", rest.begin);
            writer_.settle_others();
            TRY(control_.wait_while_paused());
            logging::install_log().info("resumed at byte {}", rest.begin);
            parts_.start_over(std::chrono::steady_clock::now(), writer_.done());
        } else {
            if (!is_transient(got.error().kind())) return got;
            if (writer_.brought_data()) {
                failures = 0;
                switches = 0;
            }
            // A stall, a drop or a busy server: another server carries on at
            // once, each once until data flows again.
            if (rest.begin < rest.end && switches + 1 < urls_.size()) {
                logging::install_log().info("{:#}", got.error());
                if (auto other = switch_server(next)) {
                    ++switches;
                    parts_.use(*other);
                    writer_.expect(*other, rest);
                    writer_.after_reconnect();
                    got = fetch(body_request(*other, rest), writer_, control_);
                    continue;
                }
                switches = urls_.size();
            }
            if (failures == attempts && !(options_.keep_trying && attempts > 0)) return got;
            std::chrono::milliseconds wait = options_.retry_waits[std::min(failures, attempts - 1)];
            if (auto asked = writer_.retry_after())
                wait = std::min<std::chrono::milliseconds>(*asked, MAX_RETRY_AFTER);
            failures = std::min(failures + 1, attempts);
            // Every byte asked for arrived before the failure.
            if (rest.begin >= rest.end) return {};
            const unsigned shown_attempts = options_.keep_trying ? 0 : attempts;
            logging::install_log().info("{:#}; trying again in {} (try {}{}), from byte {}", got.error(),
                                        wait_text(wait), failures,
                                        shown_attempts ? fmt::format(" of {}", shown_attempts) : std::string(),
                                        rest.begin);
            meter_.waiting_to_reconnect(writer_.done(), next.size, failures, shown_attempts, wait);
            // A server that answered (busy, broken) said when to come back;
            // one that is gone is asked now and then whether it is back.
            TRY(wait_to_try_again(wait, got.error().kind() != ErrorKind::Transient));
            writer_.after_reconnect();
        }
        if (rest.begin >= rest.end) return {};
        writer_.expect(next, rest);
        if (!control_.paused()) got = fetch(body_request(next, rest), writer_, control_);
    }
    return got;
}

// The next server of the list that serves this archive, from where it
// begins: one that answers a probe with its size and its start header. One
// that serves another archive is never asked again in this download; one
// that does not answer may be later. None when no other server will do.
std::optional<RemoteArchive> Download::switch_server(const RemoteArchive& from) {
    for (std::size_t step = 1; step < urls_.size(); ++step) {
        const std::size_t index = (current_ + step) % urls_.size();
        if (refused_[index] || control_.cancelled()) continue;
        const std::string& url = urls_[index];
        ProbeSink probe(url);
        auto probed = fetch(probe_request(url, options_), probe, control_);
        if (!probed || !probe.complete()) {
            logging::install_log().info("the mirror {} does not serve the archive by ranges now{}", display_text(url),
                                        probed ? std::string() : fmt::format(": {:#}", probed.error()));
            continue;
        }
        const RemoteArchive& other = *probe.archive();
        const bool same = other.size == from.size &&
                          std::ranges::equal(probe.start(), std::span<const std::uint8_t>(start_header_));
        if (!same) {
            logging::install_log().warn("the mirror {} serves another archive ({} bytes, another start header); "
                                        "not used",
                                        display_text(url), other.size);
            refused_[index] = true;
            continue;
        }
        logging::install_log().info("carrying on from the mirror {} at byte {}", display_text(url),
                                    writer_.rest_of_range().begin);
        current_ = index;
        url_ = url;
        writer_.from(url_);
        return other;
    }
    return std::nullopt;
}

// The wait before the next try: ended by a cancel (the cancelled error),
// the player's "Retry now", or, during a long wait and with
// `ask_for_answer`, by the server answering again; while the job is paused,
// it also lasts until it is resumed.
Result<> Download::wait_to_try_again(std::chrono::milliseconds wait, bool ask_for_answer) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::uint64_t nudges = control_.retry_requests();
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return {};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const bool long_wait = ask_for_answer && left > ANSWER_CHECK_EVERY;
        if (TRY(control_.wait_to_retry(long_wait ? std::chrono::milliseconds(ANSWER_CHECK_EVERY) : left, nudges)))
            return {};
        if (long_wait && server_answers(url_, options_, control_)) {
            logging::install_log().info("the server answers again");
            return {};
        }
    }
}

}  // namespace

Result<> download_archive(std::string_view url, const fs::path& archive, const JobControl& control,
                          TransferMeter& meter, const DownloadOptions& options, DownloadReport* report) {
    Download download(url, archive, control, meter, options);
    auto result = download.run();
    if (report) {
        report->pieced = download.pieced();
        report->url = download.url();
    }
    if (result && options.observer && download.head()) options.observer->response(*download.head());
    return result;
}

std::vector<std::string> split_archive_urls(std::string_view list) {
    std::vector<std::string> urls;
    std::string current;
    for (char c : list) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';') {
            if (!current.empty()) urls.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) urls.push_back(std::move(current));
    return urls;
}

void forget_download_record(const fs::path& archive, const fs::path& owned_root) {
    if (auto removed = remove_resume_record(resume_record_path(archive), owned_root); !removed)
        logging::install_log().warn("{:#}", removed.error());
}

}  // namespace launcher
