// The message boxes on Linux: a small framed window of the launcher's own
// with the caption as its title, the text, and "OK". Enter, Escape, the
// button or the window's close box dismiss it. Where that window cannot be
// made (no OpenGL 3, no display), the desktop's dialog program shows the
// text, and without one it goes to standard error. The information text goes
// to standard error in any case, so that it is seen when there is no display
// at all.
//
// The Windows build shows the system's box instead (message_box_win32.cpp).

#include <algorithm>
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

// Width of the box, and its height for a text of `lines` wrapped lines (one
// or two lines take the smallest box).
constexpr int BOX_WIDTH = 440;
constexpr int BOX_MIN_HEIGHT = 130;
int box_height(int lines) {
    const int height = static_cast<int>(PADDING * 3 + BUTTON_SIZE.y) + lines * static_cast<int>(FONT_SIZE * 1.25f);
    return std::max(BOX_MIN_HEIGHT, height);
}

// A rough count of the lines `text` takes in the box: its own line breaks,
// and about 50 characters of DejaVu Sans at 15 to a wrapped line.
int wrapped_lines(std::string_view text) {
    int lines = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines += 1 + static_cast<int>((end - start) / 50);
        start = end + 1;
    }
    return lines;
}

// The launcher's own box; false when its window cannot be made.
bool show_own_box(std::string_view caption, std::string_view text) {
    WindowOptions options;
    options.title = std::string(caption);
    options.width = BOX_WIDTH;
    options.height = box_height(wrapped_lines(text));
    options.decorated = true;
    options.transparent = false;
    options.centred = true;
    auto shown = run_window(options, [text = std::string(text)](Gui&) -> std::unique_ptr<Screen> {
        return std::make_unique<MessageBoxScreen>(text);
    });
    if (!shown) logging::app().debug("no message box window: {:#}", shown.error());
    return shown.has_value();
}

void show_box(platform::MessageKind kind, std::string_view caption, std::string_view text) {
    if (show_own_box(caption, text)) return;
    if (platform::show_desktop_message(kind, caption, text)) return;
    // The information text is on standard error already.
    if (kind == platform::MessageKind::Error) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        std::fflush(stderr);
    }
}

}  // namespace

void show_info_box(std::string_view caption, std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
    show_box(platform::MessageKind::Information, caption, text);
}

void show_error_box(std::string_view caption, std::string_view text) {
    show_box(platform::MessageKind::Error, caption, text);
}

}  // namespace launcher
