// The painted controls in real ImGui frames: sizes, colours, animations
// driven by the frame time, clicks, clipping, and the progress bar.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "gui/theme.h"
#include "support/headless_gui.h"

namespace launcher {

namespace {

// Vertices in a fill's own colour are its inner polygon: anti-aliasing puts
// them half a pixel inside the shape's edge.
constexpr float AA = 0.5f;

void expect_rect_near(const Rect& actual, const Rect& expected, float tolerance = 0.01f) {
    EXPECT_NEAR(actual.Min.x, expected.Min.x, tolerance) << actual << " vs " << expected;
    EXPECT_NEAR(actual.Min.y, expected.Min.y, tolerance) << actual << " vs " << expected;
    EXPECT_NEAR(actual.Max.x, expected.Max.x, tolerance) << actual << " vs " << expected;
    EXPECT_NEAR(actual.Max.y, expected.Max.y, tolerance) << actual << " vs " << expected;
}

Rect inset(Rect r, float by) {
    r.Expand(-by);
    return r;
}

// One button placed at (100, 100) in every frame.
class ButtonBench : public ::testing::Test {
protected:
    // ImGui learns which window is under the pointer from the frame before:
    // the window must exist once before anything in it can be hovered.
    void SetUp() override {
        imgui.mouse_away();
        play_frame();
    }

    ImDrawData* frame(const RichText& label, const ButtonPalette& palette, std::optional<ImVec2> size, bool enabled,
                      float delta = 1.0f / 60.0f) {
        return imgui.window_frame(
            [&] {
                Layout layout(Rect(100, 100, 800, 400), Layout::Direction::TopDown, Layout::Align::Start, gui);
                response = painted_button(layout, label, palette, size, enabled);
            },
            delta);
    }
    ImDrawData* play_frame(bool enabled = true, float delta = 1.0f / 60.0f) {
        return frame(play, primary_palette(), ImVec2(190, 46), enabled, delta);
    }
    void click_at(ImVec2 at) {
        imgui.move_mouse(at);
        imgui.mouse_down(true);
        play_frame();
        imgui.mouse_down(false);
        play_frame();
    }

