// The HTTPS transfer on libcurl's easy interface.
//
// libcurl pushes the response to callbacks. The header callback sees every
// response of the exchange: interim ones, redirects and the final one. At
// the end of each head it reads what libcurl parsed (the status, the length,
// the address, header values through curl_easy_header) and decides: wait for
// the real response, let libcurl follow a redirect, refuse one, fail on the
// status, or hand the head to the sink. Only the final response's body
// reaches the sink.
//
// The progress callback, which libcurl calls about once a second even while
// nothing arrives, carries the cancel check, the time limits of our own
// (until the response head, per read, and the low-speed limit) and the
// sink's tick.
#include "net/https_transfer.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

#include "base/bytes.h"
#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

// The words of a drop once the body has begun.
constexpr std::string_view DROPPED = "connection dropped mid-download";
// The words of a connection closed for a pause.
constexpr std::string_view PAUSED = "paused";

// A header line's value: its blanks, and the line break libcurl hands over.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return trim_blanks(text);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A Location that names a scheme other than https. Relative references
// (also "//host/path") keep the scheme of the request, which is https.
//
// libcurl has no word on a Location before it follows it; after, it would
// refuse a scheme other than https itself (CURLOPT_REDIR_PROTOCOLS_STR), but
// in words about its own build. The check here, on the scheme syntax of URIs,
// refuses every other scheme before libcurl moves, in the launcher's words.
std::optional<std::string> non_https_scheme(std::string_view location) {
    std::size_t colon = location.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = location.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    if (equals_ignoring_case(scheme, "https")) return std::nullopt;
    return std::string(scheme);
}

std::string first_environment_value(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// "HTTP/1.1 404 Not Found" gives "Not Found"; HTTP/2 has no reason phrase.
// libcurl parses the status code (CURLINFO_RESPONSE_CODE) but keeps no
// reason phrase, which the bad-status error shows; hence the status line
// itself is kept from the header callback.
std::string_view reason_phrase(std::string_view status_line) {
    std::size_t space = status_line.find(' ');
    if (space == std::string_view::npos) return {};
    std::string_view rest = status_line.substr(space + 1);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits != 3) return {};
    return trim(rest.substr(digits));
}

// "30 s" for whole seconds, else "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

// What a failure of libcurl before the response head means for the player:
// the server gave no answer, or its certificate was refused. Everything else
// is told by the chain alone.
ErrorKind kind_before_head(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return ErrorKind::Unreachable;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return ErrorKind::Insecure;
        default:
            return ErrorKind::Other;
    }
}

// A proxy as the player reads it: without the login its URL may carry
// ("http://user:secret@proxy:3128" is shown as "http://proxy:3128").
std::string proxy_for_display(std::string_view proxy) {
    const std::size_t scheme = proxy.find("://");
    const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t path = proxy.find('/', host);
    const std::size_t login = proxy.rfind('@', path == std::string_view::npos ? proxy.size() : path);
    if (login == std::string_view::npos || login < host) return std::string(proxy);
    return std::string(proxy.substr(0, host)) + std::string(proxy.substr(login + 1));
}

// Why a proxy answered CONNECT with `code` instead of opening the tunnel.
std::string proxy_refusal(long code) {
    switch (code) {
        case 407:
            return "it asks for a login (407 Proxy Authentication Required)";
        case 403:
            return "it does not let the launcher through (403 Forbidden)";
        default:
            return fmt::format("it answered {}", code);
    }
}

bool global_init() {
    // Thread-safe in this libcurl; done once so that no transfer pays for it.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Failures of the network itself, which the same request may not meet again:
// no connection, a name not found, a time limit, a connection lost or closed
// early. Not a refused certificate, a redirect error or a protocol error.
bool network_failure(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_CONNECT_ERROR:
            return true;
        default:
            return false;
    }
}

