#include "install/update_check.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/platform.h"
#include "record/update_plan.h"

namespace launcher {

namespace {

UpdateProbe unknown(std::string why) {
    // change keeps its default, Unknown.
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
    HttpsRequest request = probe_request(record.origin.url, options);
    if (validator.kind == ValidatorKind::StrongEtag)
        request.if_none_match = validator.value;
    else
        request.if_modified_since = validator.value;
    return request;
}

UpdateProbe probe_for_update(const InstallRecord& record, const HttpsOptions& options, const JobControl& control) {
    std::optional<HttpsRequest> request = update_probe_request(record, options);
    if (!request) return unknown("the install record names no version of the archive");
    // A 206 must be the range asked for of the version it names; anything
    // else stops the transfer at its head.
    ProbeSink sink(request->url);
    auto fetched = fetch(*request, sink, control);
    if (!sink.head()) return unknown(fmt::format("{:#}", fetched.error()));
    const long status = sink.head()->status;
    if (status == 304) return UpdateProbe{ArchiveChange::Same, std::nullopt, {}, {}};
    switch (sink.answer()) {
        case ProbeAnswer::NotARange:
            return unknown(fmt::format("HTTP status {} where 206 or 304 was asked for", status));
        case ProbeAnswer::NoVersion: return unknown("the part names no version or no size of the archive");
        case ProbeAnswer::OtherRange: return unknown(fmt::format("{:#}", *sink.misfit()));
        case ProbeAnswer::Range: break;
    }
    if (!fetched) return unknown(fmt::format("{:#}", fetched.error()));
    if (!sink.complete()) {
        return unknown(fmt::format("got {} of {} bytes", sink.start().size(), std::min(PROBE_SIZE, sink.archive()->size)));
    }
    // A server that ignored the condition still names the version it sent.
    if (sink.validator() == record.origin.validator) return UpdateProbe{ArchiveChange::Same, std::nullopt, {}, {}};
    return UpdateProbe{ArchiveChange::Changed, sink.archive(), sink.take_start(), {}};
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
    Result<UpdateEstimate> estimate = estimate_update(**record, remote, control);
    if (!estimate) {
        log.info("update check of {}: a new archive whose header cannot be read: {:#}",
                 display_text(probe.archive->url), estimate.error());
        return {};
    }
    const std::uint64_t size = estimate->download;
    if (!estimate->changes_files) {
        // Another name for the same bytes (a server that now sends another
        // validator): nothing to update. A new archive that only dropped a
        // file fetches nothing and is still an update: the repair removes it.
        log.info("update check of {}: a new version with nothing to fetch", display_text(probe.archive->url));
        return UpdateNotice{ArchiveChange::Same, 0};
    }
    log.info("update check of {}: a new archive of {} bytes, {} of them to fetch ({} bytes fetched to read its header)",
             display_text(probe.archive->url), probe.archive->size, size, remote.fetched() + probe.start.size());
    return UpdateNotice{ArchiveChange::Changed, size};
}

// --- The check on its own thread ---------------------------------------------------

struct UpdateCheck::Shared {
    Mutex mutex;
    std::optional<UpdateNotice> result GUARDED_BY(mutex);
    bool ended GUARDED_BY(mutex) = false;
    bool taken GUARDED_BY(mutex) = false;
};

UpdateCheck& UpdateCheck::operator=(UpdateCheck&& other) noexcept {
    if (this != &other) {
        // Cancels the check being replaced, whose result nobody could collect any more. This has
        // to happen before control_ is overwritten, or the incoming check would be cancelled
        // instead.
        if (shared_) control_.cancel();
        shared_ = std::move(other.shared_);
        control_ = std::move(other.control_);
    }
    return *this;
}

UpdateCheck::~UpdateCheck() {
    // Does not wait for the thread, which holds its own share of the result's state. A moved-from
    // handle has no shared_ and so cancels nothing.
    if (shared_) control_.cancel();
}

std::optional<UpdateNotice> UpdateCheck::poll() {
    if (!shared_) return std::nullopt;
    MutexLock lock(shared_->mutex);
    if (!shared_->result || shared_->taken) return std::nullopt;
    shared_->taken = true;
    return shared_->result;
}

bool UpdateCheck::running() const {
    if (!shared_) return false;
    MutexLock lock(shared_->mutex);
    return !shared_->ended;
}

// Only asks: running() stays true until the thread notices, and a result already handed over can
// still be polled.
void UpdateCheck::cancel() const { control_.cancel(); }

UpdateCheck start_update_check(std::filesystem::path install_dir, HttpsOptions options, std::function<void()> repaint) {
    UpdateCheck check;
    check.shared_ = std::make_shared<UpdateCheck::Shared>();
    auto end_with = [](UpdateCheck::Shared& shared, std::optional<UpdateNotice> result) {
        MutexLock lock(shared.mutex);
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