    HeadlessImGui imgui;
    HeadlessGui gui;
    Response response;
    const RichText play{"Play", 19.0f, true};
    const Rect play_rect{ImVec2(100, 100), ImVec2(290, 146)};
};

}  // namespace

TEST_F(ButtonBench, SizeIsTheFixedSizeOrTheLabelPlusPadding) {
    const RichText change{"Change\u2026", std::nullopt};
    const ImVec2 label = change.measure();
    EXPECT_FLOAT_EQ(label.y, 14.95f);  // the Button text style
    frame(change, secondary_palette(), std::nullopt, true);
    EXPECT_FLOAT_EQ(response.rect.GetWidth(), label.x + 28.0f);
    EXPECT_FLOAT_EQ(response.rect.GetHeight(), label.y + 16.0f);

    play_frame();
    expect_rect_near(response.rect, play_rect, 0.0f);
}

TEST_F(ButtonBench, IdleButtonPaintsFillBorderAndCentredLabel) {
    imgui.mouse_away();
    ImDrawData* data = play_frame();
    const ButtonPalette palette = primary_palette();
    bool found = false;
    expect_rect_near(bounds_of_colour(data, palette.fill, &found), inset(play_rect, AA));
    EXPECT_TRUE(found);
    EXPECT_TRUE(has_colour(data, palette.stroke));
    const Rect label = bounds_of_colour(data, palette.text, &found);
    ASSERT_TRUE(found);
    // Centred to within the pixel snap of the text's origin.
    EXPECT_NEAR(label.GetCenter().x, play_rect.GetCenter().x, 1.5f);
    EXPECT_NEAR(label.GetCenter().y, play_rect.GetCenter().y, 3.0f);
    EXPECT_EQ(gui.frame_requests, 0);  // nothing moves, nothing is asked for
}

TEST_F(ButtonBench, HoverFadesInWithinFifteenHundredths) {
    const ButtonPalette palette = primary_palette();
    imgui.mouse_away();
    play_frame();
    imgui.move_mouse(play_rect.GetCenter());
    // 0.15 s in steps of 0.0375 s: a quarter of the way per frame.
    ImDrawData* data = play_frame(true, 0.0375f);
    EXPECT_TRUE(has_colour(data, mix_colour(palette.fill, palette.fill_hover, 0.25f)));
    EXPECT_GT(gui.frame_requests, 0);
    data = play_frame(true, 0.0375f);
    EXPECT_TRUE(has_colour(data, mix_colour(palette.fill, palette.fill_hover, 0.5f)));
    play_frame(true, 0.0375f);
    data = play_frame(true, 0.0375f);
    EXPECT_TRUE(has_colour(data, palette.fill_hover));
    EXPECT_TRUE(has_colour(data, palette.stroke_hover));
    EXPECT_TRUE(response.hovered);

    // Settled: no more frames asked for.
    const int requests = gui.frame_requests;
    play_frame();
    EXPECT_EQ(gui.frame_requests, requests);

    // Leaving fades it out again.
    imgui.mouse_away();
    data = play_frame(true, 0.075f);
    EXPECT_TRUE(has_colour(data, mix_colour(palette.fill, palette.fill_hover, 0.5f)));
}

TEST_F(ButtonBench, PressShrinksTheBodyAboutItsCentreLabelUnscaled) {
    const ButtonPalette palette = primary_palette();
    imgui.move_mouse(play_rect.GetCenter());
    ImDrawData* data = play_frame(true, 0.2f);  // fully hovered
    const Rect label_before = bounds_of_colour(data, palette.text);

    imgui.mouse_down(true);
    data = play_frame(true, 0.04f);  // half of 0.08 s
    Rect half_pressed = play_rect;
    half_pressed.Expand(ImVec2(-190 * 0.0225f / 2, -46 * 0.0225f / 2));
    expect_rect_near(bounds_of_colour(data, palette.fill_hover), inset(half_pressed, AA), 0.02f);
    EXPECT_TRUE(response.held);

    data = play_frame(true, 0.04f);
    Rect pressed = play_rect;
    pressed.Expand(ImVec2(-190 * 0.045f / 2, -46 * 0.045f / 2));  // 95.5 % of the size
    expect_rect_near(bounds_of_colour(data, palette.fill_hover), inset(pressed, AA), 0.02f);
    const Rect label_after = bounds_of_colour(data, palette.text);
    expect_rect_near(label_after, label_before, 0.0f);
    EXPECT_FALSE(response.clicked);  // a press is not yet a click
}

TEST_F(ButtonBench, ClickSendsAFadingPulseRingForFourTenths) {
    const ButtonPalette palette = primary_palette();
    imgui.move_mouse(play_rect.GetCenter());
    play_frame();
    imgui.mouse_down(true);
    play_frame(true, 0.1f);  // fully pressed: the body is 95.5 %
    imgui.mouse_down(false);
    ImDrawData* data = play_frame(true, 0.1f);  // release: the click; press fades to 0 within 0.08 s
    EXPECT_TRUE(response.clicked);

    // t = 0: the ring starts 1 pixel outside the body, at 70 % of amber.
    bool found = false;
    Rect ring = bounds_of_colour(data, scale_colour(palette.pulse, 0.7f), &found);
    ASSERT_TRUE(found);
    Rect expected = play_rect;
    expected.Expand(1.0f);
    // An outline 2 wide outside that rectangle; ImGui's anti-aliased line
    // reaches one more pixel out.
    constexpr float REACH = 2.0f + 1.0f + 0.01f;
    EXPECT_LE(ring.Min.x, expected.Min.x);
    EXPECT_GE(ring.Min.x, expected.Min.x - REACH);
    EXPECT_LE(ring.Max.y - expected.Max.y, REACH);
    const int requests = gui.frame_requests;

    // t = 0.5: k = 0.5, growth 1 + 6 * 0.75 = 5.5, colour 35 % of amber.
    data = play_frame(true, 0.2f);
    ring = bounds_of_colour(data, scale_colour(palette.pulse, 0.35f), &found);
    ASSERT_TRUE(found);
    expected = play_rect;
    expected.Expand(5.5f);
    EXPECT_LE(ring.Min.x, expected.Min.x);
    EXPECT_GE(ring.Min.x, expected.Min.x - REACH);
    EXPECT_GT(gui.frame_requests, requests);  // keeps animating without input

    // t = 1: gone, and no more frames are asked for.
    imgui.mouse_away();
    play_frame(true, 0.2f);
    const int after = gui.frame_requests;
    data = play_frame(true, 0.2f);
    EXPECT_EQ(gui.frame_requests, after);
    // Everything painted lies within the button and its border's
    // anti-aliasing (1.5 pixels); a ring would reach 7 and more.
    Rect reach = play_rect;
    reach.Expand(1.51f);
    for (const PaintedVertex& v : painted_vertices(data)) {
        if (v.colour.a > 0 && v.list == 0) {
            EXPECT_TRUE(reach.Contains(v.pos)) << "painted at " << v.pos;
        }
    }
}

TEST_F(ButtonBench, DisabledButtonIsDimAndDeaf) {
    const ButtonPalette palette = primary_palette();
    imgui.move_mouse(play_rect.GetCenter());
    ImDrawData* data = play_frame(false);
    // Fill, border and label at 45 %, alpha included; no hover colour.
    EXPECT_TRUE(has_colour(data, scale_colour(palette.fill, 0.45f)));
    EXPECT_TRUE(has_colour(data, scale_colour(palette.stroke, 0.45f)));
    EXPECT_TRUE(has_colour(data, scale_colour(palette.text, 0.45f)));
    EXPECT_FALSE(has_colour(data, palette.fill));

    imgui.mouse_down(true);
    data = play_frame(false, 0.2f);
    EXPECT_FALSE(response.held);
    EXPECT_NE(ImGui::GetCurrentContext()->ActiveId, response.id);
    expect_rect_near(bounds_of_colour(data, scale_colour(palette.fill, 0.45f)), inset(play_rect, AA));  // no shrink
    imgui.mouse_down(false);
    data = play_frame(false, 0.2f);
    EXPECT_FALSE(response.clicked);
    EXPECT_FALSE(has_colour(data, scale_colour(palette.pulse, 0.7f)));
    EXPECT_EQ(gui.frame_requests, 0);
}

TEST_F(ButtonBench, EnabledButtonClicksOnRelease) {
    click_at(play_rect.GetCenter());
    EXPECT_TRUE(response.clicked);
    play_frame();
    EXPECT_FALSE(response.clicked);  // once per click
}

TEST_F(ButtonBench, TheKeyboardFocusWearsTheRingAndEnterPresses) {
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    imgui.mouse_away();
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGui::SetFocusID(response.id, ImGui::FindWindowByName("test"));

    // Focused after a mouse click: no ring.
    g.NavDisableHighlight = true;
    EXPECT_FALSE(has_colour(play_frame(), FOCUS_RING_COLOUR));

    // Focused by the keyboard: the ring, 2 wide, 3 outside the body.
    g.NavDisableHighlight = false;
    bool found = false;
    const Rect ring = bounds_of_colour(play_frame(), FOCUS_RING_COLOUR, &found);
    ASSERT_TRUE(found);
    Rect outer = play_rect;
    outer.Expand(FOCUS_RING_GAP + FOCUS_RING_WIDTH);
    // Its outer edge lies on that rectangle; anti-aliasing reaches a pixel further.
    EXPECT_LE(ring.Min.x, outer.Min.x + 0.01f);
    EXPECT_GE(ring.Min.x, outer.Min.x - 1.01f);
    EXPECT_GE(ring.Max.y, outer.Max.y - 0.01f);
    EXPECT_LE(ring.Max.y, outer.Max.y + 1.01f);

    // Enter presses it, once.
    imgui.key_down(ImGuiKey_Enter, true);
    play_frame();
    EXPECT_TRUE(response.clicked);
    imgui.key_down(ImGuiKey_Enter, false);
    play_frame();
    EXPECT_FALSE(response.clicked);
}

TEST_F(ButtonBench, OutsideTheClipAreaNothingIsPaintedButTheResponseComes) {
    imgui.mouse_away();
    ImDrawData* data = imgui.window_frame([&] {
        ImGui::PushClipRect(ImVec2(500, 500), ImVec2(600, 510), true);
        Layout layout(Rect(100, 100, 800, 400), Layout::Direction::TopDown, Layout::Align::Start, gui);
        response = painted_button(layout, play, primary_palette(), ImVec2(190, 46), true);
        ImGui::PopClipRect();
    });
    expect_rect_near(response.rect, play_rect, 0.0f);
    for (Rgba c : {primary_palette().fill, primary_palette().stroke, primary_palette().text})
        EXPECT_FALSE(has_colour(data, c)) << c;
}

// --- Progress bar ------------------------------------------------------------------

namespace {

class BarBench : public ::testing::Test {
protected:
    ImDrawData* frame(std::optional<float> fraction, float delta = 1.0f / 60.0f) {
        return imgui.window_frame(
            [&] {
                Layout layout(Rect(50, 200, 850, 400), Layout::Direction::TopDown, Layout::Align::Start, gui);
                progress_bar(layout, bar, fraction);
            },
            delta);
    }

