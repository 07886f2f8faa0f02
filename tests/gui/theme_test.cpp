// The palette, the premultiplied conversion and the toolkit style.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "gui/theme.h"
#include "support/headless_gui.h"

namespace launcher {

namespace {

// A style colour back in 8-bit form.
Rgba bytes_of(const ImVec4& c) {
    // A style colour is stored as byte / 255 in floats, so multiplying back may land just under
    // the whole number. Rounding to nearest recovers the byte where a plain cast could lose one.
    // The input must lie in 0 to 1, since the narrowing cast does not clamp.
    auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(v * 255.0f)); };
    return {byte(c.x), byte(c.y), byte(c.z), byte(c.w)};
}

}  // namespace

TEST(Premultiply, ConvertsByTheRoundingRule) {
    struct Case {
        Rgba unmultiplied;
        Rgba expected;
    };
    const Case cases[] = {
        {{232, 208, 184, 0}, {0, 0, 0, 0}},          // alpha 0: all zero, whatever the colour
        {{255, 255, 255, 0}, {0, 0, 0, 0}},
        {{139, 58, 30, 255}, {139, 58, 30, 255}},    // opaque: unchanged
        {{232, 208, 184, 18}, {16, 15, 13, 18}},     // sand
        {{232, 208, 184, 20}, {18, 16, 14, 20}},
        {{232, 208, 184, 34}, {31, 28, 25, 34}},
        {{232, 208, 184, 40}, {36, 33, 29, 40}},
        {{232, 208, 184, 46}, {42, 38, 33, 46}},
        {{245, 226, 204, 40}, {38, 35, 32, 40}},     // pale sand
        {{245, 226, 204, 50}, {48, 44, 40, 50}},
        {{245, 226, 204, 90}, {86, 80, 72, 90}},
        {{245, 226, 204, 120}, {115, 106, 96, 120}},
        {{255, 255, 255, 1}, {1, 1, 1, 1}},          // 255 * 1 / 255 = 1 exactly
        {{127, 128, 1, 1}, {0, 1, 0, 1}},            // 0.498 rounds down, 0.502 up
        {{255, 0, 51, 128}, {128, 0, 26, 128}},      // 25.6 rounds up
    };
    for (const Case& c : cases) EXPECT_EQ(premultiply(c.unmultiplied), c.expected) << c.unmultiplied;
}

// All four channels are scaled, alpha included, which keeps a premultiplied colour premultiplied
// as it fades. An alpha of 255 at factor 0.5 gives 127.5, and adding a half before truncating
// makes that 128.
TEST(ColourMath, ScaleTruncatesAfterAddingAHalf) {
    struct Case {
        Rgba colour;
        float factor;
        Rgba expected;
    };
    // The doubled row needs clamping before the value is narrowed to a byte: 255 * 2 = 510 has to
    // stay 255. The last row premultiplies first, because the scaling itself does not.
    const Case cases[] = {
        {palette::INK, 0.45f, {12, 12, 13, 115}},     // 12.15, 12.15, 13.05, 114.75
        {palette::BRONZE, 0.45f, {83, 52, 23, 115}},
        {palette::AMBER, 0.5f, {116, 81, 45, 128}},
        {palette::AMBER, 0.0f, {0, 0, 0, 0}},
        {palette::AMBER, 2.0f, {255, 255, 180, 255}},  // saturates
        {premultiply(palette::ERROR_RED), 0.22f, {49, 24, 24, 56}},
    };
    for (const Case& c : cases) EXPECT_EQ(scale_colour(c.colour, c.factor), c.expected) << c.colour << " x " << c.factor;
}

