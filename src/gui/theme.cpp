/*
 * Gives an ImGui interface its look and paints its controls by hand, from colours, style and fonts
 * to text, buttons, progress bar and keyboard focus. Colours reach the draw list premultiplied by
 * alpha. The installed style variant and the font registry are process-wide state that measuring
 * and drawing read. A button takes a rectangle from a Layout, registers it with ImGui, appends a
 * ShownItem and paints itself; read_tab_order turns such a record into the stops that tab_focus
 * walks. Install a theme before building the font atlas, because font sizes come from the
 * installed variant.
 */
#include "gui/theme.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <vector>

// ImGui's item registration, button behaviour, navigation state and
// per-context hooks, which its public header does not offer. Only this file
// includes it, so a new ImGui release touches only this file.
#include <imgui_internal.h>

#include "gui/assets.h"
#include "gui/shell.h"

namespace launcher {

// --- Colours ----------------------------------------------------------------

namespace {

// The clamp has to come before the cast: converting a float outside 0 to 255 to an 8-bit integer
// is undefined. The cast drops the fraction, so callers do their own rounding.
std::uint8_t clamp_channel(float value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

}  // namespace

// Alpha is scaled along with the colour, which is what keeps a premultiplied colour consistent:
// the result is fainter, not merely darker. A channel of 200 at factor 0.45 gives 90.5 and is
// stored as 90.
Rgba scale_colour(Rgba c, float factor) {
    // trunc(min(255, max(0, c * factor + 0.5))): clamp_channel truncates.
    auto scale = [&](std::uint8_t channel) { return clamp_channel(static_cast<float>(channel) * factor + 0.5f); };
    return {scale(c.r), scale(c.g), scale(c.b), scale(c.a)};
}

// Interpolates each channel separately, alpha included, and rounds to the nearest step: from 10 to
// 20 at t = 0.25 is 12.5, stored as 13. t itself is not limited; a value outside 0 to 1
// extrapolates until clamp_channel stops it.
Rgba mix_colour(Rgba a, Rgba b, float t) {
    auto mix = [&](std::uint8_t from, std::uint8_t to) {
        const float value = static_cast<float>(from) + (static_cast<float>(to) - static_cast<float>(from)) * t;
        return clamp_channel(std::round(value));
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

// Only the range changes, from 0..255 to 0..1. A premultiplied colour stays premultiplied and a
// straight one stays straight.
ImVec4 to_vec4(Rgba c) {
    return {static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f, static_cast<float>(c.b) / 255.0f,
            static_cast<float>(c.a) / 255.0f};
}

// The narrowing casts keep the low eight bits after each shift, so no masks are needed, and the
// IM_COL32 shifts follow whichever channel order ImGui was built with.
Rgba from_u32(ImU32 packed) {
    return {static_cast<std::uint8_t>(packed >> IM_COL32_R_SHIFT), static_cast<std::uint8_t>(packed >> IM_COL32_G_SHIFT),
            static_cast<std::uint8_t>(packed >> IM_COL32_B_SHIFT), static_cast<std::uint8_t>(packed >> IM_COL32_A_SHIFT)};
}

// --- Style --------------------------------------------------------------------

float TextStyles::size(TextStyle style) const {
    switch (style) {
        case TextStyle::Small: return small;
        case TextStyle::Body: return body;
        case TextStyle::Monospace: return monospace;
        case TextStyle::Button: return button;
        case TextStyle::Heading: return heading;
    }
    // Reached only when no case matches; the body size then stands in.
    return body;
}

FontFamily TextStyles::family(TextStyle style) {
    return style == TextStyle::Monospace ? FontFamily::Monospace : FontFamily::Proportional;
}

namespace {

constexpr Rgba TRANSPARENT_BLACK{};

// ImGui draws no shadow under pop-ups. A see-through tooltip lying over the
// panel's own text would be unreadable, so tooltips get a dark veil of ink.
constexpr Rgba TOOLTIP_VEIL = premultiply(palette::INK.with_alpha(230));

// Indexed by the integer value of WidgetState, so the rows must stay in the order of its
// enumerators. Each row holds fill, border, border width and corner radius, with both colours
// already premultiplied.
WidgetVisuals visuals_table[] = {
    // NonInteractive: separators and frames.
    {TRANSPARENT_BLACK, premultiply(palette::PALE_SAND.with_alpha(40)), 1.0f, 8.0f},
    // Inactive (idle).
    {premultiply(palette::SAND.with_alpha(18)), premultiply(palette::PALE_SAND.with_alpha(40)), 1.0f, 8.0f},
    // Hovered.
    {premultiply(palette::SAND.with_alpha(34)), premultiply(palette::PALE_SAND.with_alpha(90)), 1.0f, 8.0f},
    // Active (pressed).
    {premultiply(palette::SAND.with_alpha(46)), premultiply(palette::PALE_SAND.with_alpha(120)), 1.0f, 8.0f},
};

// Built on first use from ImGui's dark colours, so text sizes and styles can be read before
// install_theme has run. Nothing called from the initialiser may ask for current_style(): entering
// a local static again while it is being initialised is undefined.
StyleVariant& installed_variant() {
    static StyleVariant variant = [] {
        StyleVariant v;
        ImGui::StyleColorsDark(&v.imgui);
        apply_theme(v);
        return v;
    }();
    return variant;
}

}  // namespace

WidgetVisuals widget_visuals(WidgetState state) { return visuals_table[static_cast<int>(state)]; }

// Expects a style freshly filled with ImGui's stock colours. A second run on the same style would
// multiply the slots not set below by their alpha again: a channel of 1.0 at alpha 0.5 becomes
// 0.5, then 0.25.
void apply_theme(ImGuiStyle& style) {
    // The renderer blends premultiplied colours, the toolkit's defaults are
    // straight: convert every colour first, then put in the launcher's own.
    for (ImVec4& colour : style.Colors) {
        // Alpha itself stays as it is; only the three colour channels take it in.
        colour.x *= colour.w;
        colour.y *= colour.w;
        colour.z *= colour.w;
    }
    // Takes colours that are already premultiplied and stores them as they are, which is why it
    // may run only after the conversion loop.
    auto set = [&](ImGuiCol slot, Rgba premultiplied) { style.Colors[slot] = to_vec4(premultiplied); };

    set(ImGuiCol_Text, palette::CREAM);

    // The launcher paints its own window and panel; ImGui's windows show
    // what lies behind them.
    set(ImGuiCol_WindowBg, TRANSPARENT_BLACK);
    set(ImGuiCol_ChildBg, TRANSPARENT_BLACK);
    set(ImGuiCol_PopupBg, TOOLTIP_VEIL);

    const WidgetVisuals inactive = widget_visuals(WidgetState::Inactive);
    const WidgetVisuals hovered = widget_visuals(WidgetState::Hovered);
    const WidgetVisuals active = widget_visuals(WidgetState::Active);
    // ImGui's frames (text fields) take the background fill, its buttons the
    // weak one; both are the same sand.
    set(ImGuiCol_FrameBg, inactive.fill);
    set(ImGuiCol_FrameBgHovered, hovered.fill);
    set(ImGuiCol_FrameBgActive, active.fill);
    set(ImGuiCol_Button, inactive.fill);
    set(ImGuiCol_ButtonHovered, hovered.fill);
    set(ImGuiCol_ButtonActive, active.fill);
    // One border colour serves every state in ImGui's record: the idle one.
    set(ImGuiCol_Border, inactive.border);
    style.FrameBorderSize = inactive.border_width;
    style.FrameRounding = inactive.corner_radius;
    style.ChildRounding = widget_visuals(WidgetState::NonInteractive).corner_radius;
    style.PopupRounding = widget_visuals(WidgetState::NonInteractive).corner_radius;
    style.GrabRounding = inactive.corner_radius;

    set(ImGuiCol_TextSelectedBg, palette::SELECTION_FILL);
    // Anything ImGui itself marks as keyboard-focused wears the launcher's ring colour.
    set(ImGuiCol_NavHighlight, FOCUS_RING_COLOUR);

    // These two are read back from ImGui's style by the painted controls: Layout::allocate puts
    // ItemSpacing between items, while painted_button_size and title_button add FramePadding on
    // both sides of their text.
    style.ItemSpacing = ImVec2(10.0f, 10.0f);
    style.FramePadding = ImVec2(14.0f, 8.0f);
}

// Enlarges the text sizes in place, so it must run once per variant: a size of 10 becomes 11.5,
// and another run would make it 13.2. The dark_mode flag is set whichever stock colours the
// variant started from.
void apply_theme(StyleVariant& variant) {
    TextStyles& text = variant.text;
    for (float* size : {&text.small, &text.body, &text.monospace, &text.button, &text.heading}) *size *= 1.15f;
    variant.dark_mode = true;
    apply_theme(variant.imgui);
}

// The stock colours go in first because apply_theme converts what it finds and then overrides only
// some slots. The two variants therefore differ just in the slots it leaves to ImGui.
Theme make_theme() {
    Theme theme;
    ImGui::StyleColorsDark(&theme.dark.imgui);
    apply_theme(theme.dark);
    ImGui::StyleColorsLight(&theme.light.imgui);
    apply_theme(theme.light);
    return theme;
}

// The reference stays valid across install_theme, which assigns into the same object; a caller
// holding it sees the new values.
const StyleVariant& current_style() { return installed_variant(); }

// Writes both places that drawing reads: text sizes come from the stored variant, spacing and
// colours from ImGui's own style. Setting only one would let them drift apart. Fonts are not
// rebuilt here, so until build_font_atlas runs again font_for picks the nearest size already
// loaded.
void install_theme(const StyleVariant& variant) {
    installed_variant() = variant;
    ImGui::GetStyle() = variant.imgui;
}

// ImGui smooths edges with outer vertices that keep their colour but have zero alpha. Under
// premultiplied blending such a vertex would still add its colour and leave a bright fringe, so it
// is set to transparent black. Vertices with any alpha are left alone.
void premultiply_fringes(ImDrawData* draw_data) {
    if (!draw_data || !draw_data->Valid) return;
    for (int i = 0; i < draw_data->CmdListsCount; ++i) {
        for (ImDrawVert& vertex : draw_data->CmdLists[i]->VtxBuffer) {
            if ((vertex.col & IM_COL32_A_MASK) == 0) vertex.col = 0;
        }
    }
}

// Runs the fringe pass at the end of each ImGui::Render, when the draw data is complete and the
// renderer has not yet read it. ImGui copies the hook, so the local may go out of scope; keep the
// returned id for remove_premultiplied_fringes.
ImGuiID install_premultiplied_fringes(ImGuiContext* context) {
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_RenderPost;
    hook.Callback = [](ImGuiContext*, ImGuiContextHook*) { premultiply_fringes(ImGui::GetDrawData()); };
    return ImGui::AddContextHook(context, &hook);
}

void remove_premultiplied_fringes(ImGuiContext* context, ImGuiID hook_id) { ImGui::RemoveContextHook(context, hook_id); }

// --- Text roles ---------------------------------------------------------------

namespace {

// A role's font: a text style's size, or one of its own. `wide` roles show
// paths and messages, which may be in any European script; the others show
// only the launcher's own texts.
struct RoleFace {
    FontFamily family;
    // When set, the size comes from the installed variant and the field below is ignored.
    std::optional<TextStyle> style;
    // Logical pixels, used only when no style is set; the style-based roles leave it at 0.
    float size;
    bool wide;
};

// Roles that name a text style follow the installed theme, including its enlargement. Roles with a
// size of their own keep it whatever theme is installed.
RoleFace role_face(TextRole role) {
    constexpr auto PROPORTIONAL = FontFamily::Proportional;
    switch (role) {
        case TextRole::Body: return {PROPORTIONAL, TextStyle::Body, 0.0f, true};
        case TextRole::PrimaryLabel: return {PROPORTIONAL, std::nullopt, 19.0f, false};
        case TextRole::SecondaryLabel: return {PROPORTIONAL, TextStyle::Button, 0.0f, false};
        case TextRole::TitleGlyph: return {PROPORTIONAL, std::nullopt, 15.0f, false};
        case TextRole::Status: return {PROPORTIONAL, std::nullopt, 13.0f, true};
        case TextRole::Caption: return {PROPORTIONAL, std::nullopt, 11.0f, false};
        case TextRole::Readout: return {FontFamily::Monospace, std::nullopt, 13.0f, true};
    }
    // Handles a value that matches no case. The recursion ends at once, since Body has a case of
    // its own.
    return role_face(TextRole::Body);
}

}  // namespace

// Resolved at each call, so a role based on a text style changes size as soon as another theme is
// installed.
TextFont text_font(TextRole role) {
    const RoleFace face = role_face(role);
    return {face.family, face.style ? current_style().text.size(*face.style) : face.size};
}

// --- Fonts --------------------------------------------------------------------

namespace {

struct LoadedFont {
    FontFamily family;
    float size;  // logical pixels
    // Owned by the atlas; clearing the atlas frees it, so the registry has to be emptied along
    // with it.
    ImFont* font;
};

struct FontRegistry {
    // Kept only to compare addresses in font_atlas_built: it tells which atlas the font pointers
    // belong to.
    const ImFontAtlas* atlas = nullptr;
    std::vector<LoadedFont> fonts;
};

FontRegistry& registry() {
    static FontRegistry fonts;
    return fonts;
}

// Paths and messages may carry any European script; the other texts are the
// launcher's own, which need Latin-1 and the punctuation "—", "…", "×".
const ImWchar WIDE_RANGES[] = {0x0020, 0x052F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF, 0};
// Both tables are pairs of first and last code point, inclusive, ended by a zero. ImGui keeps the
// pointer instead of copying the table, so they need static storage.
const ImWchar NARROW_RANGES[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0};

// Family and size decide whether two wants are the same font; `wide` only says how many glyphs it
// must carry.
struct FontWanted {
    FontFamily family;
    float size;
    bool wide;
};

}  // namespace

// Collects the sizes that roles and text styles ask for, merges duplicates, rasterises them at
// physical size and refills the registry that font_for searches. Pointers obtained from font_for
// earlier are dead after this call if they came from the same atlas.
void build_font_atlas(ImFontAtlas& atlas, float pixel_scale) {
    // Written as a negated comparison so that NaN, too, falls back to 1 along with zero and
    // negative scales.
    if (!(pixel_scale > 0.0f)) pixel_scale = 1.0f;
    const TextStyles& text = current_style().text;
    auto of_role = [](TextRole role) {
        const TextFont font = text_font(role);
        return FontWanted{font.family, font.size, role_face(role).wide};
    };
    // The Body role first: the first font is ImGui's default (tooltips). The
    // Small, Heading and Monospace styles serve no role yet; they are loaded
    // so that a label in any style finds its font.
    const FontWanted wanted[] = {
        of_role(TextRole::Body),
        {FontFamily::Proportional, text.small, false},
        {FontFamily::Proportional, text.heading, false},
        of_role(TextRole::PrimaryLabel),
        of_role(TextRole::TitleGlyph),
        of_role(TextRole::Status),
        of_role(TextRole::Caption),
        {FontFamily::Monospace, text.monospace, true},
        of_role(TextRole::Readout),
        of_role(TextRole::SecondaryLabel),
    };
    // Wants of one family and size share one font, with the glyphs of all.
    std::vector<FontWanted> loads;
    // Keeps the order of first appearance, so Body stays at the front and remains ImGui's default
    // font. If a narrow want meets a wide one of equal family and size, the single load becomes
    // wide, whichever came first.
    for (const FontWanted& want : wanted) {
        auto same = std::find_if(loads.begin(), loads.end(), [&](const FontWanted& load) {
            return load.family == want.family && load.size == want.size;
        });
        if (same == loads.end())
            loads.push_back(want);
        else
            same->wide = same->wide || want.wide;
    }

    // Clearing frees the old fonts, so the registry's pointers are dropped right after it, before
    // anything could look them up.
    atlas.Clear();
    FontRegistry& fonts = registry();
    fonts.fonts.clear();
    for (const FontWanted& want : loads) {
        const std::string_view ttf = want.family == FontFamily::Monospace ? font_mono() : font_sans();
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;  // the bytes are built into the executable
        // Twice the horizontal resolution and no snapping to whole pixels let glyphs sit at
        // fractional x positions without uneven gaps.
        config.OversampleH = 2;
        config.OversampleV = 1;
        config.PixelSnapH = false;
        config.GlyphRanges = want.wide ? WIDE_RANGES : NARROW_RANGES;
        // Rasterised in physical pixels but registered under the logical size. At a pixel scale of
        // 1.5 a 13-pixel font is built at 19.5, and the Scale of 1/1.5 set below brings ImGui's
        // own measure back to 13. The const_cast only satisfies ImGui's parameter type.
        ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<char*>(ttf.data()), static_cast<int>(ttf.size()),
                                                  want.size * pixel_scale, &config);
        // A font that fails to load is left out of the registry; font_for then answers with the
        // nearest size of that family, or with ImGui's current font if the family has none.
        if (!font) continue;
        fonts.fonts.push_back({want.family, want.size, font});
    }
    atlas.Build();
    // ImGui's own text (tooltips) is measured as FontSize * Scale: logical.
    for (const LoadedFont& loaded : fonts.fonts) loaded.font->Scale = 1.0f / pixel_scale;
    fonts.atlas = &atlas;
}

// The address test comes first because the registry describes one atlas at a time: another atlas
// may be built and still have no fonts registered here.
bool font_atlas_built(const ImFontAtlas& atlas) {
    const FontRegistry& fonts = registry();
    return fonts.atlas == &atlas && atlas.IsBuilt() && !fonts.fonts.empty();
}

// Finds the loaded font of the family whose logical size is closest. The strict comparison lets
// the earlier loaded one win a tie: with 15 loaded before 13, a request for 14 gets 15. Callers
// still pass the wanted size when drawing, so a near match is scaled, not shown at its own size.
ImFont* font_for(FontFamily family, float size) {
    ImFont* best = nullptr;
    float best_distance = FLT_MAX;
    for (const LoadedFont& loaded : registry().fonts) {
        if (loaded.family != family) continue;
        const float distance = std::fabs(loaded.size - size);
        if (distance < best_distance) {
            best = loaded.font;
            best_distance = distance;
        }
    }
    // With no font of the family registered, ImGui's current font is used, which needs a running
    // ImGui context.
    return best ? best : ImGui::GetFont();
}

// --- Rectangles ----------------------------------------------------------------

namespace {

// ImGui's item calls take its own rectangle type.
ImRect to_imgui(Rect r) { return {r.Min, r.Max}; }

}  // namespace

// --- Text ----------------------------------------------------------------------

RichText RichText::for_role(TextRole role, std::string_view text, bool strong) {
    // Sets either the style or the explicit size, never both, because font_size() lets an explicit
    // size win. A style-based label thus keeps following the installed theme.
    const RoleFace face = role_face(role);
    RichText label{std::string(text), std::nullopt, strong, face.family};
    if (face.style)
        label.style = *face.style;
    else
        label.size = face.size;
    return label;
}

float RichText::font_size() const { return size ? *size : current_style().text.size(style); }

ImFont* RichText::font() const { return font_for(family, font_size()); }

// The FLT_MAX limit and zero wrap width mean the text is never wrapped; only line breaks in the
// text itself add height. The result is in logical pixels.
ImVec2 RichText::measure() const {
    return font()->CalcTextSizeA(font_size(), FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Returns the text unchanged if it fits, otherwise the longest run of leading characters that
// leaves room for an ellipsis. If not even the ellipsis fits, it is still returned alone and may
// exceed max_width.
std::string truncate_to_width(ImFont* font, float size, std::string_view text, float max_width) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (font->CalcTextSizeA(size, FLT_MAX, 0.0f, begin, end).x <= max_width) return std::string(text);

    constexpr std::string_view ELLIPSIS = "\u2026";
    // Glyph advances are stored at the rasterised size, so they must be converted to the requested
    // one: a font built at 19.5 and drawn at 13 scales by two thirds.
    const float scale = size / font->FontSize;
    // The width starts with the ellipsis already counted. With a limit of 50, an ellipsis of 10
    // and glyphs of 8, five glyphs reach exactly 50 and stay; a sixth would make 58.
    float width = font->CalcTextSizeA(size, FLT_MAX, 0.0f, ELLIPSIS.data(), ELLIPSIS.data() + ELLIPSIS.size()).x;
    const char* cut = begin;
    while (cut < end) {
        unsigned int codepoint = 0;
        // Advances by whole UTF-8 sequences, so the cut never falls inside a character.
        const int length = ImTextCharFromUtf8(&codepoint, cut, end);
        // Without this a decoder result of zero would leave `cut` in place and the loop would not
        // end.
        if (length <= 0) break;
        const float advance = font->GetCharAdvance(static_cast<ImWchar>(codepoint)) * scale;
        if (width + advance > max_width) break;
        width += advance;
        cut += length;
    }
    std::string shown(begin, cut);
    shown += ELLIPSIS;
    return shown;
}

bool draw_truncated(ImDrawList* painter, ImFont* font, float size, Rect box, std::string_view text, Rgba colour,
                    bool centred) {
    const std::string shown = truncate_to_width(font, size, text, box.GetWidth());
    // Measured after shortening, so that a centred label is centred by what is actually drawn. The
    // text is centred vertically in the box in either case; `centred` affects only x.
    const ImVec2 measured = font->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
    const float x = centred ? box.GetCenter().x - measured.x * 0.5f : box.Min.x;
    const float y = box.GetCenter().y - measured.y * 0.5f;
    painter->AddText(font, size, ImVec2(x, y), to_u32(colour), shown.data(), shown.data() + shown.size());
    return shown.size() != text.size();
}

// Id 0 makes the rectangle ImGui's last item without making it clickable or focusable, so that
// item queries such as hover refer to it.
void plain_item(Rect rect) { ImGui::ItemAdd(to_imgui(rect), 0); }

// Takes its room from the layout at the full measured size and never shortens the text. The label
// becomes ImGui's last item, so a hover query right after the call refers to it.
Rect text_label(Layout& layout, std::string_view text, FontFamily family, float size, Rgba colour) {
    ImFont* font = font_for(family, size);
    const ImVec2 measured = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    const Rect rect = layout.allocate(measured);
    ImGui::ItemAdd(to_imgui(rect), 0);
    layout.painter()->AddText(font, size, rect.Min, to_u32(colour), text.data(), text.data() + text.size());
    ShownItem item;
    item.kind = ShownItem::Kind::Text;
    item.text = std::string(text);
    item.rect = rect;
    item.colour = colour;
    item.font_size = size;
    layout.record(std::move(item));
    return rect;
}

// Draws into a rectangle the caller chose: the layout's cursor does not move and nothing is
// registered with ImGui. The record keeps the full text, not the shortened one.
bool truncated_label(Layout& layout, Rect rect, std::string_view text, FontFamily family, float size, Rgba colour,
                     bool centred, ShownItem::Kind kind) {
    ShownItem item;
    item.kind = kind;
    item.text = std::string(text);
    item.rect = rect;
    item.colour = colour;
    item.font_size = size;
    item.truncated = draw_truncated(layout.painter(), font_for(family, size), size, rect, text, colour, centred);
    // Copied out first because the item is moved into the record on the next line.
    const bool truncated = item.truncated;
    layout.record(std::move(item));
    return truncated;
}

Rect text_label(Layout& layout, std::string_view text, TextRole role, Rgba colour) {
    const TextFont font = text_font(role);
    return text_label(layout, text, font.family, font.size, colour);
}

bool truncated_label(Layout& layout, Rect rect, std::string_view text, TextRole role, Rgba colour, bool centred,
                     ShownItem::Kind kind) {
    const TextFont font = text_font(role);
    return truncated_label(layout, rect, text, font.family, font.size, colour, centred, kind);
}

// --- Layout -------------------------------------------------------------------

Layout::Layout(Rect max_rect, Direction direction, Align cross, Gui& gui, ShownItems* shown)
    : max_rect_(max_rect), direction_(direction), cross_(cross), gui_(&gui), shown_(shown) {
    // The cursor marks where the next item begins: its left or top edge, or its right edge when
    // laying out from right to left. The used area starts as an empty rectangle at that point, so
    // min_rect() is valid before the first allocation.
    cursor_ = direction == Direction::RightToLeft ? ImVec2(max_rect.Max.x, max_rect.Min.y) : max_rect.Min;
    used_ = Rect(cursor_, cursor_);
}

// Places an item at the cursor and moves the cursor past it plus the spacing. The maximum
// rectangle only positions items and does not limit them, so content may run over; the trailing
// spacing is not part of the used area.
Rect Layout::allocate(ImVec2 size) {
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    ImVec2 min;
    switch (direction_) {
        case Direction::TopDown:
            // Cross-axis centring refers to the whole maximum rectangle, regardless of what was
            // placed before.
            min.x = cross_ == Align::Center ? max_rect_.GetCenter().x - size.x * 0.5f : max_rect_.Min.x;
            min.y = cursor_.y;
            cursor_.y = min.y + size.y + spacing.y;
            break;
        case Direction::LeftToRight:
        case Direction::RightToLeft:
            // From right to left the cursor is the item's right edge: at 200, an item 50 wide
            // spans 150 to 200, and with a spacing of 10 the cursor goes to 140.
            min.x = direction_ == Direction::LeftToRight ? cursor_.x : cursor_.x - size.x;
            min.y = cross_ == Align::Center ? max_rect_.GetCenter().y - size.y * 0.5f : max_rect_.Min.y;
            cursor_.x = direction_ == Direction::LeftToRight ? min.x + size.x + spacing.x : min.x - spacing.x;
            break;
    }
    const Rect rect(min, ImVec2(min.x + size.x, min.y + size.y));
    used_.Add(rect);
    return rect;
}

// Unlike the spacing after an item, this space counts as used. After an item ending at 20 with a
// spacing of 10 the cursor is at 30; adding 5 takes both cursor and used area to 35. A negative
// amount moves the cursor back, but the used area does not shrink.
void Layout::add_space(float amount) {
    switch (direction_) {
        case Direction::TopDown: cursor_.y += amount; break;
        case Direction::LeftToRight: cursor_.x += amount; break;
        case Direction::RightToLeft: cursor_.x -= amount; break;
    }
    used_.Add(cursor_);
}

// The child has its own cursor and used area but shares the Gui and the record. It leaves the
// parent untouched, so the parent must allocate the room itself if later items are to stay clear
// of it.
Layout Layout::child(Rect max_rect, Direction direction, Align cross) const {
    return Layout(max_rect, direction, cross, *gui_, shown_);
}

// Along the layout direction this is what remains after the cursor, and it turns negative once the
// content has run over; across it, the full extent of the maximum rectangle.
ImVec2 Layout::available() const {
    switch (direction_) {
        case Direction::TopDown: return {max_rect_.GetWidth(), max_rect_.Max.y - cursor_.y};
        case Direction::LeftToRight: return {max_rect_.Max.x - cursor_.x, max_rect_.GetHeight()};
        case Direction::RightToLeft: return {cursor_.x - max_rect_.Min.x, max_rect_.GetHeight()};
    }
    return max_rect_.GetSize();
}

Rect Layout::min_rect() const { return used_; }

// Only ever grows the used area, measured from its top; the cursor stays where it is, so following
// items are not pushed down.
void Layout::set_min_height(float height) { used_.Max.y = std::max(used_.Max.y, used_.Min.y + height); }

ImDrawList* Layout::painter() const { return ImGui::GetWindowDrawList(); }

// A layout made without a list simply drops the record.
void Layout::record(ShownItem item) const {
    if (shown_) shown_->push_back(std::move(item));
}

// Snaps to a grid of 1/32: 10.02 becomes 320.64 thirty-seconds, rounds to 321 and returns
// 10.03125.
float round_to_32nds(float value) { return std::round(value * 32.0f) / 32.0f; }

// --- Painting helpers -----------------------------------------------------------

void stroke_inside(ImDrawList* painter, Rect rect, float radius, Rgba colour, float width) {
    // ImGui centres a stroke on its path, so the path is moved in by half the width to put the
    // outer edge on the rectangle's edge. The radius shrinks by the same half to keep the outer
    // corner at `radius`: width 2 and radius 8 give a path inset by 1 with radius 7.
    const float half = width * 0.5f;
    painter->PathRect(ImVec2(rect.Min.x + half, rect.Min.y + half), ImVec2(rect.Max.x - half, rect.Max.y - half),
                      std::max(0.0f, radius - half));
    painter->PathStroke(to_u32(colour), ImDrawFlags_Closed, width);
}

namespace {

// An outline of `width` lying outside `rect` (its inner edge on the edge).
void stroke_outside(ImDrawList* painter, Rect rect, float radius, Rgba colour, float width) {
    // The mirror of stroke_inside: the path moves out by half the width and the radius grows by
    // it, so that the inner corner keeps `radius`.
    const float half = width * 0.5f;
    painter->PathRect(ImVec2(rect.Min.x - half, rect.Min.y - half), ImVec2(rect.Max.x + half, rect.Max.y + half),
                      radius + half);
    painter->PathStroke(to_u32(colour), ImDrawFlags_Closed, width);
}

constexpr float DISABLED_FACTOR = 0.45f;

}  // namespace

// Seeds the hash with the control's id, so one control can keep several values in the same storage
// under different salts. The salt must not be empty, because ImHashStr takes a length of zero to
// mean a zero-terminated string.
ImGuiID salted_id(ImGuiID id, std::string_view salt) { return ImHashStr(salt.data(), salt.size(), id); }

// Moves a stored value linearly between 0 and 1, taking `seconds` for the whole way, and returns
// it. At 60 frames per second and 0.15 s each frame adds about 0.11, so the way takes about nine
// frames. Call it once per frame for a key, as each call takes a step, and from the same window,
// whose storage holds the value.
float animate_bool(Gui& gui, ImGuiID key, bool target, float seconds) {
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float goal = target ? 1.0f : 0.0f;
    // Real values lie in 0 to 1, so -1 marks a key not seen before; it starts at its goal instead
    // of animating in on the first frame.
    float value = storage->GetFloat(key, -1.0f);
    if (value < 0.0f) {
        value = goal;
    } else if (value != goal) {
        const float step = ImGui::GetIO().DeltaTime / seconds;
        value = target ? std::min(1.0f, value + step) : std::max(0.0f, value - step);
        // Steps that add up to the whole time must land on the target, not
        // a rounding error short of it.
        if (std::fabs(value - goal) < 1e-4f) value = goal;
        // Asks for another frame only while the value is still moving, so a finished animation
        // causes no more drawing.
        if (value != goal) gui.request_frame();
    }
    storage->SetFloat(key, value);
    return value;
}

// --- Painted controls ---------------------------------------------------------

ButtonPalette primary_palette() {
    return {palette::AMBER, palette::LIGHT_AMBER, palette::UMBER, palette::BRONZE, palette::INK, palette::AMBER, 10};
}

// The see-through tints are premultiplied here because paint_button_body mixes, scales and draws
// them without converting them again.
ButtonPalette secondary_palette() {
    return {premultiply(palette::SAND.with_alpha(20)),
            premultiply(palette::SAND.with_alpha(40)),
            premultiply(palette::PALE_SAND.with_alpha(50)),
            premultiply(palette::PALE_SAND.with_alpha(120)),
            palette::CREAM,
            palette::AMBER,
            8};
}

// A fixed size wins even if the label is larger than it. Otherwise the padding goes on both sides:
// a label of 60 by 20 with padding 14 by 8 gives 88 by 36.
ImVec2 painted_button_size(const RichText& label, std::optional<ImVec2> fixed_size) {
    if (fixed_size) return *fixed_size;
    const ImVec2 text = label.measure();
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    return {text.x + 2.0f * padding.x, text.y + 2.0f * padding.y};
}

namespace {

// The pulse start is a double; ImGui's storage keeps pointers, which are
// 64 bits wide on every platform the launcher runs on. Null means none.
static_assert(sizeof(void*) == sizeof(double));

// Turns the stored pointer's bits back into the time they were made from; the pointer is never
// followed. A start of exactly 0.0 has the same bits as null and so reads as no pulse.
std::optional<double> pulse_start(ImGuiStorage* storage, ImGuiID key) {
    void* stored = storage->GetVoidPtr(key);
    if (!stored) return std::nullopt;
    return std::bit_cast<double>(stored);
}

}  // namespace

namespace {

// Registers the button with ImGui and reads the pointer and keyboard. A
// disabled button is registered as disabled: ImGui then neither activates nor
// focuses it, and it claims no hover. Only the main action may be where
// ImGui's keyboard navigation starts.
Response button_interaction(Rect rect, const std::string& label, bool enabled, ButtonRole role) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    Response response;
    // The id is a hash of the label within the window's id stack, so two buttons with the same
    // label in one window need different ids passed to painted_button.
    response.id = window->GetID(label.data(), label.data() + label.size());
    response.rect = rect;
    response.enabled = enabled;

    ImGuiItemFlags flags = ImGuiItemFlags_None;
    if (!enabled) flags |= ImGuiItemFlags_Disabled;
    if (role == ButtonRole::Plain) flags |= ImGuiItemFlags_NoNavDefaultFocus;
    ImGui::PushItemFlag(flags, true);
    // Returns false for a clipped item; the response then keeps its initial state, with only id,
    // rectangle and enabled filled in.
    const bool visible = ImGui::ItemAdd(to_imgui(rect), response.id);
    if (visible && enabled) {
        response.clicked = ImGui::ButtonBehavior(to_imgui(rect), response.id, &response.hovered, &response.held);
        // ImGui presses a focused button with Space only; Enter reaches it as
        // the "input" activation.
        if (GImGui->NavActivateInputId == response.id) response.clicked = true;
    } else if (visible) {
        // Hover over a disabled button is reported to the caller too; painted_button combines it
        // with `enabled`, so the button does not light up.
        response.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    }
    // Stands outside the branches so that the flag stack is balanced for clipped and disabled
    // buttons as well.
    ImGui::PopItemFlag();
    return response;
}

// The button's body, shrunk by up to 4.5 % while pressed, filled and
// outlined in the colours mixed toward the hover ones; dimmed when disabled.
// Returns the body's rectangle.
Rect paint_button_body(ImDrawList* painter, Rect rect, const ButtonPalette& palette, float hover, float press,
                         bool enabled) {
    // Shrinks around the centre: fully pressed, a button 200 wide is drawn 191 wide. Only the
    // drawing changes; the area that reacts to the pointer stays the full rectangle.
    const float factor = 1.0f - 0.045f * press;
    const ImVec2 centre = rect.GetCenter();
    const ImVec2 half(rect.GetWidth() * 0.5f * factor, rect.GetHeight() * 0.5f * factor);
    const Rect body(ImVec2(centre.x - half.x, centre.y - half.y), ImVec2(centre.x + half.x, centre.y + half.y));

    Rgba fill = mix_colour(palette.fill, palette.fill_hover, hover);
    Rgba border = mix_colour(palette.stroke, palette.stroke_hover, hover);
    if (!enabled) {
        // Dimming follows the mixing and scales alpha too, so the disabled button fades into
        // whatever lies behind it.
        fill = scale_colour(fill, DISABLED_FACTOR);
        border = scale_colour(border, DISABLED_FACTOR);
    }
    const float radius = palette.corner_radius;
    painter->AddRectFilled(body.Min, body.Max, to_u32(fill), radius);
    stroke_inside(painter, body, radius, border, 1.0f);
    return body;
}

// The pulse ring around `body` for 0.4 s after the click stored under
// `pulse_key`: growing by up to 6 pixels and fading; the stored start is
// cleared once it is over.
void paint_pulse(ImDrawList* painter, Rect body, const ButtonPalette& palette, ImGuiStorage* storage,
                 ImGuiID pulse_key, double now, Gui& gui) {
    const auto start = pulse_start(storage, pulse_key);
    if (!start) return;
    const float t = static_cast<float>((now - *start) / 0.4);
    if (t >= 0.0f && t < 1.0f) {
        const float k = 1.0f - t;
        // Fast at first, then slowing: the distance goes from 1 towards 7 pixels. Halfway, k is
        // 0.5, so the growth is already 5.5 while the ring's strength has dropped to 0.35.
        const float growth = 1.0f + 6.0f * (1.0f - k * k);
        const Rgba ring = scale_colour(palette.pulse, 0.7f * k);
        Rect grown = body;
        grown.Expand(growth);
        const float ring_radius = static_cast<float>(std::min(255, palette.corner_radius + 3));
        stroke_outside(painter, grown, ring_radius, ring, 2.0f);
        gui.request_frame();
    } else {
        // Also reached when the stored start lies after `now`, so such a value is cleared and not
        // waited for.
        storage->SetVoidPtr(pulse_key, nullptr);
    }
}

}  // namespace

// Measures, allocates, reads the input, records, advances the animations and paints last.
// Everything up to the pulse start happens for clipped buttons too, so they stay in the record and
// their stored state keeps up.
Response painted_button(Layout& layout, const RichText& label, const ButtonPalette& palette,
                        std::optional<ImVec2> fixed_size, bool enabled, ButtonRole role, std::string_view id) {
    const Rgba label_colour = enabled ? palette.text : scale_colour(palette.text, DISABLED_FACTOR);
    const ImVec2 label_size = label.measure();
    const Rect rect = layout.allocate(painted_button_size(label, fixed_size));
    // The id, if given, takes the label's place in the hash. A button whose label changes can thus
    // keep its focus and animation state.
    const Response response = button_interaction(rect, id.empty() ? label.text : std::string(id), enabled, role);

    ShownItem item;
    item.kind = ShownItem::Kind::Button;
    item.text = label.text;
    item.rect = rect;
    item.enabled = enabled;
    item.colour = label_colour;
    item.font_size = label.font_size();
    item.id = response.id;
    item.main_action = role != ButtonRole::Plain;
    item.default_action = role == ButtonRole::DefaultAction;
    layout.record(std::move(item));

    Gui& gui = layout.gui();
    const float hover = animate_bool(gui, salted_id(response.id, "hover"), enabled && response.hovered, 0.15f);
    const float press = animate_bool(gui, salted_id(response.id, "press"), enabled && response.held, 0.08f);

    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID pulse_key = salted_id(response.id, "pulse");
    const double now = ImGui::GetTime();
    // A new click overwrites the stored start, so a pulse still running begins again.
    if (response.clicked) storage->SetVoidPtr(pulse_key, std::bit_cast<void*>(now));

    // ImGui keeps a clipped item alive while it holds the keyboard focus;
    // painting asks the clip rectangle itself.
    if (!ImGui::IsRectVisible(rect.Min, rect.Max)) return response;

    ImDrawList* painter = layout.painter();
    const Rect body = paint_button_body(painter, rect, palette, hover, press, enabled);
    paint_pulse(painter, body, palette, storage, pulse_key, now, gui);

    // Drawn around the shrunken body, so the ring follows the button while it is pressed.
    if (enabled) focus_ring(painter, body, palette.corner_radius, response.id);

    if (!label.text.empty()) {
        // The body shrinks about the same centre, so the label stays in the middle; its own size
        // does not change with the press.
        const ImVec2 centre = rect.GetCenter();
        const ImVec2 at(centre.x - label_size.x * 0.5f, centre.y - label_size.y * 0.5f);
        painter->AddText(label.font(), label.font_size(), at, to_u32(label_colour), label.text.data(),
                         label.text.data() + label.text.size());
    }
    return response;
}

// With a fraction it draws that share of the bar; without one, a segment that keeps travelling
// from left to right. The caller supplies the rectangle, and the bar takes no input.
void progress_bar(Layout& layout, Rect bar, std::optional<float> fraction) {
    ShownItem item;
    item.kind = ShownItem::Kind::ProgressBar;
    item.rect = bar;
    item.fraction = fraction;
    layout.record(std::move(item));

    ImDrawList* painter = layout.painter();
    constexpr float RADIUS = 5.0f;
    painter->AddRectFilled(bar.Min, bar.Max, to_u32(premultiply(palette::SLATE.with_alpha(140))), RADIUS);
    stroke_inside(painter, bar, RADIUS, premultiply(palette::PALE_SAND.with_alpha(30)), 1.0f);

    const float width = bar.GetWidth();
    float x0 = 0.0f;
    float x1 = 0.0f;
    if (fraction) {
        // Fractions above 1 fill the bar exactly; zero, or anything below it, leaves just the
        // track.
        const float f = std::min(1.0f, *fraction);
        if (!(f > FLT_EPSILON)) return;
        x0 = bar.Min.x;
        x1 = bar.Min.x + width * f;
    } else {
        const float seconds = static_cast<float>(ImGui::GetTime());
        const float phase = std::fmod(seconds, 1.6f) / 1.6f;
        const float segment = 0.22f * width;
        // The segment starts wholly left of the bar and passes beyond its right end. On a bar 100
        // wide it is 22 wide, and its left edge runs from -22 to 122 in 1.6 s: at half time it
        // covers 50 to 72, and for about the last 15 % of each round the bar is empty.
        x0 = bar.Min.x - segment + phase * (width + 2.0f * segment);
        x1 = x0 + segment;
        // Requested before the emptiness test below, or the movement would stop while the segment
        // is out of sight.
        layout.gui().request_frame();
        x0 = std::max(x0, bar.Min.x);
        x1 = std::min(x1, bar.Max.x);
    }
    if (x1 - x0 <= 0.0f) return;

    painter->AddRectFilled(ImVec2(x0, bar.Min.y), ImVec2(x1, bar.Max.y), to_u32(palette::AMBER), RADIUS);

    // Ten is twice the radius; a shorter fill has no straight part between its rounded ends for
    // the sheen.
    if (x1 - x0 > 10.0f) {
        // The sheen: transparent at the left, bronze at the right end, short
        // of the rounded ends by the radius.
        const ImU32 clear = to_u32(TRANSPARENT_BLACK);
        const ImU32 bronze = to_u32(palette::BRONZE);
        // The atlas's white pixel makes the texture neutral, so the vertex colours alone set the
        // gradient.
        const ImVec2 uv = painter->_Data->TexUvWhitePixel;
        // The counts must match the writes below exactly: two triangles sharing four corners.
        painter->PrimReserve(6, 4);
        // Read after the reservation, which may start a new index range, and before the vertex
        // writes, which move the counter on.
        const auto base = static_cast<ImDrawIdx>(painter->_VtxCurrentIdx);
        painter->PrimWriteIdx(base);
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 1));
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        painter->PrimWriteIdx(base);
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 2));
        painter->PrimWriteIdx(static_cast<ImDrawIdx>(base + 3));
        painter->PrimWriteVtx(ImVec2(x0 + RADIUS, bar.Min.y), uv, clear);   // top left
        painter->PrimWriteVtx(ImVec2(x1 - RADIUS, bar.Min.y), uv, bronze);  // top right
        painter->PrimWriteVtx(ImVec2(x1 - RADIUS, bar.Max.y), uv, bronze);  // bottom right
        painter->PrimWriteVtx(ImVec2(x0 + RADIUS, bar.Max.y), uv, clear);   // bottom left
    }
}