    HeadlessImGui imgui;
    HeadlessGui gui;
    const Rect bar{ImVec2(50, 300), ImVec2(850, 310)};  // 800 x 10
};

// Widgets placed through a layout with a recorder, or through its children,
// say what they showed, in drawing order; without one they record nothing.
TEST(ShownItems, WidgetsRecordWhatTheyShowThroughTheLayoutAndItsChildren) {
    HeadlessImGui imgui;
    HeadlessGui gui;
    ShownItems shown;
    ShownItems untouched;
    imgui.window_frame([&] {
        Layout column(Rect(10, 10, 610, 400), Layout::Direction::TopDown, Layout::Align::Start, gui, &shown);
        const Rect caption = text_label(column, "INSTALL FOLDER", FontFamily::Proportional, 11.0f, palette::CAPTION_GREY);
        Layout row = column.child(Rect(ImVec2(10, caption.Max.y + 10), ImVec2(610, 400)), Layout::Direction::LeftToRight,
                                  Layout::Align::Start);
        painted_button(row, RichText{"Play", 19.0f, true}, primary_palette(), ImVec2(190, 46), true);
        painted_button(row, RichText{"Later", std::nullopt}, secondary_palette(), ImVec2(140, 46), false);
        const Rect bar(ImVec2(10, 200), ImVec2(610, 210));
        progress_bar(column, bar, 0.25f);
        const Rect line(ImVec2(10, 220), ImVec2(70, 240));
        truncated_label(column, line, "a message far wider than its line", FontFamily::Proportional, 13.0f,
                        palette::CREAM, true, ShownItem::Kind::MessageLine);

        Layout silent(Rect(10, 300, 610, 400), Layout::Direction::TopDown, Layout::Align::Start, gui);
        text_label(silent, "unrecorded", FontFamily::Proportional, 13.0f, palette::CREAM);
        painted_button(silent, RichText{"Unrecorded", std::nullopt}, secondary_palette(), std::nullopt, true);
    });

    using Kind = ShownItem::Kind;
    struct Expected {
        Kind kind;
        std::string text;
        bool enabled;
        bool truncated;
        Rgba colour;
        float font_size;
    };
    const Expected expected[] = {
        {Kind::Text, "INSTALL FOLDER", true, false, palette::CAPTION_GREY, 11.0f},
        {Kind::Button, "Play", true, false, primary_palette().text, 19.0f},
        {Kind::Button, "Later", false, false, scale_colour(secondary_palette().text, 0.45f), RichText{"Later", std::nullopt}.font_size()},
        {Kind::ProgressBar, "", true, false, Rgba{}, 0.0f},
        {Kind::MessageLine, "a message far wider than its line", true, true, palette::CREAM, 13.0f},
    };
    ASSERT_EQ(shown.size(), std::size(expected));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(shown[i].kind, expected[i].kind);
        EXPECT_EQ(shown[i].text, expected[i].text);
        EXPECT_EQ(shown[i].enabled, expected[i].enabled);
        EXPECT_EQ(shown[i].truncated, expected[i].truncated);
        EXPECT_EQ(shown[i].colour, expected[i].colour);
        EXPECT_EQ(shown[i].font_size, expected[i].font_size);
    }
    expect_rect_near(shown[1].rect, Rect(ImVec2(10, shown[0].rect.Max.y + 10), ImVec2(200, shown[0].rect.Max.y + 56)));
    EXPECT_EQ(shown[2].rect.Min.x, 210.0f);
    expect_rect_near(shown[3].rect, Rect(ImVec2(10, 200), ImVec2(610, 210)));
    EXPECT_EQ(shown[3].fraction, std::optional<float>(0.25f));
    EXPECT_TRUE(untouched.empty());
}

}  // namespace

