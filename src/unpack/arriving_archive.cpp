/*
 * Lets readers use a file while its download is still filling it. The writing side adds finished
 * byte ranges under a mutex and wakes the waiters; each waiter then tests the shared state again.
 * A read through the source first waits for its whole range, then opens the file if needed and
 * reads it. A failure, once recorded, stays and takes precedence over bytes already present.
 */
#include "unpack/arriving_archive.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

class ArrivingSource final : public sevenz::ByteSource {
public:
    ArrivingSource(const ArrivingArchive& archive, JobControl waiter) : archive_(archive), waiter_(std::move(waiter)) {}

    std::uint64_t size() const override { return archive_.size(); }

    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        if (offset >= archive_.size()) return 0;
        // Cut to the file's end, so the wait never asks for bytes that cannot arrive: with size
        // 100, offset 90 and a 20-byte buffer, it waits for [90, 100).
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), archive_.size() - offset));
        TRY(archive_.wait_for(offset, offset + want, waiter_));
        const platform::FileHandle& file = *TRY(opened());
        std::size_t got = 0;
        // One positional read may return less than asked, so this goes on until the range is full.
        while (got < want) {
            auto read = platform::read_at(file, offset + got, into.subspan(got, want - got));
            if (!read) {
                return with_context(std::move(read).error(), fmt::format("cannot read {}", display_path(archive_.path())));
            }
            // Without this exit, a read of 0 bytes would repeat the loop forever.
            if (*read == 0) return fail(fmt::format("{} is shorter than its download wrote", display_path(archive_.path())));
            got += *read;
        }
        return got;
    }

private:
    // The file exists once its first bytes are written; positional reads
    // share the one handle.
    Result<const platform::FileHandle*> opened() const {
        MutexLock lock(mutex_);
        if (!file_) {
            auto file = platform::open_while_written(archive_.path());
            if (!file) {
                return with_context(std::move(file).error(), fmt::format("cannot read {}", display_path(archive_.path())));
            }
            file_.emplace(std::move(*file));
        }
        // The pointer stays valid after the lock is released, since file_ is set once and never
        // replaced. A failed open leaves it empty, so the next read tries again.
        return &*file_;
    }

    const ArrivingArchive& archive_;
    const JobControl waiter_;
    mutable Mutex mutex_;
    mutable std::optional<platform::FileHandle> file_ GUARDED_BY(mutex_);
};

}  // namespace

ArrivingArchive::ArrivingArchive(fs::path path, std::uint64_t size, JobControl control)
    : path_(std::move(path)), size_(size), control_(std::move(control)) {}

void ArrivingArchive::written(std::uint64_t begin, std::uint64_t end) {
    if (end <= begin) return;
    {
        MutexLock lock(mutex_);
        written_.add(begin, end);
    }
    changed_.notify_all();
}

void ArrivingArchive::restart() {
    // The old ranges stay in written_, but wait_for tests failure_ before them, so they satisfy no
    // later wait.
    fail(Error(std::string(ARCHIVE_CHANGED_TEXT)));
}

void ArrivingArchive::complete() {
    {
        MutexLock lock(mutex_);
        complete_ = true;
    }
    changed_.notify_all();
}

void ArrivingArchive::fail(Error why) {
    {
        MutexLock lock(mutex_);
        // The first reason is kept; later calls only wake the waiters again.
        if (!failure_) failure_ = std::move(why);
    }
    changed_.notify_all();
}

bool ArrivingArchive::holds(std::uint64_t begin, std::uint64_t end) const {
    MutexLock lock(mutex_);
    return complete_ || written_.covers(begin, std::min(end, size_));
}

Result<> ArrivingArchive::wait_for(std::uint64_t begin, std::uint64_t end) const {
    return wait_for(begin, end, control_);
}

Result<> ArrivingArchive::wait_for(std::uint64_t begin, std::uint64_t end, const JobControl& part) const {
    MutexLock lock(mutex_);
    while (true) {
        if (failure_) return std::unexpected(*failure_);
        if (complete_ || written_.covers(begin, end)) return {};
        // The job's cancel reaches the part as well, after the job's own
        // flag: a part stopped alone is the one case left.
        if (control_.cancelled()) return std::unexpected(JobControl::cancelled_error());
        // Qualified because the member fail(Error) hides the free function here.
        if (part != control_ && part.cancelled()) return launcher::fail("the unpack no longer waits for the download");
        changed_.wait(lock, part);
    }
}

std::unique_ptr<sevenz::ByteSource> ArrivingArchive::source() const { return source(control_); }

std::unique_ptr<sevenz::ByteSource> ArrivingArchive::source(JobControl part) const {
    return std::make_unique<ArrivingSource>(*this, std::move(part));
}

}  // namespace launcher
