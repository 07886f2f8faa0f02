#include "unpack/unpack_mark.h"

#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "unpack/entry_name.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

constexpr std::string_view MARK_FIRST_LINE = "an unpack began here and has not finished";

std::string generic_text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The mark's text, when it is a plain file of a size worth reading.
std::optional<std::string> read_mark(const fs::path& install_dir) {
    const fs::path marker = unpack_mark_path(install_dir);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(marker, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(marker, ec);
    if (ec) return std::nullopt;
    if (size > MAX_UNPACK_MARK_BYTES) {
        logging::install_log().warn("{} holds {} bytes, more than a mark of the launcher's; its names are not read",
                                    display_path(marker), size);
        return std::nullopt;
    }
    std::ifstream in(marker, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return std::nullopt;
    return text;
}

}  // namespace

Result<> mark_unpack_started(const fs::path& install_dir, std::span<const fs::path> files) {
    std::vector<fs::path> named = files_named_by_unpack_mark(install_dir);
    named.insert(named.end(), files.begin(), files.end());
    std::string text(MARK_FIRST_LINE);
    text += '\n';
    std::unordered_set<std::string> seen;
    for (const fs::path& file : named) {
        std::string line = generic_text(file);
        if (line.empty() || line.find('\n') != std::string::npos) continue;
        if (!seen.insert(fold_case_as_windows(line)).second) continue;
        text += line;
        text += '\n';
    }
    fs::path marker = unpack_mark_path(install_dir);
    if (auto written = platform::write_file_flushed_below(install_dir, marker, text); !written) {
        return with_context(written.error(), fmt::format("cannot write {}", display_path(marker)));
    }
    return {};
}

Result<> mark_unpack_finished(const fs::path& install_dir) {
    fs::path marker = unpack_mark_path(install_dir);
    if (auto removed = platform::remove_below(install_dir, marker); !removed)
        return with_context(std::move(removed).error(), fmt::format("cannot remove {}", display_path(marker)));
    return {};
}

bool unpack_incomplete(const fs::path& install_dir) {
    std::error_code ec;
    // A mark that cannot even be looked at counts as absent: the lookup
    // then behaves as it always did. A link in its place is none of the
    // launcher's (it never writes one) and counts no more than a mark
    // another program removed would; the next mark written replaces it.
    const fs::file_status status = fs::symlink_status(unpack_mark_path(install_dir), ec);
    return !ec && fs::exists(status) && !fs::is_symlink(status);
}

std::vector<fs::path> files_named_by_unpack_mark(const fs::path& install_dir) {
    std::vector<fs::path> files;
    const std::optional<std::string> text = read_mark(install_dir);
    if (!text) return files;
    std::string_view rest(*text);
    bool first = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // The first line says what the file is; an older mark has no other.
        if (std::exchange(first, false) || line.empty()) continue;
        if (names_the_root(line)) continue;
        if (auto target = place_entry({}, line)) files.push_back(std::move(*target));
    }
    return files;
}

}  // namespace launcher
