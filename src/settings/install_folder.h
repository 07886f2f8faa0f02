// Which folder an install goes into when the player chooses one. A folder
// that already holds the game, or the launcher's own files of an earlier
// install, or nothing at all is the install folder itself; any other folder
// (Documents, Downloads, a drive's root) gets the game in a folder of its own
// inside it, `quorvel`, as the store launchers do, so that the client's
// folders never mix with the player's files.
//
// Looks at the disk anew on every call; the GUI thread calls it when the
// player has chosen a folder, before the path line shows where the game goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher {

// The folder made inside a chosen folder that holds other things.
inline constexpr std::string_view OWN_FOLDER_NAME = "quorvel";

// Where an install into the `chosen` folder goes: `chosen` itself when it is
// empty or does not exist, holds the game (in it or one level below, as
// locate_game_exe finds it), or holds the launcher's own files of an earlier
// install (its record or its cache); `chosen`/quorvel when that folder is
// there already, else `chosen`/quorvel for any other folder. `ignored` is a
// file that does not count as content (the running launcher, which the
// player may have put in the folder meant for the game).
std::filesystem::path install_folder_for(const std::filesystem::path& chosen,
                                         const std::optional<std::filesystem::path>& ignored = std::nullopt);

}  // namespace launcher