// Works like painted_button, with a stock look, a hover tint and a minimum of 26 pixels each way.
// The id comes from the glyph, so two buttons with the same glyph in one window would clash.
Response title_button(Layout& layout, std::string_view glyph, Rgba hover_colour) {
    const RichText label = RichText::for_role(TextRole::TitleGlyph, glyph);
    const ImVec2 text = label.measure();
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 size(std::max(26.0f, text.x + 2.0f * padding.x), std::max(26.0f, text.y + 2.0f * padding.y));
    const Rect rect = layout.allocate(size);

    ImGuiWindow* window = ImGui::GetCurrentWindow();
    Response response;
    response.id = window->GetID(glyph.data(), glyph.data() + glyph.size());
    response.rect = rect;
    // The keyboard's first stop is the panel's main action, never "×".
    ImGui::PushItemFlag(ImGuiItemFlags_NoNavDefaultFocus, true);
    if (ImGui::ItemAdd(to_imgui(rect), response.id)) {
        response.clicked = ImGui::ButtonBehavior(to_imgui(rect), response.id, &response.hovered, &response.held);
        if (GImGui->NavActivateInputId == response.id) response.clicked = true;  // Enter, as on the panel
    }
    ImGui::PopItemFlag();

    // The stock button look, with the border of the state (ImGui's record
    // has one border colour only).
    const WidgetState state = response.held && response.hovered ? WidgetState::Active
                              : response.hovered                ? WidgetState::Hovered
                                                                : WidgetState::Inactive;
    // Pressed shows only while the pointer is still over the button; dragging off it brings back
    // the idle look.
    const WidgetVisuals visuals = widget_visuals(state);
    ImDrawList* painter = layout.painter();
    painter->AddRectFilled(rect.Min, rect.Max, to_u32(visuals.fill), visuals.corner_radius);
    stroke_inside(painter, rect, visuals.corner_radius, visuals.border, visuals.border_width);
    const ImVec2 centre = rect.GetCenter();
    painter->AddText(label.font(), label.font_size(), ImVec2(centre.x - text.x * 0.5f, centre.y - text.y * 0.5f),
                     ImGui::GetColorU32(ImGuiCol_Text), label.text.data(), label.text.data() + label.text.size());

    const float t = animate_bool(layout.gui(), salted_id(response.id, "tint"), response.hovered, 0.12f);
    if (t > 0.0f) {
        // hover_colour comes in straight and is premultiplied here, unlike the palettes of the
        // panel's buttons. Painted after the glyph, the tint covers it as well, at 22 % strength
        // when fully faded in.
        const Rgba tint = scale_colour(premultiply(hover_colour), 0.22f * t);
        painter->AddRectFilled(rect.Min, rect.Max, to_u32(tint), 6.0f);
    }
    focus_ring(painter, rect, visuals.corner_radius, response.id);

    ShownItem item;
    item.kind = ShownItem::Kind::TitleButton;
    item.text = std::string(glyph);
    item.rect = rect;
    item.id = response.id;
    layout.record(std::move(item));
    return response;
}

