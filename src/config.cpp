/*
 * Turns the settings into JSON and back, and finds the game executable on disk. Loading starts
 * from the defaults and overwrites what the document sets; if reading or parsing fails, the caller
 * gets the plain defaults and no half-read mix. Saving builds the full text first, writes it to a
 * temporary file and renames that over the old one. The game search looks in a folder itself, then
 * in its direct sub-folders. Paths written as JSON must be valid Unicode, while paths shown to
 * people have the bad parts replaced.
 */
#include "config.h"

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "log.h"
#include "platform.h"

namespace launcher {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view PRODUCT_FOLDER = "quorvel";
constexpr std::string_view SETTINGS_FILE = "launcher.json";
// A settings file is a few hundred bytes; anything this large is not one,
// and reading it whole would only waste memory.
constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1 << 20;

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    char32_t code;
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, which is why
    // the overlong test below skips length 2. Leads above F4 would pass 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07; }
    else return 0;
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // E0 80 80 decodes to 0, which needs one byte and not three, so it is overlong. F4 90 80 80
    // has an allowed lead but decodes to 0x110000, which the range test catches.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return 0;
    return length;
}

// Used by the non-Windows branch of path_utf8 alone, hence maybe_unused.
[[maybe_unused]] bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// The path as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> path_utf8(const fs::path& path) {
#ifdef _WIN32
    const std::wstring& wide = path.native();
    std::string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000
            // + (0x3D << 10) + 0x200 = 0x1F600, and ++i consumes the second unit.
            if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
        else if (c < 0x10000) { out += static_cast<char>(0xE0 | (c >> 12)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
        else { out += static_cast<char>(0xF0 | (c >> 18)); out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    }
    return out;
#else
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
#endif
}

// Rejects a second occurrence of a key within one object while parsing, so
// the file cannot say two things at once.
struct DuplicateKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Keeps one set of keys for each object that is open, innermost last. So {"a":{"b":1},"b":2}
// passes, as each "b" belongs to a different object, while {"a":1,"a":2} throws at the second "a".
// parse_config catches the exception and returns its text as the error.
ordered_json parse_rejecting_duplicates(std::string_view bytes) {
    std::vector<std::set<std::string>> open_objects;
    auto callback = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
        switch (event) {
            case ordered_json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case ordered_json::parse_event_t::object_end: open_objects.pop_back(); break;
            case ordered_json::parse_event_t::key:
                if (!open_objects.back().insert(parsed.get<std::string>()).second)
                    throw DuplicateKey(fmt::format("duplicate key \"{}\"", parsed.get<std::string>()));
                break;
            default: break;
        }
        // True tells the parser to keep the value; false would drop it from the document.
        return true;
    };
    return ordered_json::parse(bytes.begin(), bytes.end(), callback);
}

Result<fs::path> path_member(const ordered_json& value, std::string_view key) {
    if (!value.is_string())
        return fail(fmt::format("\"{}\" must be a path string, found {}", key, value.type_name()));
    return path_from_utf8(value.get<std::string>());
}

// Null is a valid way to say that no executable is set. path_member refuses it, since the install
// folder has no such state.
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
    // The last read usually falls short and fails the stream, yet gcount still tells how many
    // bytes came in. Without the second test the tail of the file would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Stops at the first chunk over the limit. 128 chunks of 8192 bytes make exactly 1048576
        // and are allowed; one byte more ends the loop, and parse_config then reports the size.
        if (bytes.size() > MAX_SETTINGS_BYTES) return bytes;  // the parser rejects it below
    }
    if (in.bad()) return fail("cannot read");
    return bytes;
}

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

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
    // Members the document leaves out keep these defaults, so {} and [] are both valid and give
    // the default settings.
    LauncherConfig config = default_config();
    if (document.is_object()) {
        if (auto it = document.find("install_dir"); it != document.end())
            config.install_dir = TRY(path_member(*it, "install_dir"));
        if (auto it = document.find("game_exe"); it != document.end())
            config.game_exe = TRY(optional_path_member(*it, "game_exe"));
    } else if (document.is_array()) {
        // In an array the position decides: the install folder first, then the executable or null.
        if (document.size() > 2)
            return fail(fmt::format("expected an array of at most 2 elements, found {}", document.size()));
        if (document.size() > 0) config.install_dir = TRY(path_member(document[0], "install_dir"));
        if (document.size() > 1) config.game_exe = TRY(optional_path_member(document[1], "game_exe"));
    } else {
        return fail(fmt::format("expected an object, found {}", document.type_name()));
    }
    return config;
}

// Both paths are checked before dump, which by default throws on text that is not UTF-8; this way
// the caller gets an error result. ordered_json keeps the order of insertion, so install_dir comes
// first in the file.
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
    // A file that cannot be read, as on a first start, gives the defaults without a log line. Only
    // one that was read but does not parse is warned about.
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
    // A bare file name has no parent, and there is then no folder to create.
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(fs_error(ec));
    }
    // Done before a file is opened, so a path that cannot be written as JSON leaves the old
    // settings untouched.
    std::string bytes = TRY(serialise_config(config));

    // Write a temporary file beside the real one and rename it over, so a
    // crash or power loss leaves either the old or the new settings, never a
    // torn file.
    fs::path temporary = file;
    // += extends the file name without adding a separator, as in launcher.json.4711.tmp. Being in
    // the same folder keeps the rename within one file system, and the process id keeps two
    // running launchers off each other's temporary file.
    temporary += fmt::format(".{}.tmp", static_cast<long>(::getpid()));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(os_error(errno));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            // The code is saved first because close and remove may change errno. The stream is
            // closed before the remove for the same reason as before the rename.
            int code = errno;
            out.close();
            fs::remove(temporary, ec);
            return std::unexpected(os_error(code));
        }
    }
    if (auto renamed = platform::rename_replace(temporary, file); !renamed) {
        fs::remove(temporary, ec);
        return renamed;
    }
    return {};
}

