// The window shell: one GLFW window with an OpenGL 3 renderer and Dear ImGui.
//
// The screen code (app.*, frame.*, theme.*) talks to the shell only through
// `Gui`, the "GUI context handle": texture upload, window commands and
// repaint requests.
// Tests drive the screen against a headless Gui (no window, no GPU).
// Everything here runs on the GUI thread, except the function returned by
// repaint_handle(), which may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <imgui.h>

#include "base/error.h"
#include "gui/assets.h"

namespace launcher {

struct Texture {
    ImTextureID id = nullptr;
    ImVec2 size;  // in texels
};

class Gui {
public:
    virtual ~Gui() = default;

    // Uploads a premultiplied RGBA image with linear filtering, clamped edges
    // and no mipmaps. The texture lives as long as the Gui.
    virtual Texture load_texture(std::string_view name, const TextureImage& image) = 0;

    // Window commands, honoured after the current frame.
    virtual void close() = 0;
    virtual void minimise() = 0;
    // Starts moving the window with the pointer (a real OS move where possible).
    virtual void start_drag() = 0;
    // Brings the window to the front (restored when minimised), as far as
    // the platform lets it: a second start of the launcher asks for it.
    virtual void raise() {}

    // An animation wants the next frame at once, without waiting for input.
    virtual void request_frame() = 0;

    // A thread-safe function that wakes the loop for a repaint
    // (glfwPostEmptyEvent); handed to install workers.
    virtual std::function<void()> repaint_handle() = 0;

    // Device pixels per logical point on the window's display (2 on a
    // double-density screen); fonts are rasterised at this density.
    virtual float pixel_scale() const { return 1.0f; }
};

// What the shell runs every frame.
class Screen {
public:
    virtual ~Screen() = default;
    virtual void poll() = 0;        // the logic step
    virtual void draw(Gui& gui) = 0;  // the UI step, inside ImGui::NewFrame/Render
};

struct WindowOptions {
    std::string title;
    int width = 900;   // logical points; scaled by the display's content scale
    int height = 520;
    RgbaImage icon;    // empty: the system's default icon
    // The launcher's main window paints its own frame on a see-through
    // surface; small helper windows (the message box) keep the system frame.
    bool decorated = false;
    bool transparent = true;
    // Centred on the work area of its monitor instead of placed by the
    // system. Either way a window that does not fit the work area at the
    // display's scale is scaled down to fit, its logical size kept.
    bool centred = false;
};

// Opens the window, calls `make_screen` once (after the window and renderer
// exist), then runs frames until the window closes. The loop sleeps until
// input, a repaint request or an animation frame is due. Returns an error
// when no window or renderer can be made.
Result<> run_window(const WindowOptions& options,
                    const std::function<std::unique_ptr<Screen>(Gui&)>& make_screen);

}  // namespace launcher