TEST(ColourMath, MixRoundsPerChannel) {
    const ButtonPalette secondary = secondary_palette();
    // The ends must come back exactly, with 0 giving the first colour and 1 the second. This also
    // pins the argument order.
    EXPECT_EQ(mix_colour(secondary.fill, secondary.fill_hover, 0.0f), secondary.fill);
    EXPECT_EQ(mix_colour(secondary.fill, secondary.fill_hover, 1.0f), secondary.fill_hover);
    // (18,16,14,20) .. (36,33,29,40) at one half: 27, 24.5 -> 25, 21.5 -> 22, 30.
    EXPECT_EQ(mix_colour(secondary.fill, secondary.fill_hover, 0.5f), (Rgba{27, 25, 22, 30}));
}

// The expected values are already premultiplied. The primary colours are opaque, so conversion
// leaves them as they are; the translucent secondary ones are where a missing or repeated
// conversion would show.
TEST(Palettes, AreThePremultipliedButtonColours) {
    const ButtonPalette primary = primary_palette();
    EXPECT_EQ(primary.fill, (Rgba{232, 161, 90, 255}));
    EXPECT_EQ(primary.fill_hover, (Rgba{236, 176, 116, 255}));
    EXPECT_EQ(primary.stroke, (Rgba{139, 58, 30, 255}));
    EXPECT_EQ(primary.stroke_hover, (Rgba{184, 115, 51, 255}));
    EXPECT_EQ(primary.text, (Rgba{27, 27, 29, 255}));
    EXPECT_EQ(primary.pulse, (Rgba{232, 161, 90, 255}));
    EXPECT_EQ(primary.corner_radius, 10);

    const ButtonPalette secondary = secondary_palette();
    // Sand (232, 208, 184) at alpha 20, the same result as the matching row in the Premultiply
    // table. The hover fill is the same sand at alpha 40, and the strokes are pale sand at alphas
    // 50 and 120.
    EXPECT_EQ(secondary.fill, (Rgba{18, 16, 14, 20}));
    EXPECT_EQ(secondary.fill_hover, (Rgba{36, 33, 29, 40}));
    EXPECT_EQ(secondary.stroke, (Rgba{48, 44, 40, 50}));
    EXPECT_EQ(secondary.stroke_hover, (Rgba{115, 106, 96, 120}));
    EXPECT_EQ(secondary.text, (Rgba{241, 236, 230, 255}));
    EXPECT_EQ(secondary.pulse, (Rgba{232, 161, 90, 255}));
    EXPECT_EQ(secondary.corner_radius, 8);
}

// The parameter picks the variant: false is dark, true is light. The fixture holds no state, so
// each test builds its own theme.
class ThemeVariants : public ::testing::TestWithParam<bool> {};

// Both variants, dark and light, carry the same overrides.
TEST_P(ThemeVariants, CarryTheLauncherLook) {
    const Theme theme = make_theme();
    // This is a reference into the local theme, not a copy, so the theme has to stay alive as long
    // as the variant is used.
    const StyleVariant& variant = GetParam() ? theme.light : theme.dark;
    const ImGuiStyle& style = variant.imgui;

    // Expected true for the light variant as well, since both carry the same dark look.
    EXPECT_TRUE(variant.dark_mode);
    EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_Text]), palette::CREAM);
    EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_WindowBg]), (Rgba{}));
    EXPECT_EQ(bytes_of(style.Colors[ImGuiCol_ChildBg]), (Rgba{}));

    struct Slot {
        ImGuiCol slot;
        Rgba expected;
    };
    // Expected values are premultiplied. Button and frame fills share sand at alphas 18, 34 and 46
    // for idle, hovered and active, and these must agree with the fills that widget_visuals
    // returns for the same states.
    const Slot slots[] = {
        {ImGuiCol_Button, {16, 15, 13, 18}},
        {ImGuiCol_ButtonHovered, {31, 28, 25, 34}},
        {ImGuiCol_ButtonActive, {42, 38, 33, 46}},
        {ImGuiCol_FrameBg, {16, 15, 13, 18}},
        {ImGuiCol_FrameBgHovered, {31, 28, 25, 34}},
        {ImGuiCol_FrameBgActive, {42, 38, 33, 46}},
        {ImGuiCol_Border, {38, 35, 32, 40}},
        {ImGuiCol_TextSelectedBg, {81, 56, 32, 89}},  // given premultiplied, used as it stands
        {ImGuiCol_NavHighlight, {245, 226, 204, 255}},  // the focus ring's pale sand
    };
    for (const Slot& s : slots) EXPECT_EQ(bytes_of(style.Colors[s.slot]), s.expected) << ImGui::GetStyleColorName(s.slot);

    EXPECT_EQ(style.FrameRounding, 8.0f);
    EXPECT_EQ(style.FrameBorderSize, 1.0f);
    EXPECT_EQ(style.ItemSpacing.x, 10.0f);
    EXPECT_EQ(style.ItemSpacing.y, 10.0f);
    EXPECT_EQ(style.FramePadding.x, 14.0f);
    EXPECT_EQ(style.FramePadding.y, 8.0f);

    // Text sizes scaled once by 1.15 (single precision).
    EXPECT_FLOAT_EQ(variant.text.small, 10.35f);
    // 13 * 1.15 = 14.95. Applying the scale a second time would give about 17.19 and fail here.
    // The comparison allows a few units of float error because the product is not exact.
    EXPECT_FLOAT_EQ(variant.text.body, 14.95f);
    EXPECT_FLOAT_EQ(variant.text.monospace, 14.95f);
    EXPECT_FLOAT_EQ(variant.text.button, 14.95f);
    EXPECT_FLOAT_EQ(variant.text.heading, 20.7f);
}

