// One HTTPS GET whose body is pushed into a sink. The transfer knows HTTP
// only: the address and the redirects it may follow, the trusted roots, the
// proxy, the time limits, and the status and head of the response. What
// becomes of the body (a file, a room check, progress, a decoder) is the
// sink's.
//
// fetch() runs on the calling thread and blocks it for the whole transfer;
// the sink is called on that thread only. Every call builds its own HTTPS
// client; what calls share is the process's cache of open connections and
// TLS sessions, so that requests to one server that follow each other go
// over one connection. A caller may fetch again with the same sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/build_config.h"
#include "base/error.h"
#include "job/job_control.h"
#include "job/rate_limit.h"

namespace launcher {

// How the HTTPS client is set up. The defaults are what the launcher uses;
// tests and launcher-cli replace the roots (a test CA) or shorten the limits.
struct HttpsOptions {
    // PEM text of the root certificates that are trusted; nothing else is.
    std::string ca_pem = std::string(embedded_ca_bundle());
    std::string user_agent = std::string(USER_AGENT);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // From the start of the request until the final response head arrived.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
    // Longest wait for the next body data.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
    // A body arriving slower than low_speed_limit bytes a second on average
    // over low_speed_time is a dropped connection: a link that trickles would
    // otherwise never end, each byte restarting the read limit.
    std::uint64_t low_speed_limit = 1024;
    std::chrono::milliseconds low_speed_time = std::chrono::seconds(60);
    long max_redirects = 10;
    // The speed limit every transfer made with these options shares (copies
    // of the options share it too): their bodies together arrive no faster
    // than it allows, and a change to it holds at once. None: as fast as the
    // line goes.
    std::shared_ptr<RateLimit> rate_limit{};
};

// Bytes `first` to `last` (inclusive) of a resource; to its end when `last`
// is none.
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

struct HttpsRequest {
    // https only; every redirect must stay on https too.
    std::string url;
    HttpsOptions options{};
    // Asks for only these bytes (a Range header). The server may still send
    // the whole resource with a 200; the sink sees which in the head.
    std::optional<ByteRange> range{};
    // With a range: the validator (an ETag or a Last-Modified date) the
    // resource must still have for the range to be sent (If-Range); any other
    // version comes whole, with a 200.
    std::optional<std::string> if_range{};
    // The version the caller already has: the body comes only if the resource
    // is another one now (If-None-Match for an ETag, If-Modified-Since for a
    // Last-Modified date); the same one answers 304 without a body.
    std::optional<std::string> if_none_match{};
    std::optional<std::string> if_modified_since{};
    // What a pause of the job does once the body has begun: with this set,
    // the transfer hands the sink what has arrived, closes the connection and
    // fails as a drop (ConnectionLost, "paused"), and the caller, seeing its
    // control paused, asks for the rest once resumed; without it (and always before the head), the
    // transfer holds still on its open connection until resumed.
    bool close_on_pause = false;
};

// The head of the final response (after redirects and interim responses),
// as libcurl parsed it. Header values are as sent, nullopt when absent (the
// first one when a header came more than once).
struct ResponseHead {
    // Never 4xx or 5xx: those fail the transfer before the sink hears of it.
    long status = 0;
    // The body's stated length. None when the server states none, or when it
    // uses a transfer coding (chunks): a Content-Length then says nothing.
    std::optional<std::uint64_t> content_length;
    // Where the body comes from, after the redirects.
    std::string effective_url;
    // For requests that continue or check a body: the part of the resource
    // this body is, its validators, and whether the server serves ranges.
    std::optional<std::string> content_range;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> accept_ranges;
    // How long a 429 or 503 asks the client to wait before it tries again
    // (Retry-After, in seconds or as a date); none when it does not say.
    std::optional<std::chrono::seconds> retry_after;
};

// A header value without the blanks (spaces, tabs) around it, which HTTP
// allows there.
std::string_view trim_blanks(std::string_view text);

// Where a transfer's body goes. An error from any member stops the transfer
// at once and is what fetch() returns, unchanged.
class TransferSink {
public:
    virtual ~TransferSink() = default;

    // The final response's head arrived; nothing of its body has. Redirects
    // and interim responses, and their bodies, never reach the sink.
    virtual Result<> begin(const ResponseHead& head) = 0;
    // The final response is a 4xx or 5xx: fetch() fails with the bad-status
    // error right after, and no other member is called. For what the head
    // says beyond the status (how long to wait before trying again).
    virtual void refused(const ResponseHead& head) { (void)head; }
    // The next bytes of the body, in the sizes the network delivers them.
    virtual Result<> bytes(std::span<const char> data) = 0;
    // About once a second while the body is under way, also while nothing
    // arrives: for the sink's work that is due by time rather than by data.
    virtual Result<> tick() = 0;
    // The body ended: libcurl read it to its end, or the server closed the
    // connection cleanly before the stated length. The sink tells a short
    // body from a whole one by comparing what it got with the head's length.
    virtual Result<> end() = 0;
};

// GETs `request.url` and pushes the final response's body into `sink`.
// Fails, without calling the sink (but refused()), with "bad status from
// {url}: HTTP status {code} {reason}" for a 4xx or 5xx status and "requesting
// {url}: ..." while no final head has arrived (no connection, a refused
// certificate or redirect, the head limit); once the body has begun, a drop
// or a limit is "connection dropped mid-download: ...". The error's kind says
// why for the causes a player can act on: Unreachable (no connection, no head
// in time), Insecure (a refused certificate), NotFound (404, 410) and
// ConnectionLost (the body broke off); Transient for 408, 429, 5xx and other
// network failures. Those that may pass if the same request is made again
// later are is_transient() (Unreachable, ConnectionLost, Transient); a
// refused certificate or redirect, other statuses and the sink's own errors
// are not. Stops with the cancelled error soon after `control` is cancelled,
// even while waiting for data, and holds still while it is paused (see
// close_on_pause). The proxy comes from HTTPS_PROXY, https_proxy,
// ALL_PROXY or all_proxy and NO_PROXY or no_proxy (the first that is set),
// read at each call.
Result<> fetch(const HttpsRequest& request, TransferSink& sink, const JobControl& control);

// Whether the server of `url` takes a connection now (TCP and TLS through
// the proxy, as a request would, and no request): for a download that waits
// to try again, to try as soon as the server is back. False on any failure,
// also a cancel.
bool server_answers(std::string_view url, const HttpsOptions& options, const JobControl& control);

}  // namespace launcher
