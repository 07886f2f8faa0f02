// The launcher's look: palette, toolkit style, fonts, layout and its own
// painted controls. A widget library: it knows no screen state; what a widget
// shows can be recorded into a Layout's ShownItems for tests and debugging.
//
// The launcher has one fixed, warm and dark look. Colours are held as four
// 8-bit channels; the palette is written unmultiplied (as designers quote
// colours) and everything handed to Dear ImGui is premultiplied, because the
// shell renders with premultiplied blending (GL_ONE, GL_ONE_MINUS_SRC_ALPHA).
//
// Everything here runs on the GUI thread, between ImGui::NewFrame and
// ImGui::Render, except the palette helpers, which are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Only ImGui's public header: its internal one changes between releases, so
// theme.cpp alone includes it, and what the screen needs of it goes through
// the functions here.
#include <imgui.h>

namespace launcher {

class Gui;

// --- Colours ----------------------------------------------------------------

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    constexpr bool operator==(const Rgba&) const = default;

    // The same colour with another alpha (unmultiplied colours only).
    constexpr Rgba with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
};

// Unmultiplied to premultiplied: alpha 0 is all zero, alpha 255 unchanged,
// otherwise each colour channel becomes floor(c * a / 255 + 0.5).
constexpr Rgba premultiply(Rgba c) {
    if (c.a == 0) return {};
    if (c.a == 255) return c;
    auto mul = [&](std::uint8_t channel) {
        // floor(c * a / 255 + 0.5) in integers: (2 * c * a + 255) / 510.
        return static_cast<std::uint8_t>((2u * channel * c.a + 255u) / 510u);
    };
    return {mul(c.r), mul(c.g), mul(c.b), c.a};
}

// A premultiplied colour with all four channels multiplied by `factor`:
// each becomes trunc(min(255, max(0, c * factor + 0.5))). Used for the
// disabled look, the pulse fade and the title-button tints.
Rgba scale_colour(Rgba premultiplied, float factor);

// Per channel round(a + (b - a) * t), clamped to 0..255, all four channels.
Rgba mix_colour(Rgba a, Rgba b, float t);

// A premultiplied colour in ImGui's packed and float forms.
constexpr ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 to_vec4(Rgba c);
Rgba from_u32(ImU32 packed);

// The named colours, unmultiplied and opaque.
namespace palette {
inline constexpr Rgba CREAM{241, 236, 230, 255};
inline constexpr Rgba CAPTION_GREY{181, 172, 163, 255};
inline constexpr Rgba ERROR_RED{224, 108, 108, 255};
inline constexpr Rgba AMBER{232, 161, 90, 255};
inline constexpr Rgba LIGHT_AMBER{236, 176, 116, 255};
inline constexpr Rgba UMBER{139, 58, 30, 255};
inline constexpr Rgba BRONZE{184, 115, 51, 255};
inline constexpr Rgba INK{27, 27, 29, 255};
inline constexpr Rgba SAND{232, 208, 184, 255};
inline constexpr Rgba PALE_SAND{245, 226, 204, 255};
inline constexpr Rgba SLATE{58, 61, 66, 255};

// Already premultiplied: the text-selection fill.
inline constexpr Rgba SELECTION_FILL{81, 56, 32, 89};
}  // namespace palette

// --- Rectangles ----------------------------------------------------------------

// The rectangle the layout and the widgets speak in: Min is the top left, Max
// the bottom right. ImGui's own (ImRect) lives in its internal header; this
// one keeps its member names and arithmetic, so code reads as it would with
// ImGui's and theme.cpp hands it over field by field.
struct Rect {
    ImVec2 Min;
    ImVec2 Max;

    Rect() : Min(0.0f, 0.0f), Max(0.0f, 0.0f) {}
    Rect(ImVec2 min, ImVec2 max) : Min(min), Max(max) {}
    Rect(float x1, float y1, float x2, float y2) : Min(x1, y1), Max(x2, y2) {}