// Fields the launcher leaves alone keep the toolkit's default for that
// variant, premultiplied like everything the renderer gets.
TEST_P(ThemeVariants, KeepsOtherDefaultsPremultiplied) {
    ImGuiStyle defaults;
    // Passing the style explicitly makes ImGui fill that object instead of the current context's
    // style, so this test needs no context. Only colours are written; the sizes compared at the
    // end come from the ImGuiStyle constructor.
    if (GetParam()) ImGui::StyleColorsLight(&defaults); else ImGui::StyleColorsDark(&defaults);
    const Theme theme = make_theme();
    const ImGuiStyle& style = (GetParam() ? theme.light : theme.dark).imgui;
    // ModalWindowDimBg is translucent in the toolkit's defaults, so here the multiplication
    // visibly changes the colour. An opaque slot would pass with or without it.
    for (ImGuiCol slot : {ImGuiCol_Separator, ImGuiCol_Header, ImGuiCol_ScrollbarGrab, ImGuiCol_ModalWindowDimBg}) {
        const ImVec4 d = defaults.Colors[slot];
        const ImVec4 s = style.Colors[slot];
        // Compared as floats, not bytes: these defaults must be multiplied at full precision, and
        // a detour through 8-bit values would be too coarse to match.
        EXPECT_FLOAT_EQ(s.x, d.x * d.w) << ImGui::GetStyleColorName(slot);
        EXPECT_FLOAT_EQ(s.y, d.y * d.w);
        EXPECT_FLOAT_EQ(s.z, d.z * d.w);
        EXPECT_FLOAT_EQ(s.w, d.w);
    }
    EXPECT_EQ(style.WindowRounding, defaults.WindowRounding);
    EXPECT_EQ(style.ScrollbarSize, defaults.ScrollbarSize);
}

// Runs every ThemeVariants test once per value. The generator replaces the numeric suffix with
// Light or Dark; such names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(DarkAndLight, ThemeVariants, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Light" : "Dark"; });

