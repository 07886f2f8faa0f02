/*
 * Converts the download limit between a number, its JSON text and its label, and keeps it on disk.
 * Loading checks the file's size, reads it whole and hands the text to parse_speed_limit; each
 * failure on that path ends as 0, the same value as no limit. Saving serialises into a temporary
 * file, renames it over the real one and returns any error.
 */
#include "settings/speed_limit.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "job/transfer_rate.h"
#include "settings/locations.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Far more than the one small object the file holds.
constexpr std::uintmax_t MAX_FILE_BYTES = 4096;
// A limit above this is a file that was not written by the launcher.
constexpr std::uint64_t MAX_LIMIT = std::uint64_t{1} << 40;

}  // namespace

std::uint64_t next_speed_limit(std::uint64_t current) {
    // Relies on the steps being in ascending order: 3 MiB stops at 4 MiB, while 64 MiB finds
    // nothing greater and wraps to 0.
    for (std::uint64_t step : SPEED_LIMIT_STEPS) {
        if (step > current) return step;
    }
    return 0;
}

std::string speed_limit_label(std::uint64_t bytes_per_second) {
    if (bytes_per_second == 0) return "Speed: no limit";
    return "Speed: " + format_rate(static_cast<double>(bytes_per_second));
}

std::uint64_t parse_speed_limit(std::string_view bytes) {
    if (bytes.size() > MAX_FILE_BYTES) return 0;
    // With exceptions off, bad JSON comes back as a discarded value, which is no object and so
    // falls out at the next test.
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (!document.is_object()) return 0;
    const auto found = document.find("bytes_per_second");
    // A negative number, a fraction or a string is not an unsigned number, so -1 and 1.5 both read
    // as no limit.
    if (found == document.end() || !found->is_number_unsigned()) return 0;
    const auto limit = found->get<std::uint64_t>();
    return limit <= MAX_LIMIT ? limit : 0;
}

std::string serialise_speed_limit(std::uint64_t bytes_per_second) {
    nlohmann::ordered_json document = {{"bytes_per_second", bytes_per_second}};
    return document.dump(2);
}

std::uint64_t load_speed_limit_from(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A missing file ends here without a warning, since having no limit saved is normal.
    if (ec) return 0;
    if (size > MAX_FILE_BYTES) {
        logging::config().warn("{} is too large to be a speed limit; none is set", display_path(file));
        return 0;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return parse_speed_limit(text.str());
}

Result<> save_speed_limit_to(const fs::path& file, std::uint64_t bytes_per_second) {
    std::error_code ec;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(fs_error(ec));
    }
    // Written beside and renamed over, as launcher.json is: a crash leaves
    // the old limit or the new one.
    fs::path temporary = file;
    temporary += ".tmp";
    if (auto written = platform::write_file_flushed(temporary, serialise_speed_limit(bytes_per_second)); !written) {
        // The result of the removal is dropped; the caller gets the error of the write.
        fs::remove(temporary, ec);
        return written;
    }
    if (auto renamed = platform::rename_replace(temporary, file); !renamed) {
        fs::remove(temporary, ec);
        return renamed;
    }
    return {};
}

std::uint64_t load_speed_limit() { return load_speed_limit_from(config_dir() / SPEED_LIMIT_FILE); }

Result<> save_speed_limit(std::uint64_t bytes_per_second) {
    return save_speed_limit_to(config_dir() / SPEED_LIMIT_FILE, bytes_per_second);
}

}  // namespace launcher