// An invisible area that reports pressing and holding in its response. It paints nothing, leaves
// no record and is kept out of keyboard navigation, so the focus cannot land on something that has
// no visible shape.
Response drag_area(Rect area, const char* name) {
    Response response;
    response.id = ImGui::GetID(name);
    response.rect = area;
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoNavDefaultFocus, true);
    if (ImGui::ItemAdd(to_imgui(area), response.id))
        response.clicked = ImGui::ButtonBehavior(to_imgui(area), response.id, &response.hovered, &response.held);
    ImGui::PopItemFlag();
    return response;
}

void focus_ring(ImDrawList* painter, Rect body, float radius, ImGuiID id) {
    const ImGuiContext& g = *GImGui;
    // The same test as ImGui's own highlight: the focused item, shown once a
    // key has been used.
    if (id == 0 || g.NavId != id || g.NavDisableHighlight) return;
    Rect ring = body;
    ring.Expand(FOCUS_RING_GAP);
    // The radius grows by the gap as well, so the ring's corners stay concentric with the body's.
    stroke_outside(painter, ring, radius + FOCUS_RING_GAP, FOCUS_RING_COLOUR, FOCUS_RING_WIDTH);
}

// Lists the enabled buttons in the order they were recorded, followed by the title buttons from
// left to right. Of several items marked as main or default action the first counts; 0 means there
// is none.
TabOrder read_tab_order(const ShownItems& shown) {
    TabOrder order;
    // Points into `shown`, which must not change until the ids have been copied out below.
    std::vector<const ShownItem*> title;
    for (const ShownItem& item : shown) {
        if (item.kind == ShownItem::Kind::TitleButton && item.id != 0) title.push_back(&item);
        if (item.kind != ShownItem::Kind::Button || !item.enabled || item.id == 0) continue;
        order.stops.push_back(item.id);
        if (order.main_action == 0 && item.main_action) order.main_action = item.id;
        if (order.default_action == 0 && item.default_action) order.default_action = item.id;
    }
    // Title buttons may be recorded from right to left, so their position decides the order, not
    // the record.
    std::ranges::sort(title, {}, [](const ShownItem* item) { return item->rect.Min.x; });
    for (const ShownItem* item : title) order.stops.push_back(item->id);
    return order;
}

