/*
 * Asks for the archive's first bytes and sorts the answer by its head: begin() sets the answer
 * that bytes() then goes by, either handing data to the other sink or gathering it for complete()
 * to measure.
 */
#include "net/archive_probe.h"

#include <algorithm>

#include <fmt/format.h>

namespace launcher {

HttpsRequest probe_request(const std::string& url, const HttpsOptions& options) {
    HttpsRequest request{url, options};
    request.range = ByteRange{0, PROBE_SIZE - 1};
    return request;
}

Result<> ProbeSink::begin(const ResponseHead& head) {
    head_ = head;
    if (head.status != 206) {
        answer_ = ProbeAnswer::NotARange;
        if (whole_) return whole_->begin(head);
        return fail(fmt::format("HTTP status {} where a range was asked for", head.status));
    }
    archive_ = remote_archive_from(url_, head);
    if (!archive_) {
        answer_ = ProbeAnswer::NoVersion;
        // No error: the transfer runs on, and the caller learns of the mismatch from answer().
        return {};
    }
    // The last byte is inclusive, so a 10-byte archive must answer with 0-9.
    const ByteRange asked{0, std::min(PROBE_SIZE, archive_->size) - 1};
    if (auto fits = check_part(head, *archive_, asked); !fits) {
        answer_ = ProbeAnswer::OtherRange;
        misfit_ = std::move(fits).error();
        // Keeps archive() empty for every answer but Range.
        archive_.reset();
        return {};
    }
    answer_ = ProbeAnswer::Range;
    return {};
}

Result<> ProbeSink::bytes(std::span<const char> data) {
    if (passing_on()) return whole_->bytes(data);
    // Whatever a 206 says of itself, no more than the range asked for.
    return body_.take(data);
}

void ProbeSink::refused(const ResponseHead& head) {
    // head_ stays unset here, so answer() still holds its initial NotARange.
    refused_status_ = head.status;
    if (whole_) whole_->refused(head);
}

bool ProbeSink::complete() const {
    return answer_ == ProbeAnswer::Range && archive_ && start_.size() == std::min(PROBE_SIZE, archive_->size);
}

}  // namespace launcher