TEST(ThemeWidgets, StateVisualsOfStockButtons) {
    struct Case {
        WidgetState state;
        Rgba fill;
        Rgba border;
    };
    // The border also changes with state here, pale sand at alpha 40, then 90 hovered and 120
    // active, whereas ImGui's style has a single Border slot. A non-interactive widget keeps the
    // idle border but has no fill.
    const Case cases[] = {
        {WidgetState::NonInteractive, {0, 0, 0, 0}, {38, 35, 32, 40}},
        {WidgetState::Inactive, {16, 15, 13, 18}, {38, 35, 32, 40}},
        {WidgetState::Hovered, {31, 28, 25, 34}, {86, 80, 72, 90}},
        {WidgetState::Active, {42, 38, 33, 46}, {115, 106, 96, 120}},
    };
    for (const Case& c : cases) {
        const WidgetVisuals v = widget_visuals(c.state);
        EXPECT_EQ(v.fill, c.fill);
        EXPECT_EQ(v.border, c.border);
        EXPECT_EQ(v.border_width, 1.0f);
        EXPECT_EQ(v.corner_radius, 8.0f);
    }
}

TEST(Fonts, EveryTextSizeIsLoadedWithTheGlyphsTheTextsUse) {
    HeadlessImGui imgui;
    // A fatal check, because the font lookups below mean nothing without a built atlas.
    ASSERT_TRUE(font_atlas_built(*ImGui::GetIO().Fonts));
    struct Case {
        FontFamily family;
        float size;
    };
    const Case cases[] = {{FontFamily::Proportional, 14.95f}, {FontFamily::Proportional, 19.0f},
                          {FontFamily::Proportional, 15.0f},  {FontFamily::Proportional, 13.0f},
                          {FontFamily::Proportional, 11.0f},  {FontFamily::Proportional, 10.35f},
                          {FontFamily::Proportional, 20.7f},  {FontFamily::Monospace, 13.0f},
                          {FontFamily::Monospace, 14.95f}};
    for (const Case& c : cases) {
        ImFont* font = font_for(c.family, c.size);
        ASSERT_NE(font, nullptr);
        // A non-null font is not enough, as font_for falls back to the nearest size. Only the size
        // comparison reveals one that was never loaded.
        EXPECT_FLOAT_EQ(font->FontSize, c.size);
        // Em dash, multiplication sign, ellipsis and a plain letter. The NoFallback lookup returns
        // null for an absent glyph, where the ordinary one would return the replacement glyph and
        // hide the gap.
        for (ImWchar glyph : {ImWchar(0x2014), ImWchar(0x00D7), ImWchar(0x2026), ImWchar('Q')})
            EXPECT_NE(font->FindGlyphNoFallback(glyph), nullptr) << "U+" << std::hex << glyph << " at " << c.size;
    }
    // The default font, used by tooltips, is the Body style.
    EXPECT_FLOAT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 14.95f);
    // Monospace really is: an "i" is as wide as an "M".
    ImFont* mono = font_for(FontFamily::Monospace, 13.0f);
    EXPECT_FLOAT_EQ(mono->CalcTextSizeA(13.0f, FLT_MAX, 0, "i").x, mono->CalcTextSizeA(13.0f, FLT_MAX, 0, "M").x);
}