TEST_F(BarBench, FractionsFillFromTheLeft) {
    struct Case {
        std::optional<float> fraction;
        float filled;  // width of the amber fill, 0 for none
        bool sheen;
    };
    const Case cases[] = {
        {0.0f, 0, false},
        {1e-8f, 0, false},      // below single-precision epsilon
        {-0.5f, 0, false},
        {0.5f, 400, true},      // exactly the left half
        {1.0f, 800, true},
        {1.7f, 800, true},      // never overflows
        {10.0f / 800.0f, 10, false},  // 10 pixels: plain amber
        {11.0f / 800.0f, 11, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fraction " << *c.fraction);
        ImDrawData* data = frame(c.fraction);
        // The track and its border are always there.
        EXPECT_TRUE(has_colour(data, premultiply(palette::SLATE.with_alpha(140))));
        EXPECT_TRUE(has_colour(data, premultiply(palette::PALE_SAND.with_alpha(30))));
        bool found = false;
        const Rect fill = bounds_of_colour(data, palette::AMBER, &found);
        EXPECT_EQ(found, c.filled > 0);
        if (found) {
            EXPECT_NEAR(fill.Min.x, bar.Min.x + AA, 0.01f);
            EXPECT_NEAR(fill.Max.x, bar.Min.x + c.filled - AA, 0.01f);
        }
        EXPECT_EQ(has_colour(data, palette::BRONZE), c.sheen);
        if (c.sheen) {
            const Rect sheen = bounds_of_colour(data, palette::BRONZE);
            EXPECT_NEAR(sheen.Min.x, bar.Min.x + c.filled - 5.0f, 0.01f);  // its opaque end, 5 short of the end
        }
    }
    EXPECT_EQ(gui.frame_requests, 0);  // a fraction does not animate
}

TEST_F(BarBench, IndeterminateSegmentSweepsEverySixteenTenths) {
    // Time 0.8 s, half a sweep: the 176-pixel segment (22 %) starts at
    // -176 + 0.5 * (800 + 2 * 176) = 400.
    ImDrawData* data = frame(std::nullopt, 0.8f);
    bool found = false;
    Rect fill = bounds_of_colour(data, palette::AMBER, &found);
    ASSERT_TRUE(found);
    EXPECT_NEAR(fill.Min.x, bar.Min.x + 400 + AA, 0.05f);
    EXPECT_NEAR(fill.Max.x, bar.Min.x + 576 - AA, 0.05f);
    EXPECT_GT(gui.frame_requests, 0);  // animates on its own

    // 1.6 s later the same place again.
    data = frame(std::nullopt, 1.6f);
    fill = bounds_of_colour(data, palette::AMBER);
    EXPECT_NEAR(fill.Min.x, bar.Min.x + 400 + AA, 0.05f);

    // 3.3 s, 0.1 s into a sweep: it enters at the left edge, clipped there
    // (x0 = -176 + 0.0625 * 1152 = -104, x1 = 72).
    data = frame(std::nullopt, 0.9f);
    fill = bounds_of_colour(data, palette::AMBER);
    EXPECT_NEAR(fill.Min.x, bar.Min.x + AA, 0.05f);
    EXPECT_NEAR(fill.Max.x, bar.Min.x + 72 - AA, 0.1f);

    // 4.48 s, phase 0.8: it leaves at the right edge (x0 = -176 + 921.6).
    data = frame(std::nullopt, 1.18f);
    fill = bounds_of_colour(data, palette::AMBER);
    EXPECT_NEAR(fill.Min.x, bar.Min.x + 745.6f + AA, 0.1f);
    EXPECT_NEAR(fill.Max.x, bar.Max.x - AA, 0.05f);
}

// --- The main action -----------------------------------------------------------------

namespace {

// Four buttons in a column, recorded, with the tab order read off the frame
// before: "Change…" first, then "Later" (disabled), "Play" and "Reinstall".
// "Later" and, when `play_is_main`, "Play" are marked as the main action.
class MainActionBench : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        imgui.mouse_away();
    }

    void frame() {
        imgui.window_frame([&] {
            tab_focus(order);
            shown.clear();
            Layout column(Rect(100, 20, 800, 500), Layout::Direction::TopDown, Layout::Align::Start, gui, &shown);
            const ButtonRole play_role = play_is_main ? ButtonRole::MainAction : ButtonRole::Plain;
            change = painted_button(column, RichText::for_role(TextRole::SecondaryLabel, "Change\u2026"),
                                    secondary_palette(), std::nullopt, true)
                         .id;
            later = painted_button(column, RichText::for_role(TextRole::PrimaryLabel, "Later"), primary_palette(),
                                   ImVec2(190, 46), false, ButtonRole::MainAction)
                        .id;
            play = painted_button(column, RichText::for_role(TextRole::PrimaryLabel, "Play"), primary_palette(),
                                  ImVec2(190, 46), true, play_role)
                       .id;
            reinstall = painted_button(column, RichText::for_role(TextRole::SecondaryLabel, "Reinstall"),
                                       secondary_palette(), ImVec2(140, 46), true)
                            .id;
        });
        order = read_tab_order(shown);
    }
    void press(ImGuiKey key) {
        imgui.key_down(key, true);
        frame();
        imgui.key_down(key, false);
        frame();
    }
    ImGuiID nav_id() const { return ImGui::GetCurrentContext()->NavId; }

    HeadlessImGui imgui;
    HeadlessGui gui;
    ShownItems shown;
    TabOrder order;
    bool play_is_main = true;
    ImGuiID change = 0, later = 0, play = 0, reinstall = 0;
};

}  // namespace