    ImVec2 GetCenter() const { return ImVec2((Min.x + Max.x) * 0.5f, (Min.y + Max.y) * 0.5f); }
    ImVec2 GetSize() const { return ImVec2(Max.x - Min.x, Max.y - Min.y); }
    float GetWidth() const { return Max.x - Min.x; }
    float GetHeight() const { return Max.y - Min.y; }
    // Min inclusive, Max exclusive.
    bool Contains(ImVec2 p) const { return p.x >= Min.x && p.y >= Min.y && p.x < Max.x && p.y < Max.y; }
    bool Contains(const Rect& r) const {
        return r.Min.x >= Min.x && r.Min.y >= Min.y && r.Max.x <= Max.x && r.Max.y <= Max.y;
    }
    // Grows to take in `p` or `r`.
    void Add(ImVec2 p) {
        if (Min.x > p.x) Min.x = p.x;
        if (Min.y > p.y) Min.y = p.y;
        if (Max.x < p.x) Max.x = p.x;
        if (Max.y < p.y) Max.y = p.y;
    }
    void Add(const Rect& r) {
        if (Min.x > r.Min.x) Min.x = r.Min.x;
        if (Min.y > r.Min.y) Min.y = r.Min.y;
        if (Max.x < r.Max.x) Max.x = r.Max.x;
        if (Max.y < r.Max.y) Max.y = r.Max.y;
    }
    // Moves every edge outward by `amount` (inward when negative).
    void Expand(float amount) {
        Min.x -= amount;
        Min.y -= amount;
        Max.x += amount;
        Max.y += amount;
    }
    void Expand(ImVec2 amount) {
        Min.x -= amount.x;
        Min.y -= amount.y;
        Max.x += amount.x;
        Max.y += amount.y;
    }
};

// --- Style --------------------------------------------------------------------

// The five text styles of the launcher and their sizes in logical pixels.
enum class TextStyle { Small, Body, Monospace, Button, Heading };
enum class FontFamily { Proportional, Monospace };

struct TextStyles {
    float small = 9.0f;
    float body = 13.0f;
    float monospace = 13.0f;
    float button = 13.0f;
    float heading = 18.0f;

    float size(TextStyle style) const;
    static FontFamily family(TextStyle style);
};

// How the launcher's stock-looking widgets (the title-bar buttons, tooltips,
// frames) are drawn in each interaction state. ImGui's style record has a
// single border colour for all states; the state borders live here and the
// launcher's own widgets draw them.
struct WidgetVisuals {
    Rgba fill;    // premultiplied
    Rgba border;  // premultiplied
    float border_width = 1.0f;
    float corner_radius = 8.0f;
};

enum class WidgetState { NonInteractive, Inactive, Hovered, Active };

// One style variant: ImGui's style record plus what ImGui has no slot for.
struct StyleVariant {
    ImGuiStyle imgui;
    TextStyles text;
    bool dark_mode = false;
};

// The launcher's adjustments on ImGui's style record: text colour, window and
// panel fills, widget fills, radii, spacing and padding, every colour
// premultiplied. Apply exactly once to a freshly made style (it premultiplies
// the toolkit's own colours, which a second call would darken again).
void apply_theme(ImGuiStyle& style);
// The same on a whole variant; also scales its text sizes by 1.15 and sets
// the dark-mode flag.
void apply_theme(StyleVariant& variant);

// The launcher's two style variants, each made from the toolkit's defaults and
// themed exactly once. GLFW cannot tell a light desktop from a dark one, so
// the window always shows the dark variant; the light one is kept so that a
// shell that learns the desktop theme can switch, and it carries the same
// overrides, so it looks the same apart from fields the launcher leaves alone.
struct Theme {
    StyleVariant dark;
    StyleVariant light;
};
Theme make_theme();
// The variant in use (set by install_theme); the dark one until then.
const StyleVariant& current_style();
// Makes `variant` the one in use and copies its ImGui part into the context.
void install_theme(const StyleVariant& variant);

WidgetVisuals widget_visuals(WidgetState state);

// Width up to which tooltips wrap their text.
inline constexpr float TOOLTIP_WIDTH = 600.0f;