// Retry-After is a count of seconds or an HTTP date.
std::optional<std::chrono::seconds> retry_after_seconds(std::string_view value) {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // More than a day says "not soon"; that is all a client needs to know.
        if (value.size() > 6) return std::chrono::seconds(86400);
        return std::chrono::seconds(std::stol(std::string(value)));
    }
    time_t when = curl_getdate(std::string(value).c_str(), nullptr);
    if (when < 0) return std::nullopt;
    time_t now = time(nullptr);
    return std::chrono::seconds(when > now ? static_cast<long>(std::min<time_t>(when - now, 86400)) : 0);
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Connections and TLS sessions kept between transfers, for the whole process:
// the requests of a repair or an update go to one server one after another,
// and a new connection for each would cost the round trips of its TCP and
// TLS set-up every time. libcurl takes a kept connection only for a request
// with the same host, proxy and TLS settings (the roots included), and one
// runs on one transfer at a time. Never freed: transfers may run on threads
// until the process ends.
class SharedConnections {
public:
    static CURLSH* get() {
        static SharedConnections* shared = new SharedConnections();
        return shared->share_;
    }

private:
    SharedConnections() : share_(curl_share_init()) {
        if (!share_) return;
        const bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedConnections::lock) == CURLSHE_OK &&
                        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedConnections::unlock) == CURLSHE_OK &&
                        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
        if (!ok) {
            curl_share_cleanup(share_);
            share_ = nullptr;
        }
    }
    // libcurl's own locking calls, one lock for each kind of data it shares;
    // a plain mutex, as the calls come in pairs from C.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedConnections*>(self)->locks_[static_cast<std::size_t>(data) % LOCKS].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedConnections*>(self)->locks_[static_cast<std::size_t>(data) % LOCKS].unlock();
    }

    static constexpr std::size_t LOCKS = CURL_LOCK_DATA_LAST;
    CURLSH* share_;
    std::mutex locks_[LOCKS];
};

class Transfer {
public:
    Transfer(const HttpsRequest& request, TransferSink& sink, const JobControl& control)
        : request_(request), options_(request.options), sink_(sink), control_(control) {}

    Result<> run();
    // The connection alone: TCP and TLS, no request.
    bool connect_only();

private:
    enum class Stage { Head, Body };

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    bool set_up_client();
    bool set_up_request();
    bool add_header(std::string_view name, const std::optional<std::string>& value);
    template <typename Value>
    bool set(CURLoption option, Value value) {
        return curl_easy_setopt(curl_, option, value) == CURLE_OK;
    }
    Result<> outcome(CURLcode code);

    bool header_line(std::string_view line);
    bool end_of_head();
    bool accept_final_head(long code);
    ResponseHead final_head(long code) const;
    bool body_data(std::span<const char> data);
    bool check_limits();
    bool check_low_speed(Clock::time_point now);
    void held_by_sink(Clock::time_point since);
    bool hold_while_paused();

    // A header of the response whose head is being read; the first one when
    // it came more than once.
    std::optional<std::string> header(const char* name) const;
    // The last Location of that response with a scheme other than https.
    std::optional<std::string> refused_location() const;

    bool abort_with(Error error) {
        abort_ = std::move(error);
        return false;
    }
    // Whether to go on after a sink call.
    bool go_on(Result<> result) { return result ? true : abort_with(std::move(result).error()); }

    const HttpsRequest& request_;
    const HttpsOptions& options_;
    TransferSink& sink_;
    const JobControl& control_;
    CURL* curl_ = nullptr;
    // What libcurl reads from during the transfer.
    char error_text_[CURL_ERROR_SIZE] = {};
    std::string proxy_, no_proxy_, range_;
    HeaderList extra_headers_;

    Stage stage_ = Stage::Head;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_data_;

    // The status line of the response whose head is being read (a redirect,
    // an interim or the final one).
    std::string status_line_;
    // The final response's stated length.
    std::optional<std::uint64_t> content_length_;
    // Body bytes handed to the sink.
    std::uint64_t received_ = 0;
    // The low-speed window: when it began and the bytes received by then.
    Clock::time_point window_start_;
    std::uint64_t window_received_ = 0;

    // Why a callback stopped the transfer.
    std::optional<Error> abort_;
};

// Once a callback has stopped the transfer, libcurl may still call the
// progress callback while it winds down: the first reason stands, and the
// sink hears nothing more.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    size_t bytes = size * count;
    return !transfer->abort_ && transfer->header_line(std::string_view(data, bytes)) ? bytes : 0;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    size_t bytes = size * count;
    return !transfer->abort_ && transfer->body_data(std::span<const char>(data, bytes)) ? bytes : 0;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(self);
    return !transfer->abort_ && transfer->check_limits() ? 0 : 1;
}