TEST_F(MainActionBench, IsTheFirstEnabledMarkedButtonAndRecordedAsSuch) {
    frame();
    EXPECT_EQ(order.stops, (std::vector<ImGuiID>{change, play, reinstall}));  // the disabled one is no stop
    EXPECT_EQ(order.main_action, play);
    ASSERT_EQ(shown.size(), 4u);
    for (const ShownItem& item : shown) EXPECT_EQ(item.main_action, item.id == later || item.id == play) << item.text;

    play_is_main = false;
    frame();
    EXPECT_EQ(order.main_action, 0u);  // "Later" is marked, but disabled
}

TEST_F(MainActionBench, TheFirstTabLandsOnItThoughAPlainButtonComesFirst) {
    frame();
    press(ImGuiKey_Tab);
    EXPECT_EQ(nav_id(), play);
    press(ImGuiKey_Tab);
    EXPECT_EQ(nav_id(), reinstall);
}

TEST_F(MainActionBench, ImGuiOwnKeyboardNavigationStartsThere) {
    // The first key of ImGui's navigation puts the focus on the main action,
    // not on the first button, without pressing it.
    frame();
    frame();
    press(ImGuiKey_Space);
    EXPECT_EQ(nav_id(), play);
}

TEST_F(MainActionBench, WithoutOneTheFirstTabGoesToTheFirstStop) {
    play_is_main = false;
    frame();
    press(ImGuiKey_Tab);
    EXPECT_EQ(nav_id(), change);
}

