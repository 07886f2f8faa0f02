// The process entry of the windowed launcher: logging, the single-instance
// lock, the window, the exit status. No command-line arguments are read.
//
// Exit status 0 after a normal close and when another launcher already runs;
// 1 when no window or renderer can be made ("Error: ..." on standard error).

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "app.h"
#include "assets.h"
#include "build_config.h"
#include "instance.h"
#include "log.h"
#include "platform.h"
#include "shell.h"
#include "theme.h"

namespace {

// The screen factory: the fonts first, rasterised for the display's pixel
// density, so that the shell uploads a complete atlas; then the state.
std::unique_ptr<Screen> make_screen(Gui& gui) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (!font_atlas_built(atlas)) build_font_atlas(atlas, gui.pixel_scale());
    return make_launcher_state(gui);
}

}  // namespace

int main() {
    logging::install();

    InstanceLock lock = acquire_instance_lock();
    if (lock.kind == InstanceLock::Kind::AlreadyRunning) {
        platform::show_info_box(APPLICATION_NAME, kAlreadyRunningText);
        return 0;
    }

    WindowOptions options;
    options.title = std::string(APPLICATION_NAME);
    options.icon = window_icon();

    const Result<> shown = run_window(options, make_screen);

    // Closing the handle releases the lock; the file stays on disk.
    if (lock.kind == InstanceLock::Kind::Held) lock.handle.close();

    if (!shown) {
        fmt::print(stderr, "Error: {:#}\n", shown.error());
        return 1;
    }
    return 0;
}
