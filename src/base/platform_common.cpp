// The parts of the platform layer that are the same on every platform.
#include "base/platform.h"

#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"

namespace launcher::platform {

Result<std::jthread> start_thread(std::move_only_function<void()> body) {
    try {
        return std::jthread(std::move(body));
    } catch (const std::system_error& error) {
        // std::thread reports pthread_create's errno (EAGAIN), on Windows too.
        return with_context(fs_error(error.code()), "cannot start a thread");
    }
}

Error through_link_error(const fs::path& link) {
    return Error(fmt::format("{} is a link; the launcher does not write through links", display_path(link)),
                 ErrorKind::ThroughLink);
}

fs::path nearest_existing(const fs::path& folder) {
    fs::path probe = folder.empty() ? fs::path(".") : folder;
    std::error_code ec;
    while (!fs::exists(probe, ec)) {
        fs::path parent = probe.parent_path();
        if (parent.empty()) return ".";
        if (parent == probe) break;
        probe = parent;
    }
    return probe;
}

}  // namespace launcher::platform