// --- Title buttons -------------------------------------------------------------------

TEST(TitleButton, ReachedByTheKeyboardItWearsTheRingAndEnterPressesIt) {
    HeadlessImGui imgui;
    HeadlessGui gui;
    Response response;
    auto frame = [&] {
        return imgui.window_frame([&] {
            Layout strip(Rect(12, 6, 888, 32), Layout::Direction::RightToLeft, Layout::Align::Center, gui);
            response = title_button(strip, "\u2014", palette::CREAM);
        });
    };
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    imgui.mouse_away();
    frame();
    EXPECT_FALSE(has_colour(frame(), FOCUS_RING_COLOUR));
    ImGui::SetFocusID(response.id, ImGui::FindWindowByName("test"));
    ImGui::GetCurrentContext()->NavDisableHighlight = false;
    bool found = false;
    const Rect ring = bounds_of_colour(frame(), FOCUS_RING_COLOUR, &found);
    ASSERT_TRUE(found);
    EXPECT_LT(ring.Min.x, response.rect.Min.x - FOCUS_RING_GAP);
    imgui.key_down(ImGuiKey_Enter, true);
    frame();
    EXPECT_TRUE(response.clicked);
}

TEST(TitleButton, StockLookAndAHoverTintWithinTwelveHundredths) {
    HeadlessImGui imgui;
    HeadlessGui gui;
    Response response;
    auto frame = [&](float delta) {
        return imgui.window_frame(
            [&] {
                Layout strip(Rect(12, 6, 888, 32), Layout::Direction::RightToLeft, Layout::Align::Center, gui);
                response = title_button(strip, "\u00D7", palette::ERROR_RED);
            },
            delta);
    };
    imgui.mouse_away();
    ImDrawData* data = frame(1.0f / 60.0f);
    // At least 26 x 26, right-aligned, centred on the strip's middle.
    EXPECT_GE(response.rect.GetWidth(), 26.0f);
    EXPECT_FLOAT_EQ(response.rect.GetHeight(), 15.0f + 16.0f);
    EXPECT_FLOAT_EQ(response.rect.Max.x, 888.0f);
    EXPECT_FLOAT_EQ(response.rect.GetCenter().y, 19.0f);
    EXPECT_TRUE(has_colour(data, widget_visuals(WidgetState::Inactive).fill));
    EXPECT_TRUE(has_colour(data, widget_visuals(WidgetState::Inactive).border));
    EXPECT_TRUE(has_colour(data, palette::CREAM));  // the glyph

    imgui.move_mouse(response.rect.GetCenter());
    data = frame(0.06f);
    EXPECT_TRUE(has_colour(data, scale_colour(premultiply(palette::ERROR_RED), 0.22f * 0.5f)));
    EXPECT_TRUE(has_colour(data, widget_visuals(WidgetState::Hovered).border));
    data = frame(0.06f);
    EXPECT_TRUE(has_colour(data, scale_colour(premultiply(palette::ERROR_RED), 0.22f)));

    imgui.mouse_down(true);
    data = frame(0.06f);
    EXPECT_TRUE(has_colour(data, widget_visuals(WidgetState::Active).fill));
    EXPECT_TRUE(has_colour(data, widget_visuals(WidgetState::Active).border));
    imgui.mouse_down(false);
    frame(0.06f);
    EXPECT_TRUE(response.clicked);

    imgui.mouse_away();
    data = frame(0.12f);
    EXPECT_FALSE(has_colour(data, scale_colour(premultiply(palette::ERROR_RED), 0.22f)));
}

}  // namespace launcher
