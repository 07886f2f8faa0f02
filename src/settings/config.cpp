#include "settings/config.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "settings/locations.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view SETTINGS_FILE = "launcher.json";
// A settings file is a few hundred bytes; anything this large is not one,
// and reading it whole would only waste memory.
constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1 << 20;

// Rejects a second occurrence of a key within one object while parsing, so
// the file cannot say two things at once.
struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

ordered_json parse_rejecting_duplicates(std::string_view bytes) {
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
        switch (event) {
            case ordered_json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case ordered_json::parse_event_t::object_end: open_objects.pop_back(); break;
            case ordered_json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey(fmt::format("duplicate key \"{}\"", display_text(parsed.get<std::string>())));
                break;
            default: break;
        }
        return true;
    };
    return ordered_json::parse(bytes.begin(), bytes.end(), callback);
}

Result<fs::path> path_member(const ordered_json& value, std::string_view key) {
    if (!value.is_string())
        return fail(fmt::format("\"{}\" must be a path string, found {}", key, value.type_name()));
    return path_from_utf8(value.get<std::string>());
}

Result<std::optional<fs::path>> optional_path_member(const ordered_json& value, std::string_view key) {
    if (value.is_null()) return std::optional<fs::path>{};
    if (!value.is_string())
        return fail(fmt::format("\"{}\" must be a path string or null, found {}", key, value.type_name()));
    return std::optional<fs::path>(path_from_utf8(value.get<std::string>()));
}

Result<std::string> read_settings_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot open");
    std::string bytes;
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > MAX_SETTINGS_BYTES) return bytes;  // the parser rejects it below
    }
    if (in.bad()) return fail("cannot read");
    return bytes;
}

// Earlier versions named their temporary file "launcher.json.<pid>.tmp", and
// a save killed midway left it behind; the next save clears them away.
void remove_stale_temporaries(const fs::path& file) {
    // Compared in the native form, so that no other name in the folder needs
    // converting (on Windows it may not even be valid UTF-16).
    using Native = fs::path::string_type;
    const Native prefix = file.filename().native() + Native(1, '.');
    const Native suffix = fs::path(".tmp").native();
    std::error_code ec;
    fs::directory_iterator entries(file.has_parent_path() ? file.parent_path() : fs::path("."), ec);
    if (ec) return;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const Native name = it->path().filename().native();
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        auto digits = std::basic_string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (!std::ranges::all_of(digits, [](auto c) { return c >= '0' && c <= '9'; })) continue;
        std::error_code removed;
        fs::remove(it->path(), removed);
    }
}

}  // namespace

LauncherConfig default_config() { return {default_install_dir(), std::nullopt}; }

Result<LauncherConfig> parse_config(std::string_view bytes) {
    if (bytes.size() > MAX_SETTINGS_BYTES)
        return fail(fmt::format("file is larger than {} bytes", MAX_SETTINGS_BYTES));
    ordered_json document;
    try {
        document = parse_rejecting_duplicates(bytes);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    LauncherConfig config = default_config();
    if (document.is_object()) {
        if (auto it = document.find("install_dir"); it != document.end())
            config.install_dir = TRY(path_member(*it, "install_dir"));
        if (auto it = document.find("game_exe"); it != document.end())
            config.game_exe = TRY(optional_path_member(*it, "game_exe"));
    } else if (document.is_array()) {
        if (document.size() > 2)
            return fail(fmt::format("expected an array of at most 2 elements, found {}", document.size()));
        if (document.size() > 0) config.install_dir = TRY(path_member(document[0], "install_dir"));
        if (document.size() > 1) config.game_exe = TRY(optional_path_member(document[1], "game_exe"));
    } else {
        return fail(fmt::format("expected an object, found {}", document.type_name()));
    }
    return config;
}

Result<std::string> serialise_config(const LauncherConfig& config) {
    auto install_dir = path_utf8(config.install_dir);
    if (!install_dir) return fail("path contains invalid UTF-8 characters");
    ordered_json document = ordered_json::object();
    document["install_dir"] = *install_dir;
    if (config.game_exe) {
        auto game_exe = path_utf8(*config.game_exe);
        if (!game_exe) return fail("path contains invalid UTF-8 characters");
        document["game_exe"] = *game_exe;
    } else {
        document["game_exe"] = nullptr;
    }
    return document.dump(2);
}

LauncherConfig load_config_from(const fs::path& file) {
    auto bytes = read_settings_file(file);
    if (!bytes) return default_config();
    auto parsed = parse_config(*bytes);
    if (!parsed) {
        logging::config().warn("config at {} is malformed ({}); using defaults", display_path(file),
                               parsed.error());
        return default_config();
    }
    return *parsed;
}

Result<> save_config_to(const fs::path& file, const LauncherConfig& config) {
    std::error_code ec;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(fs_error(ec));
    }
    std::string bytes = TRY(serialise_config(config));

    // Write a temporary file beside the real one, flush it to disk and rename
    // it over, so a crash or power loss leaves either the old or the new
    // settings, never a torn file. The instance lock keeps a second launcher
    // from saving at the same time, so one fixed temporary name is enough, and
    // the next save reuses whatever a killed one left.
    fs::path temporary = file;
    temporary += ".tmp";
    if (auto written = platform::write_file_flushed(temporary, bytes); !written) {
        fs::remove(temporary, ec);
        return written;
    }
    if (auto renamed = platform::rename_replace(temporary, file); !renamed) {
        fs::remove(temporary, ec);
        return renamed;
    }
    remove_stale_temporaries(file);
    return {};
}

LauncherConfig load_config() { return load_config_from(config_dir() / SETTINGS_FILE); }
Result<> save_config(const LauncherConfig& config) { return save_config_to(config_dir() / SETTINGS_FILE, config); }

}  // namespace launcher
