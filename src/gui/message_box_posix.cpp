// The information box on Linux: a small framed window of the launcher's own
// with the caption as its title, the text, and "OK". Enter, Escape, the
// button or the window's close box dismiss it. The text always goes to
// standard error as well, so that it is seen when there is no display at all
// (then the window is simply not shown).
//
// The Windows build shows the system's box instead (message_box_win32.cpp).

#include <cstdio>
#include <memory>
#include <string>

#include <imgui.h>

#include "gui/message_box.h"

#include "base/log.h"
#include "base/platform.h"
#include "gui/assets.h"
#include "gui/shell.h"

namespace launcher {

namespace {

constexpr float FONT_SIZE = 15.0f;
constexpr float PADDING = 20.0f;
const ImVec2 BUTTON_SIZE(96.0f, 32.0f);

// Basic Latin, Latin-1 and the general punctuation (dashes, ellipsis).
constexpr ImWchar GLYPH_RANGES[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};

// The shell blends premultiplied colours.
ImVec4 premultiplied(int r, int g, int b, float alpha = 1.0f) {
    return ImVec4(r / 255.0f * alpha, g / 255.0f * alpha, b / 255.0f * alpha, alpha);
}

void apply_box_style() {
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(PADDING, PADDING);
    style.WindowBorderSize = 0.0f;
    style.WindowRounding = 0.0f;
    style.FrameRounding = 8.0f;
    style.FrameBorderSize = 1.0f;
    ImVec4* colours = style.Colors;
    colours[ImGuiCol_WindowBg] = premultiplied(30, 26, 24);
    colours[ImGuiCol_Text] = premultiplied(241, 236, 230);          // cream
    colours[ImGuiCol_Button] = premultiplied(232, 161, 90);         // amber
    colours[ImGuiCol_ButtonHovered] = premultiplied(236, 176, 116);  // light amber
    colours[ImGuiCol_ButtonActive] = premultiplied(184, 115, 51);    // bronze
    colours[ImGuiCol_Border] = premultiplied(139, 58, 30);          // umber
    colours[ImGuiCol_NavHighlight] = premultiplied(245, 226, 204, 0.6f);
}

void load_box_font() {
    const std::string_view sans = font_sans();
    if (sans.empty()) return;  // ImGui's own font still shows the text, minus the dash
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are built into the executable
    ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<char*>(sans.data()), static_cast<int>(sans.size()),
                                               FONT_SIZE, &config, GLYPH_RANGES);
}

class MessageBoxScreen final : public Screen {
public:
    explicit MessageBoxScreen(std::string text) : text_(std::move(text)) {
        apply_box_style();
        load_box_font();
    }

    void poll() override {}

    void draw(Gui& gui) override {
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("##message", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);

        ImGui::PushTextWrapPos(io.DisplaySize.x - PADDING);
        ImGui::TextUnformatted(text_.data(), text_.data() + text_.size());
        ImGui::PopTextWrapPos();

        ImGui::SetCursorPos(
            ImVec2(io.DisplaySize.x - PADDING - BUTTON_SIZE.x, io.DisplaySize.y - PADDING - BUTTON_SIZE.y));
        ImGui::PushStyleColor(ImGuiCol_Text, premultiplied(27, 27, 29));  // ink on amber
        const bool ok = ImGui::Button("OK", BUTTON_SIZE);
        ImGui::PopStyleColor();
        if (!focused_) {
            ImGui::SetItemDefaultFocus();
            focused_ = true;
        }

        const bool key = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)) ||
                         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
        if (ok || key) gui.close();
        ImGui::End();
    }

private:
    std::string text_;
    bool focused_ = false;
};

}  // namespace

void show_info_box(std::string_view caption, std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);

    WindowOptions options;
    options.title = std::string(caption);
    options.width = 440;
    options.height = 130;
    options.decorated = true;
    options.transparent = false;
    options.centred = true;
    auto shown = run_window(options, [text = std::string(text)](Gui&) -> std::unique_ptr<Screen> {
        return std::make_unique<MessageBoxScreen>(text);
    });
    if (!shown) logging::app().debug("no message box window: {:#}", shown.error());
}

}  // namespace launcher