// Every role names one font, and that font is in the atlas at exactly its
// size (font_for would otherwise hand out the nearest one, drawn scaled), with
// any European script where the role shows paths and messages.
TEST(Fonts, EveryTextRoleHasItsFontLoadedAtItsSize) {
    HeadlessImGui imgui;
    struct Case {
        TextRole role;
        FontFamily family;
        float size;
        bool any_script;
    };
    const Case cases[] = {
        {TextRole::Body, FontFamily::Proportional, 14.95f, true},  // the Body style
        {TextRole::PrimaryLabel, FontFamily::Proportional, 19.0f, false},
        {TextRole::SecondaryLabel, FontFamily::Proportional, 14.95f, false},  // the Button style
        {TextRole::TitleGlyph, FontFamily::Proportional, 15.0f, false},
        {TextRole::Status, FontFamily::Proportional, 13.0f, true},
        {TextRole::Caption, FontFamily::Proportional, 11.0f, false},
        {TextRole::Readout, FontFamily::Monospace, 13.0f, true},
    };
    for (const Case& c : cases) {
        // Adds the role's number to any failure in this pass of the loop.
        SCOPED_TRACE(static_cast<int>(c.role));
        const TextFont font = text_font(c.role);
        EXPECT_EQ(font.family, c.family);
        EXPECT_FLOAT_EQ(font.size, c.size);
        const ImFont* loaded = font_for(font.family, font.size);
        EXPECT_FLOAT_EQ(loaded->FontSize, font.size);
        for (ImWchar glyph : {ImWchar(0x2014), ImWchar(0x00D7), ImWchar(0x2026), ImWchar(0x00E9)})
            EXPECT_NE(loaded->FindGlyphNoFallback(glyph), nullptr) << "U+" << std::hex << glyph;
        // False only skips the check; it does not require those scripts to be absent.
        if (c.any_script) {
            for (ImWchar glyph : {ImWchar(0x0416), ImWchar(0x0150), ImWchar(0x03A9)})  // Cyrillic, Hungarian, Greek
                EXPECT_NE(loaded->FindGlyphNoFallback(glyph), nullptr) << "U+" << std::hex << glyph;
        }

        // A label in the role measures and draws in that font.
        const RichText label = RichText::for_role(c.role, "Q");
        // Pointer equality: the label must use the very font object that the lookup returns, not
        // merely one of equal size.
        EXPECT_EQ(label.font(), loaded);
        EXPECT_FLOAT_EQ(label.font_size(), font.size);
    }
    // ImGui's own text (tooltips) is the Body role's.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], font_for(FontFamily::Proportional, text_font(TextRole::Body).size));
}

TEST(Fonts, HighDensityRasterisesLargerButMeasuresLogically) {
    HeadlessImGui imgui;
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    build_font_atlas(atlas, 2.0f);
    // Looked up after the rebuild, and still by logical size; callers do not multiply by the
    // density.
    ImFont* body = font_for(FontFamily::Proportional, 14.95f);
    // 14.95 * 2 = 29.9 is the rasterised size. Scale must then be 0.5, so that size times scale
    // returns to the logical 14.95 used for layout.
    EXPECT_FLOAT_EQ(body->FontSize, 29.9f);
    EXPECT_FLOAT_EQ(body->FontSize * body->Scale, 14.95f);
    EXPECT_FLOAT_EQ(body->CalcTextSizeA(14.95f, FLT_MAX, 0, "x").y, 14.95f);
}

TEST(Truncation, CutsAtCharactersAndAddsAnEllipsis) {
    HeadlessImGui imgui;
    ImFont* font = font_for(FontFamily::Monospace, 13.0f);
    // One glyph's advance serves as the unit for the widths below, which works only because the
    // font is monospaced.
    const float glyph = font->CalcTextSizeA(13.0f, FLT_MAX, 0, "a").x;  // every glyph the same
    struct Case {
        std::string text;
        float width_in_glyphs;
        std::string expected;
    };
    // At 5.5 glyphs, six letters do not fit and the ellipsis takes one place of the five whole
    // ones, leaving four letters. Each accented letter is two bytes in UTF-8, so counting bytes
    // instead of characters would cut wrongly. Empty text stays empty, without an ellipsis, even
    // at zero width.
    const Case cases[] = {
        {"abcdef", 6.0f, "abcdef"},            // fits exactly
        {"abcdef", 5.5f, "abcd\u2026"},         // four and the ellipsis
        {"abcdef", 1.0f, "\u2026"},             // only the ellipsis
        {"\u00e9\u00e9\u00e9\u00e9", 3.0f, "\u00e9\u00e9\u2026"},  // never inside a UTF-8 sequence
        {"", 0.0f, ""},
    };
    // The extra 0.01 absorbs float error in the summed widths; without it the row that fits
    // exactly could be truncated.
    for (const Case& c : cases)
        EXPECT_EQ(truncate_to_width(font, 13.0f, c.text, c.width_in_glyphs * glyph + 0.01f), c.expected) << c.text;
}