// Call it after ImGui's new frame and before the buttons are registered: the Enter activation it
// sets is read by button_interaction, and ImGui resets it at the start of each frame. The buttons'
// window must be current, since the focus is set in that window.
void tab_focus(const TabOrder& order) {
    ImGuiContext& g = *GImGui;
    const std::vector<ImGuiID>& stops = order.stops;
    // From here on `stops` has at least one entry, which the call to front() below relies on.
    // Combinations with Ctrl or Alt are not handled here.
    if (stops.empty() || g.IO.KeyCtrl || g.IO.KeyAlt) return;
    // The focus follows the state: a shown focus whose button went (Install
    // became Cancel, Cancel became Retry) moves to the new main action.
    if (!g.NavDisableHighlight && g.NavId != 0 && order.main_action != 0 &&
        std::find(stops.begin(), stops.end(), g.NavId) == stops.end()) {
        ImGui::SetFocusID(order.main_action, ImGui::GetCurrentWindow());
        // Set after SetFocusID, not before, because that call may itself hide the highlight.
        g.NavDisableHighlight = false;
        g.NavDisableMouseHover = true;
    }
    // ImGui activates only a focus that is shown; Enter before that is the
    // default button's, read by the button as ImGui's own Enter activation.
    const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                       ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
    // Only while no focus is shown, so Enter does not override a visible choice, and only while no
    // item is active, so Enter typed into a text field does not press the default button.
    if (enter && g.NavDisableHighlight && order.default_action != 0 && g.ActiveId == 0) {
        ImGui::SetFocusID(order.default_action, ImGui::GetCurrentWindow());
        g.NavActivateInputId = order.default_action;
        return;
    }
    // Unlike Enter above, Tab may repeat, so holding it keeps stepping through the stops.
    if (!ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab))) return;
    const auto at = std::find(stops.begin(), stops.end(), g.NavId);
    // The target when no focus is shown or the focused item is not a stop: the first Tab goes to
    // the main action, or to the first stop if there is none.
    ImGuiID next = order.main_action != 0 ? order.main_action : stops.front();
    if (!g.NavDisableHighlight && at != stops.end()) {
        const auto index = static_cast<std::size_t>(at - stops.begin());
        const std::size_t count = stops.size();
        // Wraps at both ends. Adding the count before subtracting keeps the unsigned index from
        // going below zero: with three stops, Shift+Tab from 0 gives (0 + 3 - 1) % 3 = 2, and Tab
        // from 2 gives 0.
        next = stops[g.IO.KeyShift ? (index + count - 1) % count : (index + 1) % count];
    }
    ImGui::SetFocusID(next, ImGui::GetCurrentWindow());
    // Shown as after an arrow key: the ring appears, the mouse's hover yields.
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
}

}  // namespace launcher