std::optional<std::string> Transfer::header(const char* name) const {
    curl_header* found = nullptr;
    if (curl_easy_header(curl_, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return std::nullopt;
    return std::string(found->value);
}

std::optional<std::string> Transfer::refused_location() const {
    std::optional<std::string> refused;
    curl_header* found = nullptr;
    for (std::size_t i = 0; curl_easy_header(curl_, "Location", i, CURLH_HEADER, -1, &found) == CURLHE_OK; ++i) {
        if (non_https_scheme(found->value)) refused = std::string(found->value);
    }
    return refused;
}

bool Transfer::header_line(std::string_view line) {
    if (stage_ == Stage::Body) return true;  // trailers
    if (line.starts_with("HTTP/")) {
        status_line_ = std::string(trim(line));
        return true;
    }
    // A header line: libcurl keeps it for curl_easy_header.
    if (!trim(line).empty()) return true;
    return end_of_head();
}

// The blank line: one response head is complete.
bool Transfer::end_of_head() {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;  // an interim response; the real one follows
    if (code >= 300 && code < 400 && code != 304 && header("Location")) {
        // libcurl follows this one. A redirect to plain http would let anyone
        // on the path replace the client that the launcher then runs.
        if (auto location = refused_location()) {
            return abort_with(
                Error(fmt::format("refusing a redirect to a non-https address: {}", display_text(*location)))
                    .context(fmt::format("requesting {}", display_text(request_.url))));
        }
        return true;
    }
    return accept_final_head(code);
}

ResponseHead Transfer::final_head(long code) const {
    ResponseHead head;
    head.status = code;
    // libcurl states no length (-1) when the head has none, and for a
    // chunked body. A body in any transfer coding has no stated length,
    // whatever Content-Length says; libcurl would still trust the length for
    // a coding other than chunked, hence the look at the header.
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        !header("Transfer-Encoding")) {
        head.content_length = static_cast<std::uint64_t>(length);
    }
    char* address = nullptr;
    if (curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &address) == CURLE_OK && address != nullptr)
        head.effective_url = address;
    head.content_range = header("Content-Range");
    head.etag = header("ETag");
    head.last_modified = header("Last-Modified");
    head.accept_ranges = header("Accept-Ranges");
    if (auto wait = header("Retry-After")) head.retry_after = retry_after_seconds(*wait);
    return head;
}

bool Transfer::accept_final_head(long code) {
    if (code >= 400 && code <= 599) {
        sink_.refused(final_head(code));
        std::string_view reason = reason_phrase(status_line_);
        std::string text = reason.empty() ? fmt::format("HTTP status {}", code)
                                          : fmt::format("HTTP status {} {}", code, display_text(reason));
        // A server that is busy or briefly broken may well answer the same
        // request later; one that refuses it will refuse it again.
        bool may_pass = code == 408 || code == 429 || code >= 500;
        const ErrorKind kind = code == 404 || code == 410 ? ErrorKind::NotFound
                               : may_pass                 ? ErrorKind::Transient
                                                          : ErrorKind::Other;
        return abort_with(Error(std::move(text), kind).context(fmt::format("bad status from {}", display_text(request_.url))));
    }
    ResponseHead head = final_head(code);
    content_length_ = head.content_length;
    if (!go_on(sink_.begin(head))) return false;
    stage_ = Stage::Body;
    last_data_ = Clock::now();
    window_start_ = last_data_;
    return true;
}

bool Transfer::body_data(std::span<const char> data) {
    // Bodies of redirects and interim responses are not the one asked for.
    if (stage_ != Stage::Body) return true;
    if (control_.cancelled()) return abort_with(JobControl::cancelled_error());
    last_data_ = Clock::now();
    received_ += data.size();
    const Clock::time_point handing = last_data_;
    if (!go_on(sink_.bytes(data))) return false;
    held_by_sink(handing);
    // The limit waits after the bytes it counts, so that the socket is read
    // no faster than it allows: the server's sends wait for the window.
    if (options_.rate_limit) {
        if (auto waited = options_.rate_limit->take(data.size(), control_); !waited) return abort_with(waited.error());
        last_data_ = Clock::now();
    }
    return hold_while_paused();
}

// A pause closes the connection of a body that may be continued, once what
// arrived is with the sink; otherwise the transfer waits on its connection,
// and its time limits start again once it goes on.
bool Transfer::hold_while_paused() {
    if (!control_.paused()) return true;
    if (request_.close_on_pause && stage_ == Stage::Body)
        return abort_with(Error(std::string(PAUSED), ErrorKind::ConnectionLost));
    if (auto resumed = control_.wait_while_paused(); !resumed) return abort_with(resumed.error());
    const auto now = Clock::now();
    started_ = last_data_ = window_start_ = now;
    window_received_ = received_;
    return true;
}

