// The first request of every job that reads the archive by ranges (the
// download, the update check, a repair or update): a range of its first
// PROBE_SIZE bytes. The answer tells whether the server serves ranges of one
// version of the archive (a 206 whose Content-Range gives the archive's
// total, with a validator) and brings the 7z start header, from which the
// header is then read by ranges (RemoteSource). Each job reads the findings
// in its own words; the rule of what the answer means is this one.
//
// The sink is called on its transfer's thread (https_transfer.h); its
// findings are read once fetch() has returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/archive_validator.h"
#include "net/https_transfer.h"
#include "net/ranged_part.h"
#include "net/remote_archive.h"
#include "sevenz/format.h"

namespace launcher {

// The probe's range: the archive's start header, which is all any job needs
// of its first bytes. The update check only compares validators, and a
// repair reads the rest of the header by ranges anyway.
inline constexpr std::uint64_t PROBE_SIZE = sevenz::SIGNATURE_HEADER_SIZE;

// The GET of bytes 0 to PROBE_SIZE - 1 of `url`.
HttpsRequest probe_request(const std::string& url, const HttpsOptions& options);

// What the final head of the answer is.
enum class ProbeAnswer {
    Range,       // a 206 of the range asked for, of one version of the archive
    NotARange,   // any other status (the whole archive, a 304): no start of it
    NoVersion,   // a 206 that names no validator (or no total)
    OtherRange,  // a 206 of other bytes than asked for
};

// The probe's sink. An answer that is not a 206 goes on to `whole` when
// given (a server that ignores the range sends the whole archive, which the
// download keeps); without it, such an answer stops the transfer at its head
// with an error its caller does not show (answer() says what came).
class ProbeSink final : public TransferSink {
public:
    explicit ProbeSink(std::string url, TransferSink* whole = nullptr) : url_(std::move(url)), whole_(whole) {}
    ProbeSink(const ProbeSink&) = delete;
    ProbeSink& operator=(const ProbeSink&) = delete;

    Result<> begin(const ResponseHead& head) override;
    Result<> bytes(std::span<const char> data) override;
    Result<> tick() override { return passing_on() ? whole_->tick() : Result<>{}; }
    Result<> end() override { return passing_on() ? whole_->end() : Result<>{}; }
    void refused(const ResponseHead& head) override;

    // The final head, once one came; none for a 4xx or 5xx (refused_status()).
    const std::optional<ResponseHead>& head() const { return head_; }
    // The answer was not a range and went on to `whole`, which had all of it.
    bool passed_on() const { return head_ && passing_on(); }
    // The status of a 4xx or 5xx answer; 0 for none.
    long refused_status() const { return refused_status_; }
    // What the head is; meaningful once head() is set.
    ProbeAnswer answer() const { return answer_; }
    // OtherRange: check_part's words for what came instead.
    const std::optional<Error>& misfit() const { return misfit_; }
    // Range: the archive the head names.
    const std::optional<RemoteArchive>& archive() const { return archive_; }
    // The head's validator, by the one rule (archive_validator.h).
    ArchiveValidator validator() const { return head_ ? validator_of(*head_) : ArchiveValidator{}; }
    // The answer is a Range and every one of the archive's first bytes asked
    // for came (all of an archive shorter than PROBE_SIZE).
    bool complete() const;
    // The first bytes that came; the archive's first bytes when answer() is
    // Range and complete().
    std::span<const std::uint8_t> start() const { return start_; }
    std::vector<std::uint8_t> take_start() { return std::move(start_); }

private:
    bool passing_on() const { return whole_ != nullptr && answer_ == ProbeAnswer::NotARange; }

    const std::string url_;
    TransferSink* const whole_;
    std::optional<ResponseHead> head_;
    long refused_status_ = 0;
    ProbeAnswer answer_ = ProbeAnswer::NotARange;
    std::optional<Error> misfit_;
    std::optional<RemoteArchive> archive_;
    std::vector<std::uint8_t> start_;
    PartBody body_{ByteRange{0, PROBE_SIZE - 1}, start_};
};

}  // namespace launcher
