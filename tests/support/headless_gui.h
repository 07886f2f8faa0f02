// Running the screen without a window or a GPU: a Gui that records what the
// screen asks of the shell, and a real ImGui context with the launcher's
// fonts, a 900 x 520 display and mouse input fed by the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <imgui.h>
// The tests drive and read ImGui's own state, which the launcher has no reason
// to offer: they put the keyboard focus on an item and show or hide it, read
// the focused and the active item, and look into the tooltip window. That
// state is only in ImGui's internal header.
#include <imgui_internal.h>

#include "gui/shell.h"
#include "gui/theme.h"

// Dear ImGui's vectors live in the global namespace, so their comparison and
// printing for test messages do too (argument-dependent lookup finds them there).
inline bool operator==(ImVec2 a, ImVec2 b) { return a.x == b.x && a.y == b.y; }
inline std::ostream& operator<<(std::ostream& out, ImVec2 v) { return out << "(" << v.x << ", " << v.y << ")"; }

namespace launcher {

class HeadlessGui : public Gui {
public:
    struct Upload {
        std::string name;
        int width;
        int height;
        ImTextureID id;
    };

    Texture load_texture(std::string_view name, const TextureImage& image) override {
        // Ids 1, 2, 3, ... never collide with the font atlas's (null).
        auto id = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(uploads.size() + 1));
        uploads.push_back({std::string(name), image.width, image.height, id});
        return {id, ImVec2(static_cast<float>(image.width), static_cast<float>(image.height))};
    }
    void close() override { ++closes; }
    void minimise() override { ++minimises; }
    void start_drag() override { ++drags; }
    void raise() override { ++raises; }
    void request_frame() override { ++frame_requests; }
    std::function<void()> repaint_handle() override {
        return [count = repaints] { count->fetch_add(1); };
    }

    ImTextureID texture(std::string_view name) const {
        for (const Upload& upload : uploads)
            if (upload.name == name) return upload.id;
        return nullptr;
    }

    std::vector<Upload> uploads;
    int closes = 0;
    int minimises = 0;
    int drags = 0;
    int raises = 0;
    int frame_requests = 0;
    std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
};

// One ImGui context for one test. Frames run the given body between
// NewFrame and Render; time advances by `delta` seconds per frame.
class HeadlessImGui {
public:
    HeadlessImGui() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(900.0f, 520.0f);
        io.DeltaTime = 1.0f / 60.0f;
        // As a platform backend does: every named key has a slot in KeysDown.
        for (int key = 0; key < ImGuiKey_COUNT; ++key) io.KeyMap[key] = 256 + key;
        install_theme(make_theme().dark);
        build_font_atlas(*io.Fonts);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    ImDrawData* frame(const std::function<void()>& body, float delta = 1.0f / 60.0f) {
        ImGui::GetIO().DeltaTime = delta;
        ImGui::NewFrame();
        body();
        ImGui::Render();
        return ImGui::GetDrawData();
    }

    // Runs `body` inside a plain, unpadded window over the whole display.
    ImDrawData* window_frame(const std::function<void()>& body, float delta = 1.0f / 60.0f) {
        return frame(
            [&] {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
                ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
                ImGui::Begin("test", nullptr,
                             ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                 ImGuiWindowFlags_NoSavedSettings);
                ImGui::PopStyleVar();
                body();
                ImGui::End();
            },
            delta);
    }

    void move_mouse(ImVec2 at) { ImGui::GetIO().MousePos = at; }
    void mouse_down(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    void key_down(ImGuiKey key, bool down) { ImGui::GetIO().KeysDown[ImGui::GetIO().KeyMap[key]] = down; }
    // The modifier as a backend reports it, beside the keys.
    void shift_down(bool down) { ImGui::GetIO().KeyShift = down; }
    void mouse_away() { ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX); }

private:
    ImGuiContext* context_ = nullptr;
};

// --- Printing and comparing in assertions ---------------------------------------

inline std::ostream& operator<<(std::ostream& out, Rgba c) {
    return out << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

inline std::ostream& operator<<(std::ostream& out, const Rect& r) { return out << r.Min << "-" << r.Max; }

// --- Reading draw data -----------------------------------------------------------

struct PaintedVertex {
    ImVec2 pos;
    Rgba colour;
    ImTextureID texture;
    int list;      // index of the draw list in the frame
    int command;   // index of the command in that list
    unsigned index;  // position of the vertex's first use in the index buffer
};

// Every vertex used by every command, in drawing order.
inline std::vector<PaintedVertex> painted_vertices(const ImDrawData* data) {
    std::vector<PaintedVertex> out;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (int c = 0; c < list->CmdBuffer.Size; ++c) {
            const ImDrawCmd& cmd = list->CmdBuffer[c];
            if (cmd.UserCallback) continue;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                const unsigned at = cmd.IdxOffset + i;
                const ImDrawVert& v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(at)])];
                out.push_back({v.pos, from_u32(v.col), cmd.TextureId, l, c, at});
            }
        }
    }
    return out;
}

// The bounding box of the vertices painted in exactly `colour`.
inline Rect bounds_of_colour(const ImDrawData* data, Rgba colour, bool* found = nullptr) {
    Rect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    bool any = false;
    for (const PaintedVertex& v : painted_vertices(data)) {
        if (v.colour != colour) continue;
        box.Add(v.pos);
        any = true;
    }
    if (found) *found = any;
    return box;
}

inline bool has_colour(const ImDrawData* data, Rgba colour) {
    bool found = false;
    bounds_of_colour(data, colour, &found);
    return found;
}

}  // namespace launcher
