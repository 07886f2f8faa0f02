// The launcher's window frame: the backdrop with its rounded corners, the
// title strip (drag to move, "—" and "×"), the logo and the glass panel that
// holds the screen's content.
//
// The frame knows the pictures it paints and nothing of the screen's state:
// the panel's content comes in as a function. Everything here runs on the GUI
// thread, between ImGui::NewFrame and ImGui::Render.
#pragma once

#include <functional>

#include <imgui.h>

#include "gui/theme.h"

namespace launcher {

class Gui;

// The textures the frame paints.
struct FramePictures {
    ImTextureID backdrop = nullptr;
    ImTextureID logo = nullptr;
    ImTextureID glass = nullptr;
};

// Draws the panel's content into `panel` (inside the glass's margins), at
// least `min_height` tall.
using PanelContents = std::function<void(Layout& panel, float min_height)>;

// The launcher's per-frame UI: backdrop, title strip and buttons, logo, glass
// panel and its content. Opens the root ImGui window covering the display.
// `shown`, when given, is cleared and then receives what the frame and the
// panel show, in drawing order.
void draw_window(const FramePictures& pictures, Gui& gui, ShownItems* shown, const PanelContents& panel);
// The body of the window below the title strip: logo, gap, glass panel.
void window_body(Layout& body, const FramePictures& pictures, const PanelContents& panel);

// Sizes of the frame.
inline constexpr float CORNER_RADIUS = 16.0f;
inline constexpr float TITLE_STRIP_HEIGHT = 38.0f;
inline const ImVec2 LOGO_SIZE{560.0f, 160.16f};
inline constexpr float PANEL_MIN_CONTENT_HEIGHT = 234.0f;

}  // namespace launcher
