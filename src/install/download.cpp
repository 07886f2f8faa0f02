// The download step on libcurl's easy interface.
//
// libcurl pushes the response to callbacks; the step keeps its own reads of
// CHUNK_SIZE on top of that: incoming bytes collect in one 1 MiB read buffer,
// and each full buffer (and the rest at the end of the body) is one read that
// is written to the file and counted. On a fast link progress therefore moves
// in whole chunks whatever sizes the network delivers, and the step events
// come at least PROGRESS_STEP and less than PROGRESS_STEP + CHUNK_SIZE apart.
// On a slow link a buffer that has waited PROGRESS_INTERVAL is handed to the
// file early, and ProgressPace sends the timed event for it, so the bar and
// the file never lag far behind the network.
//
// The progress callback, which libcurl calls about once a second even while
// nothing arrives, carries the cancel check, the early hand-over and the time
// limits of our own (until the response head, per read, and the low-speed
// limit).
#include "install/download.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "install/disk_space.h"
#include "install/output_file.h"

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The value of "Name: value" when the line is that header.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':' || !starts_with_ignoring_case(line, name))
        return std::nullopt;
    return trim(line.substr(name.size() + 1));
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// A Location that names a scheme other than https. Relative references
// (also "//host/path") keep the scheme of the request, which is https.
std::optional<std::string> non_https_scheme(std::string_view location) {
    std::size_t colon = location.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = location.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    if (starts_with_ignoring_case(scheme, "https") && scheme.size() == 5) return std::nullopt;
    return std::string(scheme);
}

std::string first_environment_value(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

// "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; HTTP/2 has no reason.
std::pair<long, std::string_view> parse_status_line(std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return {0, {}};
    std::string_view rest = line.substr(space + 1);
    long code = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        code = code * 10 + (rest[digits] - '0');
        ++digits;
    }
    if (digits != 3) return {0, {}};
    return {code, trim(rest.substr(digits))};
}

// "30 s" for whole seconds, else "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