TEST(Layout, PlacesItemsWithSpacingAndGaps) {
    HeadlessImGui imgui;
    HeadlessGui gui;
    imgui.window_frame([&] {
        Layout column(Rect(10, 20, 210, 400), Layout::Direction::TopDown, Layout::Align::Start, gui);
        EXPECT_EQ(column.allocate(ImVec2(50, 30)).Min, ImVec2(10, 20));
        column.add_space(6);
        EXPECT_EQ(column.allocate(ImVec2(50, 30)).Min, ImVec2(10, 66));  // 20 + 30 + 10 + 6
        // The second item starts at 66 and is 30 high, so the extent ends at 96. Spacing is not
        // counted after the last item.
        EXPECT_EQ(column.min_rect().Max.y, 96.0f);
        // The minimum height is measured from the layout's top: 20 + 200 = 220, past the 96 the
        // content needs.
        column.set_min_height(200);
        EXPECT_EQ(column.min_rect().Max.y, 220.0f);

        Layout centred(Rect(0, 0, 100, 100), Layout::Direction::TopDown, Layout::Align::Center, gui);
        // (100 - 40) / 2 = 30 across, and no spacing before the first item.
        EXPECT_EQ(centred.allocate(ImVec2(40, 10)).Min, ImVec2(30, 0));

        Layout rtl(Rect(0, 0, 100, 20), Layout::Direction::RightToLeft, Layout::Align::Center, gui);
        // Items are placed from the right edge, 100 - 30 = 70, and centred in the height, (20 -
        // 10) / 2 = 5.
        EXPECT_EQ(rtl.allocate(ImVec2(30, 10)).Min, ImVec2(70, 5));
        // An item taller than the row overhangs equally at both ends, (20 - 30) / 2 = -5, and is
        // not clamped to the top.
        EXPECT_EQ(rtl.allocate(ImVec2(20, 30)).Min, ImVec2(40, -5));  // 70 - 10 - 20, centred
    });
}

TEST(Layout, RoundsToThirtySecondsHalvesAwayFromZero) {
    EXPECT_EQ(round_to_32nds(230.0f), 230.0f);
    EXPECT_EQ(round_to_32nds(1.0f / 64.0f), 1.0f / 32.0f);
    // Minus a half step must go to -1/32. Rounding by floor(x + 0.5) would pass the positive case
    // but give 0 here.
    EXPECT_EQ(round_to_32nds(-1.0f / 64.0f), -1.0f / 32.0f);
    EXPECT_EQ(round_to_32nds(0.01f), 0.0f);
    // 10.3 * 32 = 329.6 rounds to 330, and 330 / 32 = 10.3125. Multiples of 1/32 of this size are
    // exact in a float, so plain equality is fine.
    EXPECT_EQ(round_to_32nds(10.3f), 10.3125f);
}

TEST(PremultipliedFringes, NoVertexWithoutAlphaAddsColour) {
    HeadlessImGui imgui;
    // Must come before the frame, so that it is in place when the shapes are drawn.
    install_premultiplied_fringes(ImGui::GetCurrentContext());
    ImDrawData* data = imgui.window_frame([&] {
        // ImGui softens edges with outer vertices that keep the shape's colour and drop only alpha
        // to 0. Premultiplied blending adds colour whatever the alpha, so those vertices would
        // glow unless their colour is zero too. A filled shape and an outline are both drawn.
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(100, 50), to_u32(palette::AMBER), 10.0f);
        ImGui::GetWindowDrawList()->AddRect(ImVec2(10, 60), ImVec2(100, 90), to_u32(palette::AMBER), 10.0f, 0, 1.0f);
    });
    // Counts the zero-alpha vertices, because the loop would pass without checking anything if
    // there were none.
    int fringe = 0;
    for (const PaintedVertex& v : painted_vertices(data)) {
        if (v.colour.a != 0) continue;
        ++fringe;
        EXPECT_EQ(v.colour, (Rgba{})) << v.pos.x << "," << v.pos.y;
    }
    EXPECT_GT(fringe, 0);  // anti-aliasing is on: the edges exist, now dark
}

}  // namespace launcher
