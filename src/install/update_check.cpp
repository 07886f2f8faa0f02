#include "install/update_check.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "record/update_plan.h"

namespace launcher {

namespace {

// The answer to the probe: its head, and for a 206 its body, which must be
// the range asked for of the version it names. Anything else stops the
// transfer at its head.
class ProbeSink final : public TransferSink {
public:
    explicit ProbeSink(const std::string& url) : url_(url) {}

    Result<> begin(const ResponseHead& head) override {
        status_ = head.status;
        if (head.status == 304) return {};
        if (head.status != 206) return fail(fmt::format("HTTP status {} where 206 or 304 was asked for", head.status));
        archive_ = remote_archive_from(url_, head);
        if (!archive_) return fail("the part names no version or no size of the archive");
        if (archive_->size == 0) return fail("the archive is empty");
        asked_ = ByteRange{0, std::min(PROBE_BYTES, archive_->size) - 1};
        TRY(check_part(head, *archive_, asked_));
        validator_ = validator_of(head);
        start_.reserve(static_cast<std::size_t>(*asked_.last + 1));
        return {};
    }
    Result<> bytes(std::span<const char> data) override {
        if (status_ != 206) return fail("a body where none was expected");
        const std::uint64_t wanted = *asked_.last + 1;
        if (data.size() > wanted - start_.size()) return fail("the server sent more than the range asked for");
        start_.insert(start_.end(), data.begin(), data.end());
        return {};
    }
    Result<> tick() override { return {}; }
    Result<> end() override {
        if (status_ == 206 && start_.size() != *asked_.last + 1)
            return fail(fmt::format("got {} of {} bytes", start_.size(), *asked_.last + 1));
        return {};
    }

    long status_ = 0;
    std::optional<RemoteArchive> archive_;
    ArchiveValidator validator_;
    std::vector<std::uint8_t> start_;

private:
    const std::string& url_;
    ByteRange asked_;
};

UpdateProbe unknown(std::string why) {
    UpdateProbe probe;
    probe.why = std::move(why);
    return probe;
}

}  // namespace

std::optional<HttpsRequest> update_probe_request(const InstallRecord& record, const HttpsOptions& options) {
    const ArchiveValidator& validator = record.origin.validator;
    if (validator.kind == ValidatorKind::None || validator.value.empty() || record.origin.url.empty())
        return std::nullopt;
    // The record is outside input: a value that is not one header value of
    // printable text (a line break would start a header of its own) is sent
    // nowhere.
    if (!std::ranges::all_of(validator.value, [](char c) { return c >= 0x20 && c <= 0x7e; })) return std::nullopt;
    HttpsRequest request{record.origin.url, options};
    request.range = ByteRange{0, PROBE_BYTES - 1};
    if (validator.kind == ValidatorKind::StrongEtag)
        request.if_none_match = validator.value;
    else
        request.if_modified_since = validator.value;
    return request;
}

UpdateProbe probe_for_update(const InstallRecord& record, const HttpsOptions& options, const JobControl& control) {
    std::optional<HttpsRequest> request = update_probe_request(record, options);
    if (!request) return unknown("the install record names no version of the archive");
    ProbeSink sink(request->url);
    if (auto fetched = fetch(*request, sink, control); !fetched) return unknown(fmt::format("{:#}", fetched.error()));
    if (sink.status_ == 304) return UpdateProbe{ArchiveChange::Same, std::nullopt, {}, {}};
    // A server that ignored the condition still names the version it sent.
    if (sink.validator_ == record.origin.validator) return UpdateProbe{ArchiveChange::Same, std::nullopt, {}, {}};
    return UpdateProbe{ArchiveChange::Changed, std::move(sink.archive_), std::move(sink.start_), {}};
}

UpdateNotice check_for_update(const std::filesystem::path& install_dir, const HttpsOptions& options,
                              const JobControl& control) {
    auto& log = logging::install_log();
    Result<std::optional<InstallRecord>> record = read_install_record(install_dir);
    if (!record) {
        log.info("no update check: {:#}", record.error());
        return {};
    }
    if (!*record) {
        log.debug("no update check: no install record in {}", display_path(install_dir));
        return {};
    }
    UpdateProbe probe = probe_for_update(**record, options, control);
    switch (probe.change) {
        case ArchiveChange::Unknown:
            log.info("update check of {}: no answer ({})", display_text((*record)->origin.url), probe.why);
            return {};
        case ArchiveChange::Same:
            log.info("update check of {}: the archive is the installed one", display_text((*record)->origin.url));
            return UpdateNotice{ArchiveChange::Same, 0};
        case ArchiveChange::Changed: break;
    }
    // The new header, read by ranges from the first bytes on, says which
    // parts an update needs.
    RemoteSource remote(*probe.archive, probe.start, control, options);
    Result<std::uint64_t> size = update_download_size(**record, remote, control);
    if (!size) {
        log.info("update check of {}: a new archive whose header cannot be read: {:#}",
                 display_text(probe.archive->url), size.error());
        return {};
    }
    if (*size == 0) {
        // Another name for the same bytes (a server that now sends another
        // validator): nothing to update.
        log.info("update check of {}: a new version with nothing to fetch", display_text(probe.archive->url));
        return UpdateNotice{ArchiveChange::Same, 0};
    }
    log.info("update check of {}: a new archive of {} bytes, {} of them to fetch ({} bytes fetched to read its header)",
             display_text(probe.archive->url), probe.archive->size, *size, remote.fetched() + probe.start.size());
    return UpdateNotice{ArchiveChange::Changed, *size};
}

// --- The check on its own thread ---------------------------------------------------

struct UpdateCheck::Shared {
    std::mutex mutex;
    std::optional<UpdateNotice> result;
    bool ended = false;
    bool taken = false;
};

UpdateCheck& UpdateCheck::operator=(UpdateCheck&& other) noexcept {
    if (this != &other) {
        if (shared_) control_.cancel();
        shared_ = std::move(other.shared_);
        control_ = std::move(other.control_);
    }
    return *this;
}

UpdateCheck::~UpdateCheck() {
    if (shared_) control_.cancel();
}

std::optional<UpdateNotice> UpdateCheck::poll() {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->result || shared_->taken) return std::nullopt;
    shared_->taken = true;
    return shared_->result;
}

bool UpdateCheck::running() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mutex);
    return !shared_->ended;
}

void UpdateCheck::cancel() const { control_.cancel(); }

UpdateCheck start_update_check(std::filesystem::path install_dir, HttpsOptions options, std::function<void()> repaint) {
    UpdateCheck check;
    check.shared_ = std::make_shared<UpdateCheck::Shared>();
    auto end_with = [](UpdateCheck::Shared& shared, std::optional<UpdateNotice> result) {
        std::lock_guard lock(shared.mutex);
        shared.result = result;
        shared.ended = true;
    };
    auto thread = platform::start_thread([shared = check.shared_, control = check.control_,
                                          install_dir = std::move(install_dir), options = std::move(options),
                                          repaint = std::move(repaint), end_with] {
        UpdateNotice notice = check_for_update(install_dir, options, control);
        // A cancelled check says nothing: its Unknown is no answer.
        end_with(*shared, control.cancelled() ? std::nullopt : std::optional(notice));
        if (repaint && !control.cancelled()) repaint();
    });
    if (!thread) {
        logging::install_log().warn("cannot start the update check: {:#}", thread.error());
        end_with(*check.shared_, UpdateNotice{});
        return check;
    }
    thread->detach();
    return check;
}

}  // namespace launcher