bool Transfer::check_limits() {
    if (control_.cancelled()) return abort_with(JobControl::cancelled_error());
    if (!hold_while_paused()) return false;
    auto now = Clock::now();
    if (stage_ == Stage::Head && now - started_ > options_.head_timeout) {
        return abort_with(Error("no response within " + duration_text(options_.head_timeout), ErrorKind::Unreachable)
                              .context(fmt::format("requesting {}", display_text(request_.url))));
    }
    if (stage_ == Stage::Body && now - last_data_ > options_.read_timeout) {
        return abort_with(Error("no data received for " + duration_text(options_.read_timeout), ErrorKind::ConnectionLost)
                              .context(std::string(DROPPED)));
    }
    if (stage_ == Stage::Body) {
        if (!check_low_speed(now)) return false;
        if (!go_on(sink_.tick())) return false;
        held_by_sink(now);
        return true;
    }
    return true;
}

// The sink may hold the transfer for a while (the unpack behind the download
// asks it to wait while it catches up): that time is the sink's, not the
// network's, and counts neither as a wait for data nor in the low-speed window.
void Transfer::held_by_sink(Clock::time_point since) {
    const auto held = Clock::now() - since;
    last_data_ += held;
    window_start_ += held;
}

// Each low_speed_time window of the body must bring low_speed_limit bytes a
// second on average; a window that does not ends the transfer.
bool Transfer::check_low_speed(Clock::time_point now) {
    auto elapsed = now - window_start_;
    // A speed limit of the player's own below the low-speed limit is no drop.
    std::uint64_t low_speed_limit = options_.low_speed_limit;
    if (options_.rate_limit) {
        if (const std::uint64_t limit = options_.rate_limit->bytes_per_second(); limit > 0)
            low_speed_limit = std::min(low_speed_limit, limit / 2);
    }
    if (low_speed_limit == 0 || elapsed < options_.low_speed_time) return true;
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if ((received_ - window_received_) * 1000 < low_speed_limit * static_cast<std::uint64_t>(millis)) {
        return abort_with(Error(fmt::format("the transfer was too slow: under {}/s for {}",
                                            format_bytes(options_.low_speed_limit),
                                            duration_text(options_.low_speed_time)),
                                ErrorKind::ConnectionLost)
                              .context(std::string(DROPPED)));
    }
    window_start_ = now;
    window_received_ = received_;
    return true;
}

Result<> Transfer::run() {
    if (!global_init()) return fail("cannot initialise the HTTPS client");
    Easy easy(curl_easy_init());
    if (!easy) return fail("cannot initialise the HTTPS client");
    curl_ = easy.get();
    if (!set_up_client() || !set_up_request()) return fail("cannot set up the HTTPS client");
    // Without the shared cache a transfer still works, on a connection of its own.
    if (CURLSH* shared = SharedConnections::get()) (void)set(CURLOPT_SHARE, shared);
    started_ = Clock::now();
    return outcome(curl_easy_perform(curl_));
}

bool Transfer::connect_only() {
    if (!global_init()) return false;
    Easy easy(curl_easy_init());
    if (!easy) return false;
    curl_ = easy.get();
    if (!set_up_client() || !set(CURLOPT_URL, request_.url.c_str()) || !set(CURLOPT_CONNECT_ONLY, 1L)) return false;
    started_ = Clock::now();
    return curl_easy_perform(curl_) == CURLE_OK && !abort_;
}

// How every request is made: https only (redirects too), the time limits,
// the trusted roots alone, the proxy, and the callbacks.
bool Transfer::set_up_client() {
    // Only the proxy variables that the launcher documents are read; an
    // empty setting keeps libcurl from consulting the environment itself.
    proxy_ = first_environment_value({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    no_proxy_ = first_environment_value({"NO_PROXY", "no_proxy"});
    // Without one in the environment, the proxy the user set for the system
    // (Windows' Internet Options), with its list of hosts reached directly
    // unless the environment gives one.
    if (proxy_.empty()) {
        if (auto system = platform::user_https_proxy()) {
            proxy_ = std::move(system->url);
            if (no_proxy_.empty()) no_proxy_ = std::move(system->bypass);
        }
    }
    // libcurl copies the roots.
    curl_blob roots{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(), CURL_BLOB_COPY};
    return set(CURLOPT_ERRORBUFFER, error_text_) && set(CURLOPT_NOSIGNAL, 1L) &&
           set(CURLOPT_USERAGENT, options_.user_agent.c_str()) && set(CURLOPT_PROTOCOLS_STR, "https") &&
           set(CURLOPT_REDIR_PROTOCOLS_STR, "https") && set(CURLOPT_FOLLOWLOCATION, 1L) &&
           set(CURLOPT_MAXREDIRS, options_.max_redirects) &&
           set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) &&
           // The built-in roots and nothing else: no bundle file, no
           // certificate folder, no system store.
           set(CURLOPT_CAINFO, static_cast<char*>(nullptr)) && set(CURLOPT_CAPATH, static_cast<char*>(nullptr)) &&
           set(CURLOPT_CAINFO_BLOB, &roots) && set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)) &&
           set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)) && set(CURLOPT_PROXY_CAINFO_BLOB, &roots) &&
           set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
           set(CURLOPT_PROXY, proxy_.c_str()) && set(CURLOPT_NOPROXY, no_proxy_.c_str()) &&
           // A proxy's answer to CONNECT is not the server's response head.
           set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
           // Larger reads from the socket than the default 16 KiB.
           set(CURLOPT_BUFFERSIZE, 512L * 1024) && set(CURLOPT_HEADERFUNCTION, &Transfer::on_header) &&
           set(CURLOPT_HEADERDATA, this) && set(CURLOPT_WRITEFUNCTION, &Transfer::on_body) &&
           set(CURLOPT_WRITEDATA, this) && set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress) &&
           set(CURLOPT_XFERINFODATA, this) && set(CURLOPT_NOPROGRESS, 0L);
}