bool global_init() {
    // Thread-safe in this libcurl; done once so that no transfer pays for it.
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

class Transfer {
public:
    Transfer(std::string_view url, const std::filesystem::path& archive, const JobControl& control,
             ProgressSink& sink, const DownloadOptions& options)
        : url_(url), archive_(archive), control_(control), sink_(sink), options_(options),
          chunk_(CHUNK_SIZE, '\0') {}

    Result<> run();

private:
    enum class Stage { Head, Body };

    static size_t on_header(char* data, size_t size, size_t count, void* self);
    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

    bool header_line(std::string_view line);
    bool accept_final_head(long code, std::string_view reason);
    bool body_data(std::string_view data);
    bool check_limits();
    bool check_low_speed(Clock::time_point now);
    Result<> hand_over_if_waiting();
    Result<> commit_chunk();
    Result<> finish_body();
    void keep_partial_data();

    std::filesystem::path archive_folder() const {
        return archive_.has_parent_path() ? archive_.parent_path() : std::filesystem::path(".");
    }
    bool abort_with(Error error) {
        abort_ = std::move(error);
        return false;
    }

    const std::string url_;
    const std::filesystem::path& archive_;
    const JobControl& control_;
    ProgressSink& sink_;
    const DownloadOptions& options_;

    Stage stage_ = Stage::Head;
    Clock::time_point started_ = Clock::now();
    Clock::time_point last_data_;

    // The response whose head is being read (a redirect or the final one).
    std::string status_line_;
    bool has_location_ = false;
    std::optional<std::string> refused_location_;
    std::optional<std::uint64_t> content_length_;
    bool chunked_ = false;

    std::optional<std::uint64_t> total_;
    std::optional<OutputFile> file_;
    std::vector<char> chunk_;  // the read buffer
    std::size_t filled_ = 0;
    std::uint64_t done_ = 0;
    bool write_failed_ = false;
    // From the start of the body: when the step or the interval calls for
    // an event, and when the buffer was last handed to the file.
    std::optional<ProgressPace> pace_;
    Clock::time_point last_hand_over_;
    // The low-speed window: when it began and the bytes received by then.
    Clock::time_point window_start_;
    std::uint64_t window_received_ = 0;

    // Why a callback stopped the transfer.
    std::optional<Error> abort_;
};

size_t Transfer::on_header(char* data, size_t size, size_t count, void* self) {
    size_t bytes = size * count;
    return static_cast<Transfer*>(self)->header_line(std::string_view(data, bytes)) ? bytes : 0;
}

size_t Transfer::on_body(char* data, size_t size, size_t count, void* self) {
    size_t bytes = size * count;
    return static_cast<Transfer*>(self)->body_data(std::string_view(data, bytes)) ? bytes : 0;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->check_limits() ? 0 : 1;
}

bool Transfer::header_line(std::string_view line) {
    if (stage_ == Stage::Body) return true;  // trailers
    if (line.starts_with("HTTP/")) {
        status_line_ = std::string(trim(line));
        has_location_ = false;
        refused_location_.reset();
        content_length_.reset();
        chunked_ = false;
        return true;
    }
    if (auto value = header_value(line, "Location")) {
        has_location_ = true;
        if (non_https_scheme(*value)) refused_location_ = std::string(*value);
        return true;
    }
    if (auto value = header_value(line, "Content-Length")) {
        content_length_ = parse_length(*value);
        return true;
    }
    if (auto value = header_value(line, "Transfer-Encoding")) {
        chunked_ = !value->empty();
        return true;
    }
    if (!trim(line).empty()) return true;

    // The blank line: one response head is complete.
    auto [code, reason] = parse_status_line(status_line_);
    if (code < 200) return true;  // an interim response; the real one follows
    if (code >= 300 && code < 400 && code != 304 && has_location_) {
        // libcurl follows this one. A redirect to plain http would let anyone
        // on the path replace the client that the launcher then runs.
        if (refused_location_) {
            return abort_with(Error(fmt::format("refusing a redirect to a non-https address: {}", *refused_location_))
                                  .context(fmt::format("requesting {}", url_)));
        }
        return true;
    }
    return accept_final_head(code, reason);
}

bool Transfer::accept_final_head(long code, std::string_view reason) {
    if (code >= 400 && code <= 599) {
        std::string text = reason.empty() ? fmt::format("HTTP status {}", code)
                                          : fmt::format("HTTP status {} {}", code, reason);
        return abort_with(Error(std::move(text)).context(fmt::format("bad status from {}", url_)));
    }
    // A chunked body has no stated length, whatever Content-Length says.
    if (!chunked_) total_ = content_length_;
    logging::install_log().info("downloading {} ({})", url_,
                                total_ ? fmt::format("{} bytes", *total_) : std::string("size unknown"));
    auto file = OutputFile::create(archive_);
    if (!file) return abort_with(std::move(file).error().context(fmt::format("cannot write {}", display_path(archive_))));
    file_.emplace(std::move(*file));
    // Measured after the truncation, so that the space an earlier attempt's
    // archive held counts as free.
    if (total_) {
        if (auto room = check_free_space(archive_folder(), *total_); !room)
            return abort_with(std::move(room).error());
    }
    stage_ = Stage::Body;
    last_data_ = Clock::now();
    window_start_ = last_data_;
    pace_.emplace(PROGRESS_STEP, 0, options_.progress_clock);
    last_hand_over_ = options_.progress_clock();
    return true;
}

bool Transfer::body_data(std::string_view data) {
    // Bodies of redirects and interim responses are not the archive.
    if (stage_ != Stage::Body) return true;
    if (control_.cancelled()) return abort_with(JobControl::cancelled_error());
    last_data_ = Clock::now();
    while (!data.empty()) {
        std::size_t take = std::min(data.size(), chunk_.size() - filled_);
        std::copy_n(data.data(), take, chunk_.data() + filled_);
        filled_ += take;
        data.remove_prefix(take);
        if (filled_ == chunk_.size()) {
            if (auto written = commit_chunk(); !written) return abort_with(std::move(written).error());
        }
    }
    if (auto handed = hand_over_if_waiting(); !handed) return abort_with(std::move(handed).error());
    return true;
}

// A part-filled buffer that has waited an interval goes to the file now.
Result<> Transfer::hand_over_if_waiting() {
    if (filled_ == 0 || write_failed_) return {};
    if (options_.progress_clock() - last_hand_over_ < PROGRESS_INTERVAL) return {};
    return commit_chunk();
}

// One read is complete: write it, count it, and report when a step is due.
Result<> Transfer::commit_chunk() {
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
    last_hand_over_ = options_.progress_clock();
    if (pace_->due(done_)) sink_.send(Downloading{done_, total_});
    return {};
}

// After a failure mid-body: what had arrived stays in the file.
void Transfer::keep_partial_data() {
    if (stage_ != Stage::Body || write_failed_) return;
    (void)commit_chunk();
}

Result<> Transfer::finish_body() {
    TRY(commit_chunk());
    TRY(file_->flush());
    sink_.send(Downloading{done_, total_});
    if (total_ && done_ != *total_) return fail(fmt::format("download incomplete: got {} of {} bytes", done_, *total_));
    TRY(file_->close());
    return {};
}

bool Transfer::check_limits() {
    if (control_.cancelled()) return abort_with(JobControl::cancelled_error());
    auto now = Clock::now();
    if (stage_ == Stage::Head && now - started_ > options_.head_timeout) {
        return abort_with(Error("no response within " + duration_text(options_.head_timeout))
                              .context(fmt::format("requesting {}", url_)));
    }
    if (stage_ == Stage::Body && now - last_data_ > options_.read_timeout) {
        return abort_with(Error("no data received for " + duration_text(options_.read_timeout))
                              .context("connection dropped mid-download"));
    }
    if (stage_ == Stage::Body) {
        if (!check_low_speed(now)) return false;
        if (auto handed = hand_over_if_waiting(); !handed) return abort_with(std::move(handed).error());
    }
    return true;
}

// Each low_speed_time window of the body must bring low_speed_limit bytes a
// second on average; a window that does not ends the transfer.
bool Transfer::check_low_speed(Clock::time_point now) {
    auto elapsed = now - window_start_;
    if (options_.low_speed_limit == 0 || elapsed < options_.low_speed_time) return true;
    std::uint64_t received = done_ + filled_;
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if ((received - window_received_) * 1000 < options_.low_speed_limit * static_cast<std::uint64_t>(millis)) {
        return abort_with(Error(fmt::format("the transfer was too slow: under {}/s for {}",
                                            format_bytes(options_.low_speed_limit),
                                            duration_text(options_.low_speed_time)))
                              .context("connection dropped mid-download"));
    }
    window_start_ = now;
    window_received_ = received;
    return true;
}

Result<> Transfer::run() {
    if (!global_init()) return fail("cannot initialise the HTTPS client");
    Easy easy(curl_easy_init());
    if (!easy) return fail("cannot initialise the HTTPS client");
    CURL* curl = easy.get();
    char error_text[CURL_ERROR_SIZE] = {};

    // Only the proxy variables that the launcher documents are read; an
    // empty setting keeps libcurl from consulting the environment itself.
    std::string proxy = first_environment_value({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    std::string no_proxy = first_environment_value({"NO_PROXY", "no_proxy"});

    curl_blob roots{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(), CURL_BLOB_COPY};
    const std::string& agent = options_.user_agent;
    auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(curl, option, value) == CURLE_OK; };
    bool ok = set(CURLOPT_URL, url_.c_str()) && set(CURLOPT_ERRORBUFFER, error_text) &&
              set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_USERAGENT, agent.c_str()) &&
              set(CURLOPT_PROTOCOLS_STR, "https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
              set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, options_.max_redirects) &&
              set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count())) &&
              // The built-in roots and nothing else: no bundle file, no
              // certificate folder, no system store.
              set(CURLOPT_CAINFO, static_cast<char*>(nullptr)) && set(CURLOPT_CAPATH, static_cast<char*>(nullptr)) &&
              set(CURLOPT_CAINFO_BLOB, &roots) &&
              set(CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr)) &&
              set(CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr)) && set(CURLOPT_PROXY_CAINFO_BLOB, &roots) &&
              set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(CURLOPT_PROXY, proxy.c_str()) && set(CURLOPT_NOPROXY, no_proxy.c_str()) &&
              // A proxy's answer to CONNECT is not the server's response head.
              set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
              // Larger reads from the socket than the default 16 KiB.
              set(CURLOPT_BUFFERSIZE, 512L * 1024) &&
              set(CURLOPT_HEADERFUNCTION, &Transfer::on_header) && set(CURLOPT_HEADERDATA, this) &&
              set(CURLOPT_WRITEFUNCTION, &Transfer::on_body) && set(CURLOPT_WRITEDATA, this) &&
              set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress) && set(CURLOPT_XFERINFODATA, this) &&
              set(CURLOPT_NOPROGRESS, 0L);
    if (!ok) return fail("cannot set up the HTTPS client");

    started_ = Clock::now();
    CURLcode code = curl_easy_perform(curl);

    if (abort_) {
        keep_partial_data();
        return std::unexpected(std::move(*abort_));
    }
    if (code != CURLE_OK) {
        Error cause(error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code)));
        if (stage_ != Stage::Body) return with_context(std::move(cause), fmt::format("requesting {}", url_));
        // A connection closed cleanly before the stated length is a short
        // body, which the length check reports; anything else is a drop.
        if (!(code == CURLE_PARTIAL_FILE && total_)) {
            keep_partial_data();
            return with_context(std::move(cause), "connection dropped mid-download");
        }
    }
    if (stage_ != Stage::Body) {
        return with_context(Error("no response"), fmt::format("requesting {}", url_));
    }
    return finish_body();
}

}  // namespace

Result<> download_archive(std::string_view url, const std::filesystem::path& archive, const JobControl& control,
                          ProgressSink& sink, const DownloadOptions& options) {
    Transfer transfer(url, archive, control, sink, options);
    return transfer.run();
}

}  // namespace launcher