fs::path config_dir() {
    auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    // Both folders have to resolve, although the path is built from the roaming one alone.
    if (!roaming || !local) return ".";
    return *roaming / PRODUCT_FOLDER / "config";
}

fs::path default_install_dir() {
    auto profile = platform::known_folder(platform::KnownFolder::Profile);
    return (profile ? *profile : fs::path(".")) / PRODUCT_FOLDER;
}

LauncherConfig load_config() { return load_config_from(config_dir() / SETTINGS_FILE); }
Result<> save_config(const LauncherConfig& config) { return save_config_to(config_dir() / SETTINGS_FILE, config); }

std::optional<fs::path> child_named(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::path exact = folder / fs::path(std::u8string(name.begin(), name.end()));
    // Anything that exists under the exact name is returned, whatever its type; callers test that
    // themselves. On a case-sensitive file system this also decides between "system" and "System"
    // when both are there.
    if (fs::status(exact, ec).type() != fs::file_type::not_found && !ec) return exact;

    // Only A to Z are folded, by adding 32, so 'S' (0x53) becomes 's' (0x73). Bytes of other
    // letters must match exactly, which lets the lengths be compared first.
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        auto entry_name = path_utf8(it->path().filename());
        if (!entry_name || entry_name->size() != name.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < name.size() && equal; ++i)
            equal = fold(static_cast<unsigned char>((*entry_name)[i])) == fold(static_cast<unsigned char>(name[i]));
        // Returned with the spelling found on disk, which a case-sensitive file system needs to
        // open it.
        if (equal) return folder / it->path().filename();
    }
    return std::nullopt;
}

std::optional<fs::path> game_exe_in(const fs::path& folder) {
    auto system = child_named(folder, "system");
    if (!system) return std::nullopt;
    auto exe = child_named(*system, "l2.exe");
    if (!exe) return std::nullopt;
    std::error_code ec;
    // A folder called l2.exe does not count, and neither does a file whose status cannot be read.
    if (!fs::is_regular_file(*exe, ec)) return std::nullopt;
    return exe;
}

std::optional<fs::path> locate_game_exe(const fs::path& folder) {
    // The folder itself goes first, so a game directly in it wins over one in a sub-folder. Among
    // several sub-folders the first match wins, in the unspecified order of the directory
    // iterator.
    if (auto exe = game_exe_in(folder)) return exe;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // A separate error code, so an entry that cannot be examined is skipped and does not look
        // like a failure of the iteration.
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec)) continue;
        if (auto exe = game_exe_in(it->path())) return exe;
    }
    return std::nullopt;
}

LauncherConfig locate_game_at_start(LauncherConfig loaded, const std::optional<fs::path>& launcher_dir) {
    if (launcher_dir && !launcher_dir->empty()) {
        // The install folder becomes the launcher's own folder even when the game was found one
        // level below it.
        if (auto exe = locate_game_exe(*launcher_dir)) return {*launcher_dir, exe};
    }
    // The saved executable is always replaced by what the search finds now. If the game is gone
    // the value becomes empty, so a stale path does not survive a start.
    loaded.game_exe = locate_game_exe(loaded.install_dir);
    return loaded;
}

LauncherConfig locate_game_at_start(LauncherConfig loaded) {
    std::optional<fs::path> launcher_dir;
    // If the executable's path is unknown or has no parent, launcher_dir stays empty and only the
    // loaded install folder is searched.
    if (auto exe = platform::module_path(); exe && exe->has_parent_path()) launcher_dir = exe->parent_path();
    return locate_game_at_start(std::move(loaded), launcher_dir);
}

std::string display_path(const fs::path& path) {
#ifdef _WIN32
    // Unpaired surrogates become U+FFFD; everything else converts as it is.
    std::wstring wide = path.native();
    for (std::size_t i = 0; i < wide.size(); ++i) {
        bool high = wide[i] >= 0xD800 && wide[i] <= 0xDBFF;
        bool low = wide[i] >= 0xDC00 && wide[i] <= 0xDFFF;
        // A valid pair is skipped as a whole; otherwise its second half would be taken for a lone
        // surrogate on the next turn.
        if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) { ++i; continue; }
        if (high || low) wide[i] = 0xFFFD;
    }
    // Every unpaired surrogate is gone by now, so path_utf8 has a value and the dereference holds.
    return *path_utf8(fs::path(wide));
#else
    const std::string& bytes = path.native();
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            // These three bytes are U+FFFD in UTF-8. Only one input byte is passed over, so
            // reading resumes at the next one: "a", FF, "b" keeps both letters, and a sequence cut
            // off after two bytes gives two marks.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, length);
            i += length;
        }
    }
    return out;
#endif
}

}  // namespace launcher