// The address, a range and the version it must come from, and the version
// the caller already has.
bool Transfer::set_up_request() {
    bool ok = set(CURLOPT_URL, request_.url.c_str());
    if (request_.range) {
        range_ = request_.range->last ? fmt::format("{}-{}", request_.range->first, *request_.range->last)
                                      : fmt::format("{}-", request_.range->first);
        ok = ok && set(CURLOPT_RANGE, range_.c_str());
    }
    if (request_.range) ok = ok && add_header("If-Range", request_.if_range);
    ok = ok && add_header("If-None-Match", request_.if_none_match);
    ok = ok && add_header("If-Modified-Since", request_.if_modified_since);
    if (extra_headers_) ok = ok && set(CURLOPT_HTTPHEADER, extra_headers_.get());
    return ok;
}

bool Transfer::add_header(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return true;
    curl_slist* longer = curl_slist_append(extra_headers_.get(), fmt::format("{}: {}", name, *value).c_str());
    if (longer == nullptr) return false;
    (void)extra_headers_.release();
    extra_headers_.reset(longer);
    return true;
}

// What the transfer came to, from libcurl's result and the callbacks' own.
Result<> Transfer::outcome(CURLcode code) {
    if (abort_) return std::unexpected(std::move(*abort_));
    if (code != CURLE_OK) {
        std::string text = error_text_[0] != '\0' ? std::string(error_text_) : std::string(curl_easy_strerror(code));
        // A proxy that would not open the tunnel is the proxy's answer, not
        // the server's: name it.
        long connect_code = 0;
        if (stage_ != Stage::Body && !proxy_.empty() &&
            curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code >= 300) {
            return with_context(Error(fmt::format("the proxy {} refused the connection: {}", proxy_for_display(proxy_),
                                                  proxy_refusal(connect_code))),
                                fmt::format("requesting {}", display_text(request_.url)));
        }
        if (stage_ != Stage::Body) {
            // The causes a player can act on have kinds of their own; other
            // failures of the network itself may still pass.
            ErrorKind kind = kind_before_head(code);
            if (kind == ErrorKind::Other && network_failure(code)) kind = ErrorKind::Transient;
            return with_context(Error(std::move(text), kind), fmt::format("requesting {}", display_text(request_.url)));
        }
        // Every failure once the body has begun is a drop.
        Error cause(std::move(text), ErrorKind::ConnectionLost);
        // A connection closed cleanly before the stated length is a short
        // body, which the sink reports at its end; anything else is a drop.
        if (!(code == CURLE_PARTIAL_FILE && content_length_)) return with_context(std::move(cause), std::string(DROPPED));
    }
    if (stage_ != Stage::Body) {
        return with_context(Error("no response", ErrorKind::Unreachable), fmt::format("requesting {}", display_text(request_.url)));
    }
    return sink_.end();
}

}  // namespace

Result<> fetch(const HttpsRequest& request, TransferSink& sink, const JobControl& control) {
    Transfer transfer(request, sink, control);
    return transfer.run();
}

bool server_answers(std::string_view url, const HttpsOptions& options, const JobControl& control) {
    // Never called: a connection alone has no body.
    class NoBody final : public TransferSink {
        Result<> begin(const ResponseHead&) override { return {}; }
        Result<> bytes(std::span<const char>) override { return {}; }
        Result<> tick() override { return {}; }
        Result<> end() override { return {}; }
    } sink;
    HttpsRequest request{std::string(url), options};
    request.options.connect_timeout = std::min<std::chrono::milliseconds>(options.connect_timeout, std::chrono::seconds(5));
    Transfer transfer(request, sink, control);
    return transfer.connect_only();
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace launcher