// ImGui fades anti-aliased edges from a shape's colour to that colour with
// alpha 0: right for straight alpha, but premultiplied such a vertex still
// adds its colour and the edge glows. A premultiplied colour with alpha 0 is
// all zero; premultiply_fringes makes every such vertex so.
void premultiply_fringes(ImDrawData* draw_data);
// Runs premultiply_fringes at the end of every ImGui::Render of `context`.
// Returns the hook's ID for remove_premultiplied_fringes.
ImGuiID install_premultiplied_fringes(ImGuiContext* context);
// Takes the hook `hook_id` out of `context` again.
void remove_premultiplied_fringes(ImGuiContext* context, ImGuiID hook_id);

// --- Text roles ---------------------------------------------------------------

// What a piece of text is on the launcher's screen. Each role has one font
// (family and size), and build_font_atlas loads every role's font at exactly
// its size: screens name the role, never a size.
enum class TextRole {
    Body,            // ImGui's own text (tooltips), in the Body style
    PrimaryLabel,    // labels of the primary buttons ("Install", "Play")
    SecondaryLabel,  // labels of the secondary buttons, in the Button style
    TitleGlyph,      // the title strip's "—" and "×"
    Status,          // the status word and the message line
    Caption,         // the small caption over a row ("INSTALL FOLDER")
    Readout,         // the install path and the byte counts, in monospace
};

struct TextFont {
    FontFamily family = FontFamily::Proportional;
    float size = 0;  // logical pixels
};

// The font of `role`. The roles in a text style take that style's size in
// the variant in use (current_style), the others a size of their own.
TextFont text_font(TextRole role);

// --- Fonts --------------------------------------------------------------------

// Loads DejaVu Sans and DejaVu Sans Mono into `atlas` at every size the
// screen uses (every text role's and the text styles' after theming),
// rasterised at `pixel_scale` device pixels per logical pixel so text stays
// crisp on high-DPI screens, and builds the atlas. The default font is the
// Body role's. Call once per ImGui context before the renderer creates its
// font texture (the shell premultiplies and uploads the atlas afterwards).
void build_font_atlas(ImFontAtlas& atlas, float pixel_scale = 1.0f);
// True when build_font_atlas has filled `atlas`.
bool font_atlas_built(const ImFontAtlas& atlas);
// The loaded font nearest to `size` in `family` (exact for the sizes above).
ImFont* font_for(FontFamily family, float size);

// --- Text ----------------------------------------------------------------------

// A label as a caller builds it: text plus an optional explicit size (else a
// text style) and the "strong" mark.
struct RichText {
    std::string text;
    std::optional<float> size;
    bool strong = false;
    FontFamily family = FontFamily::Proportional;
    TextStyle style = TextStyle::Button;

    // `text` in the font of `role`; a role in a text style keeps following
    // the style, as a label without an explicit size does.
    static RichText for_role(TextRole role, std::string_view text, bool strong = false);

    float font_size() const;
    ImFont* font() const;
    ImVec2 measure() const;
};

// Draws `text` on one line inside `box` starting at its left (or centred),
// cut with "…" when it is wider than the box. Returns whether it was cut.
bool draw_truncated(ImDrawList* painter, ImFont* font, float size, Rect box, std::string_view text, Rgba colour,
                    bool centred);
// The longest UTF-8 prefix of `text` that fits `max_width` with "…" after it,
// with the ellipsis appended; `text` itself when it fits.
std::string truncate_to_width(ImFont* font, float size, std::string_view text, float max_width);

// --- Shown items ----------------------------------------------------------------

// What a frame showed, item by item, in drawing order: the widgets' own
// account of the layout, read by tests and handy when debugging a layout.
struct ShownItem {
    enum class Kind { Text, Button, ProgressBar, MessageLine, Glass, TitleButton };
    Kind kind = Kind::Text;
    std::string text;   // label, text as shown (possibly cut), or message
    Rect rect;
    bool enabled = true;
    bool truncated = false;
    Rgba colour;        // premultiplied text or label colour
    float font_size = 0;
    std::optional<float> fraction;  // progress bar only
    ImGuiID id = 0;                 // button only: its ImGui ID
    bool main_action = false;       // button only: marked ButtonRole::MainAction or DefaultAction
    bool default_action = false;    // button only: marked ButtonRole::DefaultAction
};
using ShownItems = std::vector<ShownItem>;

