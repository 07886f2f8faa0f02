/*
 * Writes shortcuts to the launcher into the user's programs and desktop folders, and takes them
 * away again for a given game folder. Making them runs per folder: a shell link on Windows,
 * elsewhere a desktop entry with an optional icon file beside it. Removal walks the same folders
 * and recognises a shortcut by its contents, not by a stored list, so the written form and the
 * search for it have to change together.
 */
#include "settings/shortcuts.h"

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace {

// A desktop entry's string value: backslash, line breaks and tabs escaped,
// and a leading space kept as "\s".
std::string entry_value(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Only a space at index 0 is escaped, since readers drop blanks after the equals sign;
            // later ones pass through, so " a b" becomes "\sa b".
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

// One argument of an Exec line, before the value escaping: always quoted,
// with the characters that are special inside the quotes escaped, and "%"
// doubled because field codes start with it.
std::string exec_argument(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // Adds the first of the two percent signs; the line below adds the second, so "50%" comes
        // out as "50%%".
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

#ifndef _WIN32
// Writes `bytes` to `file` through a temporary file beside it, so that a
// menu reading the entry never sees half of one.
Result<> write_whole_file(const fs::path& file, std::string_view bytes) {
    fs::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return std::unexpected(os_error(errno).context(fmt::format("cannot create {}", display_path(temporary))));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Pushes the buffered bytes out now, so that a full disk shows in the stream's state
        // before the rename puts the file in place.
        out.flush();
        if (!out) {
            // Saved first, because closing the stream and removing the file can both overwrite
            // errno.
            const int code = errno;
            out.close();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return std::unexpected(os_error(code).context(fmt::format("cannot write {}", display_path(temporary))));
        }
    }
    if (auto renamed = platform::rename_replace(temporary, file); !renamed) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(renamed.error().context(fmt::format("cannot replace {}", display_path(file))));
    }
    return {};
}
#endif

}  // namespace

Result<std::string> desktop_entry(const ShortcutTarget& target, const fs::path& icon_file) {
    const auto launcher = path_utf8(target.launcher);
    const auto folder = path_utf8(target.game_folder);
    const auto icon = path_utf8(icon_file);
    if (!launcher || !folder || !icon) return fail("path contains invalid UTF-8 characters");
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.5\n";
    text += fmt::format("Name={}\n", SHORTCUT_NAME);
    text += fmt::format("Comment={}\n", SHORTCUT_COMMENT);
    // The order matters: quoting for the command line first, then escaping as a value, which
    // doubles the backslashes the quoting added. A launcher at /g/a$b becomes "/g/a\$b" and then
    // "/g/a\\$b", and a reader undoes the two layers in reverse.
    text += fmt::format("Exec={}\n", entry_value(exec_argument(*launcher)));
    // Menus hide the entry once the launcher is gone.
    text += fmt::format("TryExec={}\n", entry_value(*launcher));
    // leads_to searches for this exact line, with a line break on both sides, so it must keep its
    // form and must not become the first line of the text.
    text += fmt::format("Path={}\n", entry_value(*folder));
    if (!icon->empty()) text += fmt::format("Icon={}\n", entry_value(*icon));
    text += "Terminal=false\n";
    text += "Categories=Game;\n";
    return text;
}

Result<fs::path> write_shortcut(const fs::path& folder, const ShortcutTarget& target) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fs_error(ec).context(fmt::format("cannot create {}", display_path(folder))));
#ifdef _WIN32
    const fs::path link = folder / fs::path(SHELL_LINK_FILE);
    const platform::ShellLink contents{target.launcher, target.game_folder, target.launcher,
                                       std::string(SHORTCUT_COMMENT)};
    if (auto written = platform::write_shell_link(link, contents); !written)
        return std::unexpected(written.error().context(fmt::format("cannot write {}", display_path(link))));
    return link;
