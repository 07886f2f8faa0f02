/*
 * Fetches parts of one archive on parallel threads that write through a single file handle. open()
 * builds a Connection and starts its thread in run(), which transfers the part and records
 * progress and outcome under the mutex. The driving thread sleeps in wait() and takes the news
 * with collect(), which also drops the connections that ended. close_all() cancels and joins but
 * leaves the connections listed, so a later collect() still yields their last bytes. The file has
 * to stay open while a thread runs, as its sink refers to the handle.
 */
#include "net/part_connections.h"

#include <algorithm>

#include "base/log.h"
#include "base/paths.h"
#include "net/ranged_part.h"

namespace launcher {

struct PartConnections::Connection {
    RemoteArchive remote;
    HeldRange part;
    // Its own part of the job's control, so that it can be closed alone.
    JobControl control;
    // Both counters are absolute archive offsets: for a part [100, 200) with 50 bytes written,
    // reached is 150.
    std::uint64_t reached = 0;   // guarded by the owner's mutex
    std::uint64_t reported = 0;  // guarded by the owner's mutex
    bool ended = false;          // guarded by the owner's mutex
    bool closed = false;         // guarded by the owner's mutex
    bool paused = false;         // guarded by the owner's mutex
    std::optional<Error> error;  // guarded by the owner's mutex
    // Declared last, so it is destroyed, and thereby joined, before the fields its thread uses.
    std::jthread thread;
};

PartConnections::PartConnections(std::filesystem::path archive, std::filesystem::path owned_root,
                                 HttpsOptions options, JobControl control)
    : archive_(std::move(archive)), owned_root_(std::move(owned_root)), options_(std::move(options)),
      control_(std::move(control)) {}

PartConnections::~PartConnections() { close_all(); }

Result<> PartConnections::open(const RemoteArchive& remote, HeldRange part) {
    if (!file_) {
        // A handle of the connections' own: positional writes, which
        // several threads may make at once, beside the download's stream.
        auto file = owned_root_.empty() ? platform::open_for_lock(archive_)
                                        : platform::open_for_writing_below(owned_root_, archive_);
        if (!file) return with_context(std::move(file).error(), fmt::format("cannot write {}", display_path(archive_)));
        file_.emplace(std::move(*file));
    }
    // On the heap, so that the reference the thread holds stays good when the vector grows or
    // shrinks.
    auto connection = std::make_unique<Connection>();
    connection->remote = remote;
    connection->part = part;
    connection->control = control_.part();
    // Both start at the part's own offset, so the first report counts only bytes this connection
    // wrote.
    connection->reached = connection->reported = part.begin;
    Connection& raw = *connection;
    // Held across the start: the new thread cannot record anything before its connection is in the
    // list. When the start fails, the connection is dropped unlisted and the file stays open for
    // the next open().
    MutexLock lock(mutex_);
    raw.thread = TRY(platform::start_thread([this, &raw] { run(raw); }));
    connections_.push_back(std::move(connection));
    return {};
}

void PartConnections::run(Connection& connection) {
    // A HeldRange ends one past its last byte, a ByteRange on it: part [100, 200) asks for bytes
    // 100-199. An empty part cannot be expressed this way, so the part must hold at least one
    // byte.
    const ByteRange asked{connection.part.begin, connection.part.end - 1};
    RangedPartSink sink(connection.remote, asked, *file_, archive_, [this, &connection](std::uint64_t bytes) {
        {
            MutexLock lock(mutex_);
            // The sink calls this after a write succeeded, so reached never runs ahead of the
            // file.
            connection.reached += bytes;
        }
        changed_.notify_all();
    });
    HttpsRequest request = range_request(connection.remote, asked, options_);
    // A pause closes this connection as it closes the download's own.
    request.close_on_pause = true;
    auto fetched = fetch(request, sink, connection.control);
    if (!fetched)
        logging::install_log().info("the connection for bytes {}-{} ended: {:#}", connection.part.begin,
                                    connection.part.end - 1, fetched.error());
    {
        MutexLock lock(mutex_);
        if (!fetched) connection.error = std::move(fetched).error();
        // Moving the error out leaves `fetched` still without a value, so this test holds after
        // the line above.
        connection.paused = !fetched && connection.control.paused();
        // Set under the same lock as the error and the pause, so collect() sees an ended
        // connection with its outcome complete.
        connection.ended = true;
    }
    changed_.notify_all();
}

unsigned PartConnections::running() const {
    MutexLock lock(mutex_);
    return static_cast<unsigned>(
        std::ranges::count_if(connections_, [](const auto& c) { return !c->closed && !c->ended; }));
}

std::uint64_t PartConnections::in_flight() const {
    MutexLock lock(mutex_);
    std::uint64_t bytes = 0;
    for (const auto& connection : connections_) {
        // What is left of a part: [100, 200) with reached at 150 adds 50. Closed connections add
        // nothing, even while their threads are still winding down.
        if (!connection->closed && !connection->ended) bytes += connection->part.end - connection->reached;
    }
    return bytes;
}

void PartConnections::close_all() {
    std::vector<Connection*> all;
    {
        MutexLock lock(mutex_);
        for (auto& connection : connections_) {
            // Marks connections that had already ended too, so a report can be closed and yet
            // carry no error.
            connection->closed = true;
            connection->control.cancel();
            all.push_back(connection.get());
        }
    }
    // Outside the lock, which the threads take to report their end. Only
    // this thread adds or removes connections, so the pointers hold.
    for (Connection* connection : all) {
        // A joined thread is no longer joinable, which lets the destructor call this again after
        // an explicit close_all().
        if (connection->thread.joinable()) connection->thread.join();
    }
}

std::vector<PartConnections::Report> PartConnections::collect() {
    std::vector<Report> reports;
    std::vector<std::unique_ptr<Connection>> gone;
    {
        MutexLock lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            Connection& connection = **it;
            // With reached 150 and reported 100, fresh is 50; the next line moves reported to 150,
            // so no byte is handed over twice.
            Report report{connection.part, connection.reached, connection.reached - connection.reported};
            connection.reported = connection.reached;
            report.ended = connection.ended;
            report.closed = connection.closed;
            report.paused = connection.paused;
            if (connection.ended) report.error = connection.error;
            // An end is news even without fresh bytes; a running connection that brought nothing
            // is left out.
            if (report.fresh > 0 || report.ended) reports.push_back(std::move(report));
            if (connection.ended) {
                gone.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Their threads have reported their end and only return now.
    for (auto& connection : gone) {
        if (connection->thread.joinable()) connection->thread.join();
    }
    return reports;
}

// Succeeds both for news and for a passed deadline; the caller tells them apart by what collect()
// returns. The loop tests again after each wakeup, since one may come without news.
Result<> PartConnections::wait(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    while (!has_news() && !control_.cancelled() && std::chrono::steady_clock::now() < deadline)
        changed_.wait_until(lock, control_, deadline);
    return control_.check();
}

bool PartConnections::has_news() const {
    // An ended connection counts until collect() removes it, so wait() returns at once until then.
    return std::ranges::any_of(connections_, [](const auto& c) { return c->ended || c->reached != c->reported; });
}

Result<> PartConnections::flush() {
    // Nothing was opened, or the file was released: there is nothing to flush.
    if (!file_) return {};
    if (auto flushed = platform::flush_to_disk(*file_); !flushed)
        return with_context(std::move(flushed).error(), fmt::format("cannot write {}", display_path(archive_)));
    return {};
}

}  // namespace launcher