// --- Layout -------------------------------------------------------------------

// A layout region: items are placed one after another along the main axis
// with the style's item spacing between them, aligned on the cross axis.
// This is the "layout handle" the screen code passes around. It places items
// and registers nothing; widgets register their rectangles with ImGui. With a
// recorder (`shown`), widgets placed through it, and through its children,
// append what they show there.
class Layout {
public:
    enum class Direction { TopDown, LeftToRight, RightToLeft };
    enum class Align { Start, Center };

    Layout(Rect max_rect, Direction direction, Align cross, Gui& gui, ShownItems* shown = nullptr);

    // The next item's rectangle; the cursor moves past it and one spacing.
    Rect allocate(ImVec2 size);
    // An explicit gap along the main axis, on top of the item spacing.
    void add_space(float amount);

    // A nested region over `max_rect` (for rows and child areas), recording
    // into the same place.
    Layout child(Rect max_rect, Direction direction, Align cross) const;

    const Rect& max_rect() const { return max_rect_; }
    // Space left along the main axis from the cursor (the full cross size
    // for the other axis).
    ImVec2 available() const;
    // The union of what was allocated so far (and explicit gaps).
    Rect min_rect() const;
    // Makes min_rect() at least `height` tall.
    void set_min_height(float height);
    ImVec2 cursor() const { return cursor_; }

    ImDrawList* painter() const;
    Gui& gui() const { return *gui_; }

    // Appends `item` to the recorder, if there is one.
    void record(ShownItem item) const;

private:
    Rect max_rect_;
    Direction direction_;
    Align cross_;
    Gui* gui_;
    ShownItems* shown_;
    ImVec2 cursor_;
    Rect used_;
};

// Rounds to the nearest 1/32 pixel, halves away from zero.
float round_to_32nds(float value);

// --- Painted controls ---------------------------------------------------------

// An outline of `width` lying inside `rect` (its outer edge on the edge).
void stroke_inside(ImDrawList* painter, Rect rect, float radius, Rgba colour, float width);

// Registers `rect` with ImGui as an item without ID, so that what is asked of
// "the last item" next (ImGui::IsItemHovered) is asked of it.
void plain_item(Rect rect);

// A one-line label of `size` in `family`: allocated in `layout`, registered
// as an item without ID, drawn at its top left, recorded as Text.
Rect text_label(Layout& layout, std::string_view text, FontFamily family, float size, Rgba colour);
// The same in the font of `role`.
Rect text_label(Layout& layout, std::string_view text, TextRole role, Rgba colour);

// `text` on one line over `rect` (allocated by the caller), cut with "…"
// when too wide (see draw_truncated), recorded as `kind`. Returns whether it
// was cut.
bool truncated_label(Layout& layout, Rect rect, std::string_view text, FontFamily family, float size, Rgba colour,
                     bool centred, ShownItem::Kind kind);
// The same in the font of `role`.
bool truncated_label(Layout& layout, Rect rect, std::string_view text, TextRole role, Rgba colour, bool centred,
                     ShownItem::Kind kind);

struct ButtonPalette {
    Rgba fill;          // premultiplied, all of them
    Rgba fill_hover;
    Rgba stroke;
    Rgba stroke_hover;
    Rgba text;
    Rgba pulse;
    std::uint8_t corner_radius = 0;
};

ButtonPalette primary_palette();
ButtonPalette secondary_palette();

// What a control reports back to its caller.
struct Response {
    ImGuiID id = 0;
    Rect rect;
    bool hovered = false;
    bool held = false;
    bool clicked = false;
    bool enabled = true;
};

// The size painted_button takes: `fixed_size`, or the label plus the button
// padding on both sides (28 x 16 with the launcher's style).
ImVec2 painted_button_size(const RichText& label, std::optional<ImVec2> fixed_size);

