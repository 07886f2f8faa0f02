// The error chain: every fallible operation returns a Result<T>, a
// std::expected<T, Error> that must not be dropped.
//
// An Error holds a list of messages, outermost first. Each layer that passes an
// error upward adds one message naming the object it was working on, so the
// whole chain reads like a sentence: "cannot create /x: Permission denied (os error 13)".
//
// Formatting with fmt: "{}" renders the outermost message only, "{:#}" renders
// the whole chain joined by ": ".
//
// Texts are for people. Where code must tell one failure from another (a job
// that was cancelled, a coder the own 7z reader lacks), the error carries a
// kind, set where the failure happens and kept as context is added on top.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace launcher {

// What callers branch on. Everything else is Other.
enum class ErrorKind {
    Other,
    Cancelled,         // the job was asked to stop
    NoSpace,           // the volume cannot hold what is to be written
    UnsupportedCoder,  // the own 7z reader does not decode this archive
    Encrypted,         // the archive needs a password, which the launcher has none of
    Unreachable,       // the server gave no answer: no connection, no response in time
    NotFound,          // the server has no such file (HTTP 404 or 410)
    Insecure,          // the server's certificate was refused
    ConnectionLost,    // the connection broke while the body was under way
    AccessDenied,      // the system refused the access (a folder that cannot be written)
    Transient,         // the server may answer later: 408, 429, 5xx, or a network failure of no other kind
    FileInUse,         // another program holds the file open (Windows' sharing violation)
    ThroughLink,       // a link inside the install folder stands where the launcher would write through it
    NotAnArchive,      // the file is no 7z archive at all (a web page, a program, text)
};

// Failures that may pass when the same request is made again: the download
// tries once more, resuming, for these.
inline bool is_transient(ErrorKind kind) {
    return kind == ErrorKind::Transient || kind == ErrorKind::Unreachable || kind == ErrorKind::ConnectionLost;
}

// How far a volume falls short, carried by a NoSpace error that measured it,
// so that the player can be told in figures rather than in the chain's words.
struct SpaceShortage {
    std::uint64_t needed = 0;
    std::uint64_t free = 0;
    // `needed` is a lower bound: the whole size was not known.
    bool at_least = false;
    bool operator==(const SpaceShortage&) const = default;
};

class Error {
public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : kind_(kind) {
        messages_.push_back(std::move(message));
    }

    // A NoSpace error that knows the figures.
    Error(std::string message, SpaceShortage shortage) : Error(std::move(message), ErrorKind::NoSpace) {
        shortage_ = shortage;
    }

    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    const std::optional<SpaceShortage>& shortage() const { return shortage_; }

    // Adds a message on the outside of the chain.
    Error context(std::string outer) && {
        messages_.insert(messages_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    const std::string& outermost() const { return messages_.front(); }
    const std::vector<std::string>& messages() const { return messages_; }

    std::string chain() const {
        std::string joined;
        for (const auto& message : messages_) {
            if (!joined.empty()) joined += ": ";
            joined += message;
        }
        return joined;
    }

private:
    std::vector<std::string> messages_;
    ErrorKind kind_;
    std::optional<SpaceShortage> shortage_;
};

// The value of a fallible operation, or why it failed. It is std::expected
// with every constructor and member of it, and one thing more: the compiler
// refuses a call whose Result is dropped (the build makes the warning an
// error), because a dropped Result is a failure nobody hears of. Where the
// error truly does not matter, say so: `(void)` and a comment why.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Expected = std::expected<T, Error>;
    using Expected::Expected;
    using Expected::operator=;
    // A plain std::expected<T, Error> (as the monadic members of newer
    // standard libraries return) is a Result too.
    constexpr Result(const Expected& other) : Expected(other) {}
    constexpr Result(Expected&& other) : Expected(std::move(other)) {}
};

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
    return std::unexpected(Error(std::move(message), kind));
}

// `error` with `outer` on the outside of its chain, ready to return:
//   if (!file) return with_context(file.error(), "cannot open " + name);
inline std::unexpected<Error> with_context(Error error, std::string outer) {
    return std::unexpected(std::move(error).context(std::move(outer)));
}

// Text of an operating-system error in the launcher's one style:
// the system's description followed by "(os error N)".
std::string os_error_text(int code);

// An Error built from an operating-system error code (errno on Linux,
// GetLastError on Windows).
// A full volume (or quota) is kind NoSpace whichever call reported it, a
// refused access (no permission, a read-only volume) kind AccessDenied.
bool is_no_space_code(int os_code);
bool is_access_denied_code(int os_code);
inline ErrorKind os_error_kind(int code) {
    if (is_no_space_code(code)) return ErrorKind::NoSpace;
    if (is_access_denied_code(code)) return ErrorKind::AccessDenied;
    return ErrorKind::Other;
}
inline Error os_error(int code) { return Error(os_error_text(code), os_error_kind(code)); }

// The same style for a C runtime errno value (fopen, fwrite, libarchive...):
// the C runtime's own description. On Linux this is os_error_text; on
// Windows errno values are not system error codes (28 is "No space left on
// device" to the C runtime, "Out of paper." to the system), so the two kinds
// must never be mixed up.
std::string errno_error_text(int code);
inline Error errno_error(int code) {
    ErrorKind kind = ErrorKind::Other;
    if (code == ENOSPC) kind = ErrorKind::NoSpace;
    if (code == EACCES || code == EPERM || code == EROFS) kind = ErrorKind::AccessDenied;
    return Error(errno_error_text(code), kind);
}

// An Error from a std::error_code, e.g. one reported by std::filesystem:
// errno values (the generic category) get the C runtime's text, system codes
// the system's.
inline Error fs_error(const std::error_code& ec) {
    if (ec.category() == std::generic_category()) return errno_error(ec.value());
    if (ec.category() == std::system_category()) return os_error(ec.value());
    return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// Propagates the error of a Result expression, or yields its value; for a
// Result<> the expression is a statement.
//   auto file = TRY(open(path));
//   TRY(file.flush());
#define TRY(...)                                                        \
    ({                                                                  \
        auto&& try_result_ = (__VA_ARGS__);                             \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                 \
    })

}  // namespace launcher

template <>
struct fmt::formatter<launcher::Error> {
    bool whole_chain = false;

    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            whole_chain = true;
            ++it;
        }
        return it;
    }

    template <class FormatContext>
    auto format(const launcher::Error& error, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}", whole_chain ? error.chain() : error.outermost());
    }
};