#else
    const fs::path entry_file = folder / DESKTOP_ENTRY_FILE;
    // Without icon data the path stays empty, which both leaves the Icon line out of the entry and
    // skips writing the file.
    const fs::path icon_file = target.icon_png.empty() ? fs::path() : folder / DESKTOP_ICON_FILE;
    auto text = desktop_entry(target, icon_file);
    if (!text) return std::unexpected(text.error().context(fmt::format("cannot describe {}", display_path(target.launcher))));
    // The icon goes first, so a new entry never names an icon that is not there yet; if it cannot
    // be written, the entry is not written either.
    if (!icon_file.empty()) TRY(write_whole_file(icon_file, target.icon_png));
    TRY(write_whole_file(entry_file, *text));
    return entry_file;
#endif
}

std::vector<fs::path> shortcut_folders() {
    std::vector<fs::path> folders;
    // A folder that cannot be resolved is left out, so the result may hold two folders, one or
    // none.
    for (const auto kind : {platform::KnownFolder::Programs, platform::KnownFolder::Desktop}) {
        if (auto folder = platform::known_folder(kind)) folders.push_back(std::move(*folder));
    }
    return folders;
}

// Each folder is tried on its own: a failure is logged and the next folder still gets its
// shortcut. The result lists only the shortcuts that were written.
std::vector<fs::path> update_shortcuts(const ShortcutTarget& target) {
    std::vector<fs::path> made;
    const auto folders = shortcut_folders();
    if (folders.empty()) logging::relocate().warn("no folder for a shortcut to the launcher");
    for (const auto& folder : folders) {
        if (auto shortcut = write_shortcut(folder, target)) {
            logging::relocate().info("shortcut to the launcher: {}", display_path(*shortcut));
            made.push_back(std::move(*shortcut));
        } else {
            logging::relocate().warn("could not make a shortcut to the launcher: {:#}", shortcut.error());
        }
    }
    return made;
}

namespace {

// A file that cannot be opened reads as an empty string, in which leads_to finds no match, so an
// unreadable shortcut is left where it is.
std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the shortcut `file` starts the launcher in `game_folder`: the
// desktop entry's working folder, or the folder as the shell link keeps it
// (UTF-16, the working folder and the launcher's path both hold it).
bool leads_to(const fs::path& file, const fs::path& game_folder) {
    const std::string bytes = file_bytes(file);
#ifdef _WIN32
    const std::wstring wide = game_folder.wstring();
    const std::string needle(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
    // An empty search text would be found in every file, so an empty folder is ruled out first.
    return !wide.empty() && bytes.find(needle) != std::string::npos;
#else
    const auto folder = path_utf8(game_folder);
    // The folder is escaped just as desktop_entry escapes it, and the closing line break makes the
    // match cover the whole value: /g/a does not match an entry for /g/ab.
    return folder && bytes.find("\nPath=" + entry_value(*folder) + "\n") != std::string::npos;
#endif
}

}  // namespace

std::vector<fs::path> remove_shortcuts_to(const fs::path& game_folder) {
    std::vector<fs::path> removed;
#ifdef _WIN32
    const std::vector<std::string_view> names = {SHELL_LINK_FILE};
#else
    const std::vector<std::string_view> names = {DESKTOP_ENTRY_FILE, DESKTOP_ICON_FILE};
#endif
    for (const fs::path& folder : shortcut_folders()) {
        // The first name has to be the shortcut itself, since its contents decide for the whole
        // group; an icon says nothing about the game folder.
        const fs::path shortcut = folder / fs::path(names.front());
        std::error_code ec;
        // The status is taken without following links, so a symbolic link under the shortcut's
        // name is passed over, as is a shortcut that leads to another game folder.
        if (!fs::is_regular_file(fs::symlink_status(shortcut, ec)) || !leads_to(shortcut, game_folder)) continue;
        for (std::string_view name : names) {
            const fs::path file = folder / fs::path(name);
            // An entry made without an icon has no second file, which is not worth a warning.
            if (!fs::exists(fs::symlink_status(file, ec))) continue;
            if (auto gone = platform::remove_file(file); !gone) {
                logging::app().warn("cannot remove the shortcut {}: {:#}", display_path(file), gone.error());
                continue;
            }
            removed.push_back(file);
        }
    }
    return removed;
}

}  // namespace launcher