// What a button is to the keyboard. The main action is where the first Tab
// lands (see tab_focus) and where ImGui's own keyboard navigation starts; a
// screen marks one button as such per frame, the others are plain Tab stops.
// A default action is a main action that Enter also presses while no focus is
// shown, as a dialog's default button: the focus starts there. (A main action
// that must not be pressed by a stray Enter, a Cancel, is no default.)
enum class ButtonRole { Plain, MainAction, DefaultAction };

// The launcher's action button: allocates its size in `layout`, animates
// hover (0.15 s) and press (0.08 s), sends an amber pulse ring for 0.4 s after
// a click, and draws at 45 % when disabled (a disabled button can be neither
// clicked nor focused). With the keyboard focus shown on it, it wears the
// focus ring, and Space or Enter press it. Requests frames while anything
// animates. Recorded as a Button, with its role. `id` names the button to
// ImGui (its focus, its animations) where the label changes for a moment
// ("Play", then "Starting…"); the label names it when empty.
Response painted_button(Layout& layout, const RichText& label, const ButtonPalette& palette,
                        std::optional<ImVec2> fixed_size, bool enabled, ButtonRole role = ButtonRole::Plain,
                        std::string_view id = {});

// The install progress bar over `rect`: a fraction (clamped at 1, nothing
// filled at 0) or, without one, a segment of 22 % of the width sweeping across
// once every 1.6 s. Recorded as a ProgressBar.
void progress_bar(Layout& layout, Rect rect, std::optional<float> fraction);

// One glyph button of the title strip ("—", "×") with its hover tint and the
// focus ring; not recorded.
Response title_button(Layout& layout, std::string_view glyph, Rgba hover_colour);

// An area only the pointer uses (the title strip a window is dragged by):
// registered under `name`, pressed and held like a button, but never a stop
// of the keyboard. Paints nothing.
Response drag_area(Rect area, const char* name);

// The keyboard focus ring: pale sand (it stands out on the amber of the
// primary buttons and on the dark ones alike), 2 wide, 3 outside `body`.
inline constexpr Rgba FOCUS_RING_COLOUR = palette::PALE_SAND;
inline constexpr float FOCUS_RING_GAP = 3.0f;
inline constexpr float FOCUS_RING_WIDTH = 2.0f;
// Paints the ring around `body` (corner `radius`) when item `id` holds the
// keyboard focus and the focus is shown (after a key, not after the mouse).
void focus_ring(ImDrawList* painter, Rect body, float radius, ImGuiID id);

// Where Tab and Shift-Tab go: the IDs of a frame's enabled buttons in drawing
// order, the first of them marked as a main action (0 for none), and the
// first marked ButtonRole::DefaultAction (0 for none).
struct TabOrder {
    std::vector<ImGuiID> stops;
    ImGuiID main_action = 0;
    ImGuiID default_action = 0;
};
// The order of the buttons a frame showed, for the next frame's tab_focus:
// the enabled buttons in drawing order, then the title strip's buttons from
// left to right (the window's own commands come last).
TabOrder read_tab_order(const ShownItems& shown);

// Tab and Shift-Tab: moves the keyboard focus to the next or the previous of
// the stops, round the end, and shows it; a shown focus whose button is no
// stop any more moves to the main action; the first Tab while no focus is
// shown goes to the main action (the first stop when there is none). Enter
// while no focus is shown presses the default action, if there is one: the
// focus starts there, unseen until a key shows it. Call inside the window
// that holds the buttons, before they are drawn; ImGui's own Tab handling
// reaches only text fields.
void tab_focus(const TabOrder& order);

// A boolean animation: a value moving linearly toward 1 (target true) or 0,
// reaching it within `seconds`, stored in ImGui's per-window storage under
// `key`. A key seen for the first time starts at its target. Requests the
// next frame while moving.
float animate_bool(Gui& gui, ImGuiID key, bool target, float seconds);

// Per-widget keys derived from a widget ID with a salt.
ImGuiID salted_id(ImGuiID id, std::string_view salt);

}  // namespace launcher
