#include "gui/frame.h"

#include <utility>

#include "gui/shell.h"

namespace launcher {

namespace {

Rect round_rect_to_32nds(Rect r) {
    return {ImVec2(round_to_32nds(r.Min.x), round_to_32nds(r.Min.y)),
            ImVec2(round_to_32nds(r.Max.x), round_to_32nds(r.Max.y))};
}

constexpr ImGuiWindowFlags ROOT_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse;

void title_strip(Rect strip, Gui& gui) {
    // Registered after the glyph buttons: in ImGui the first item under the
    // pointer keeps it, so the buttons win where they overlap the strip.
    // Only the pointer moves a window: the keyboard never stops on the strip.
    const Response handle = drag_area(strip, "title_strip");
    const bool held = handle.held;
    // One drag start per press: the frame in which the pointer, held down on
    // the strip, has moved past the drag threshold.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID started_key = salted_id(handle.id, "drag");
    if (held && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        if (!storage->GetBool(started_key)) {
            storage->SetBool(started_key, true);
            gui.start_drag();
        }
    } else if (!held) {
        storage->SetBool(started_key, false);
    }
}

}  // namespace

void draw_window(const FramePictures& pictures, Gui& gui, ShownItems* shown, const PanelContents& panel) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("quorvel Launcher", nullptr, ROOT_FLAGS);
    ImGui::PopStyleVar(3);
    if (shown) shown->clear();

    const ImVec2 origin = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    const Rect area = round_rect_to_32nds(Rect(origin, ImVec2(origin.x + size.x, origin.y + size.y)));
    ImDrawList* painter = ImGui::GetWindowDrawList();

    painter->AddImageRounded(pictures.backdrop, area.Min, area.Max, ImVec2(0, 0), ImVec2(1, 1),
                             IM_COL32_WHITE, CORNER_RADIUS, ImDrawFlags_RoundCornersAll);

    const Rect strip(area.Min, ImVec2(area.Max.x, area.Min.y + TITLE_STRIP_HEIGHT));
    Layout buttons(Rect(ImVec2(strip.Min.x + 12.0f, strip.Min.y + 6.0f), ImVec2(strip.Max.x - 12.0f, strip.Max.y - 6.0f)),
                   Layout::Direction::RightToLeft, Layout::Align::Center, gui, shown);
    if (title_button(buttons, "\u00D7", palette::ERROR_RED).clicked) gui.close();
    if (title_button(buttons, "\u2014", palette::CAPTION_GREY).clicked) gui.minimise();
    title_strip(strip, gui);

    Layout body(Rect(ImVec2(area.Min.x + 34.0f, area.Min.y + 8.0f), ImVec2(area.Max.x - 34.0f, area.Max.y - 8.0f)),
                Layout::Direction::TopDown, Layout::Align::Start, gui, shown);
    window_body(body, pictures, panel);

    ImGui::End();
}

void window_body(Layout& body, const FramePictures& pictures, const PanelContents& panel) {
    ImDrawList* painter = body.painter();

    // The logo, centred in a child area as wide as the body.
    Layout logo_area = body.child(Rect(body.cursor(), body.max_rect().Max), Layout::Direction::TopDown,
                                  Layout::Align::Center);
    const Rect logo = logo_area.allocate(LOGO_SIZE);
    plain_item(logo);
    painter->AddImage(pictures.logo, logo.Min, logo.Max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE);
    body.allocate(ImVec2(body.max_rect().GetWidth(), logo_area.min_rect().GetHeight()));

    body.add_space(6.0f);

    // The glass goes under the panel's content but its size is known only
    // afterwards: the content is drawn into channel 1, the glass into 0.
    painter->ChannelsSplit(2);
    painter->ChannelsSetCurrent(1);
    const ImVec2 margin(16.0f, 14.0f);
    const ImVec2 top = body.cursor();
    Layout content_area = body.child(Rect(ImVec2(top.x + margin.x, top.y + margin.y),
                                     ImVec2(body.max_rect().Max.x - margin.x, body.max_rect().Max.y - margin.y)),
                              Layout::Direction::TopDown, Layout::Align::Start);
    panel(content_area, PANEL_MIN_CONTENT_HEIGHT);
    // The rows take the whole width, so the panel spans the body.
    const Rect content = content_area.min_rect();
    const Rect glass(ImVec2(content_area.max_rect().Min.x - margin.x, content.Min.y - margin.y),
                       ImVec2(content_area.max_rect().Max.x + margin.x, content.Max.y + margin.y));
    body.allocate(glass.GetSize());

    painter->ChannelsSetCurrent(0);
    painter->AddImageRounded(pictures.glass, glass.Min, glass.Max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE,
                             14.0f, ImDrawFlags_RoundCornersAll);
    stroke_inside(painter, glass, 14.0f, premultiply(palette::PALE_SAND.with_alpha(46)), 1.0f);
    painter->ChannelsMerge();

    ShownItem item;
    item.kind = ShownItem::Kind::Glass;
    item.rect = glass;
    body.record(std::move(item));
}

}  // namespace launcher
