// The parts of the platform layer that are the same on every platform.
#include "base/platform.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/platform_below.h"

namespace launcher::platform {

// A path the user named is followed as given; below a root, each platform
// walks without following links.
Result<> make_folders_below(const fs::path& root, const fs::path& path) {
    if (!root.empty()) return below::make_folders(root, path);
    std::error_code ec;
    fs::create_directories(path, ec);
    // An error is dropped when the folder is there all the same, for example because another
    // thread made it in the meantime.
    if (ec && !fs::is_directory(path)) return std::unexpected(fs_error(ec));
    return {};
}

// Removes a file or a whole folder tree. A missing path is not an error: the result is false, and
// true means that something was removed.
Result<bool> remove_below(const fs::path& root, const fs::path& path) {
    if (!root.empty()) return below::remove(root, path);
    std::error_code ec;
    const auto removed = fs::remove_all(path, ec);
    if (ec) return std::unexpected(fs_error(ec));
    return removed > 0;
}

// Hands a failed start back as a value instead of an exception. A std::jthread joins when
// destroyed, so a caller that must not wait for the body has to detach it, as reap_in_background
// does.
Result<std::jthread> start_thread(std::move_only_function<void()> body) {
    try {
        return std::jthread(std::move(body));
    } catch (const std::system_error& error) {
        // std::thread reports pthread_create's errno (EAGAIN), on Windows too.
        return with_context(fs_error(error.code()), "cannot start a thread");
    }
}

namespace {

// The items of a list separated by any of `separators`, blanks trimmed.
std::vector<std::string_view> items(std::string_view text, std::string_view separators) {
    // The views point into `text`, so they are valid only as long as its characters are.
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(separators);
        std::string_view item = text.substr(0, end);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Neighbouring separators leave empty items, which are dropped: "a; b" split at "; " gives
        // "a" and "b".
        if (!item.empty()) found.push_back(item);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

}  // namespace

std::optional<SystemProxy> proxy_from_settings(std::string_view servers, std::string_view bypass) {
    std::string_view server;
    for (std::string_view item : items(servers, "; ")) {
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (server.empty()) server = item;  // one server for every protocol
        } else if (item.substr(0, equals) == "https") {
            server = item.substr(equals + 1);
            break;
        }
    }
    if (server.empty()) return std::nullopt;
    SystemProxy proxy;
    proxy.url = server.find("://") == std::string_view::npos ? "http://" + std::string(server) : std::string(server);
    for (std::string_view host : items(bypass, "; \t")) {
        if (host == "<local>") continue;
        if (host.starts_with("*.")) host.remove_prefix(1);  // a domain: ".corp.example"
        if (!proxy.bypass.empty()) proxy.bypass += ',';
        proxy.bypass += host;
    }
    return proxy;
}

Error through_link_error(const fs::path& link) {
    return Error(fmt::format("{} is a link; the launcher does not write through links", display_path(link)),
                 ErrorKind::ThroughLink);
}

// Climbs until something exists: "/a/b/c" gives "/a" when only that is there, and a relative path
// with no existing part gives ".". free_space relies on this, since statvfs fails on a missing
// path.
fs::path nearest_existing(const fs::path& folder) {
    fs::path probe = folder.empty() ? fs::path(".") : folder;
    std::error_code ec;
    while (!fs::exists(probe, ec)) {
        fs::path parent = probe.parent_path();
        if (parent.empty()) return ".";
        // The root is its own parent, so without this the loop could run forever.
        if (parent == probe) break;
        probe = parent;
    }
    return probe;
}

}  // namespace launcher::platform
