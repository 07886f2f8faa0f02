// The launcher screen in real ImGui frames: the state, its transitions, the
// panel by phase, clicks, the window frame and its paint order.
//
// Settings and the default install folder live in a temporary folder
// (XDG_CONFIG_HOME, HOME). The launcher's "own executable" is a file in that
// folder too, so relocation moves a stand-in, never the test binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/bytes.h"
#include "base/paths.h"
#include "gui/app.h"
#include "settings/speed_limit.h"
#include "gui/assets.h"
#include "gui/failure_text.h"
#include "gui/folder_facts.h"
#include "install/install.h"
#include "net/resume_record.h"
#include "record/install_record.h"
#include "sevenz/archive.h"
#include "support/headless_gui.h"
#include "support/installer_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// Where the panel's content starts: body margin 34 + panel margin 16.
constexpr float INNER_LEFT = 50.0f;
constexpr float INNER_WIDTH = 800.0f;

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(launcher_exe, "launcher stand-in");
        fs::create_directories(install_dir);
    }
    // The update check that the state started ends before the test program
    // may: a thread that logs while the process exits could crash it.
    void TearDown() override {
        if (!state) return;
        cancel_folder_questions(*state);
        for (int i = 0; i < 400 && folder_questions_running(*state); ++i) std::this_thread::sleep_for(25ms);
        if (!state->update_check) return;
        state->update_check->cancel();
        for (int i = 0; i < 400 && state->update_check->running(); ++i) std::this_thread::sleep_for(25ms);
    }

    ScreenServices services() {
        ScreenServices s = ScreenServices::real();
        s.executable = [this]() -> Result<fs::path> {
            if (executable_error) return fail("cannot find the launcher");
            return launcher_exe;
        };
        s.pick_folder = [this](std::string_view title, const std::optional<fs::path>& start) {
            picks.push_back({std::string(title), start});
            return next_pick;
        };
        s.picker_available = [] { return true; };
        s.launch = [this](const std::optional<fs::path>& exe) -> std::optional<std::string> {
            launches.push_back(exe);
            return launch_result;
        };
        s.archive_url = archive_url;
        s.download = download;
        s.tell_on_close = {};  // no box in a test
        // The transfer rate's time is the test's.
        s.clock = [this] { return now; };
        return s;
    }

    LauncherState& make() {
        state = std::make_unique<LauncherState>(gui, services());
        return *state;
    }
    // The default install folder, made to hold a game.
    void install_game(const fs::path& folder) { write_file(folder / "system" / "l2.exe", "MZ game"); }

    // One frame as the shell runs it: the logic step, then the UI step.
    ImDrawData* frame(float delta = 1.0f / 60.0f) {
        return imgui.frame(
            [&] {
                state->poll();
                state->draw(gui);
            },
            delta);
    }
    void click(ImVec2 at) {
        imgui.move_mouse(at);
        frame();
        imgui.mouse_down(true);
        frame();
        imgui.mouse_down(false);
        frame();
    }

    const ShownItem* find(ShownItem::Kind kind, std::string_view text) const {
        for (const ShownItem& item : state->shown)
            if (item.kind == kind && item.text == text) return &item;
        return nullptr;
    }
    const ShownItem* find(ShownItem::Kind kind) const {
        for (const ShownItem& item : state->shown)
            if (item.kind == kind) return &item;
        return nullptr;
    }
    std::vector<const ShownItem*> buttons() const {
        std::vector<const ShownItem*> out;
        for (const ShownItem& item : state->shown)
            if (item.kind == ShownItem::Kind::Button && item.text != CHANGE_LABEL) out.push_back(&item);
        return out;
    }
    std::string settings_text() const { return read_file(settings_file); }

    // Frames until the look at the installed files (or the install
    // preview) has answered.
    void wait_for_look() {
        for (int i = 0; i < 600 && folder_questions_running(*state); ++i) {
            std::this_thread::sleep_for(25ms);
            frame();
        }
        frame();
    }

    // A test that starts a real job waits for its end: a process that exits
    // under a running worker may crash in the TLS library's set-up.
    void wait_for_job_end() {
        for (int i = 0; i < 600 && state->install_events; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            frame();
        }
    }

    TempDir temp;
    FakeUserFolders folders{temp.path()};
    const fs::path settings_file = temp / "config/quorvel/config/launcher.json";
    const fs::path install_dir = temp / "home/quorvel";  // the default
    fs::path launcher_exe = temp / "downloads/launcher";
    bool executable_error = false;

    struct Pick {
        std::string title;
        std::optional<fs::path> start;
    };
    std::vector<Pick> picks;
    std::optional<fs::path> next_pick;
    std::vector<std::optional<fs::path>> launches;
    std::optional<std::string> launch_result;
    std::chrono::steady_clock::time_point now{};
    // A closed loopback port: a real job that fails at once.
    std::string archive_url = "https://127.0.0.1:1/client.7z";
    DownloadOptions download{};

    HeadlessImGui imgui;
    HeadlessGui gui;
    std::unique_ptr<LauncherState> state;  // after imgui: dropped first
};

}  // namespace

// --- Construction ---------------------------------------------------------------

TEST_F(ScreenTest, ConstructionLoadsTheLookSettingsAndTexturesInOrder) {
    write_file(settings_file, R"({"install_dir": ")" + (temp / "games").string() +
                                  R"(", "game_exe": "/nowhere/l2.exe"})");
    install_game(temp / "games");
    make();

    ASSERT_EQ(gui.uploads.size(), 3u);
    EXPECT_EQ(gui.uploads[0].name, "logo");
    EXPECT_EQ(gui.uploads[0].width, 1000);
    EXPECT_EQ(gui.uploads[0].height, 286);
    EXPECT_EQ(gui.uploads[1].name, "backdrop");
    EXPECT_EQ(gui.uploads[1].width, 900);
    EXPECT_EQ(gui.uploads[2].name, "glass");
    EXPECT_EQ(gui.uploads[2].height, 256);

    // The stored game path is replaced by what is found now.
    EXPECT_EQ(state->config.install_dir, temp / "games");
    EXPECT_EQ(state->config.game_exe, temp / "games/system/l2.exe");
    EXPECT_FALSE(state->phase);
    EXPECT_FALSE(state->install_events);
    EXPECT_FALSE(state->status_message);
    EXPECT_FALSE(state->control.cancelled());

    const ImVec4 text = ImGui::GetStyle().Colors[ImGuiCol_Text];
    EXPECT_FLOAT_EQ(text.x * 255.0f, 241.0f);
    EXPECT_FLOAT_EQ(state->theme.light.text.body, 14.95f);
    EXPECT_TRUE(state->theme.light.dark_mode);
}

TEST_F(ScreenTest, AGameBesideTheLauncherIsAdoptedWithoutSaving) {
    install_game(launcher_exe.parent_path());
    make();
    EXPECT_EQ(state->config.install_dir, launcher_exe.parent_path());
    EXPECT_EQ(state->config.game_exe, launcher_exe.parent_path() / "system/l2.exe");
    EXPECT_FALSE(fs::exists(settings_file));
}

TEST_F(ScreenTest, AFrameWithoutAJobTouchesNothing) {
    make();
    frame();
    frame();
    EXPECT_FALSE(state->phase);
    EXPECT_FALSE(state->status_message);
    EXPECT_FALSE(fs::exists(settings_file));
    EXPECT_EQ(state->config.install_dir, install_dir);
}

// --- The panel by phase ----------------------------------------------------------

TEST_F(ScreenTest, PanelShowsWhatEachPhaseOffers) {
    struct Button {
        std::string label;
        float width;
        float font_size;
    };
    struct Case {
        std::string name;
        std::optional<InstallEvent> phase;
        bool game;
        std::string status_word;  // empty: no status row
        std::string counts;
        std::optional<float> fraction;
        std::vector<Button> buttons;
        bool change_enabled;
        std::optional<std::uint64_t> update{};  // the size of an available update
    };
    const Button install{"Install", 190, 19}, retry{"Retry", 190, 19}, play{"Play", 190, 19},
        reinstall{"Reinstall", 140, 14.95f}, cancel{"Cancel", 140, 14.95f}, update{"Update", 190, 19},
        play_beside{"Play", 140, 14.95f}, pause{"Pause", 140, 14.95f}, retry_now{"Retry now", 140, 14.95f},
        speed{"Speed: no limit", 140, 11.0f};
    const std::uint64_t MB = 1024 * 1024;
    const Case cases[] = {
        {"no phase", std::nullopt, false, "", "", std::nullopt, {install}, true},
        {"no phase, game", std::nullopt, true, "", "", std::nullopt, {play, reinstall}, true},
        {"starting", Starting{}, true, "Connecting", "", std::nullopt, {cancel}, false},
        {"downloading", Downloading{5 * MB, 20 * MB}, false, "Downloading", "5.0 MB / 20.0 MB", 0.25f,
         {pause, cancel, speed}, false},
        {"downloading, no total", Downloading{12 * MB + 300 * 1024, std::nullopt}, false, "Downloading", "12.3 MB",
         std::nullopt, {pause, cancel, speed}, false},
        {"downloading, total 0", Downloading{0, 0}, false, "Downloading", "0 B / 0 B", std::nullopt,
         {pause, cancel, speed}, false},
        // No rate and no time left while nothing arrives: the counts, the
        // bar and the wait.
        {"no connection", Downloading{5 * MB, 20 * MB, Reconnect{2, 0, std::chrono::seconds(4)}}, false,
         "No connection \u00b7 next try in 4 s", "5.0 MB / 20.0 MB", 0.25f, {retry_now, cancel, speed}, false},
        {"unpacking", Unpacking{1536, 3072}, false, "Unpacking", "1.5 KB / 3.0 KB", 0.5f, {cancel}, false},
        {"unpacking, total 0", Unpacking{0, 0}, false, "Unpacking", "0 B / 0 B", std::nullopt, {cancel}, false},
        {"unpacking past total", Unpacking{4096, 2048}, false, "Unpacking", "4.0 KB / 2.0 KB", 2.0f, {cancel}, false},
        {"done, no game", Done{}, false, "Ready to play", "", 1.0f, {install}, true},
        {"done", Done{}, true, "Ready to play", "", 1.0f, {play, reinstall}, true},
        {"failed", Failed{"boom"}, false, "Failed", "", 0.0f, {retry}, true},
        {"failed, game", Failed{"boom"}, true, "Failed", "", 0.0f, {play, reinstall}, true},
        {"checking", Checking{1536, 3072}, true, "Checking", "1.5 KB / 3.0 KB", 0.5f, {cancel}, false},
        {"update available", std::nullopt, true, "", "", std::nullopt, {update, play_beside}, true, 312 * MB},
        {"update available, done", Done{}, true, "Ready to play", "", 1.0f, {update, play_beside}, true, 312 * MB},
        {"update available, no game", std::nullopt, false, "", "", std::nullopt, {install}, true, 312 * MB},
        {"update available, checking", Checking{0, 10}, true, "Checking", "0 B / 10 B", 0.0f, {cancel}, false,
         312 * MB},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_dir / "system");
        if (c.game) install_game(install_dir);
        state->config.game_exe = install_dir / "system/l2.exe";
        state->phase = c.phase;
        state->update_size = c.update;
        frame();

        const ShownItem* word = c.status_word.empty() ? nullptr : find(ShownItem::Kind::Text, c.status_word);
        EXPECT_EQ(find(ShownItem::Kind::ProgressBar) != nullptr, !c.status_word.empty());
        if (!c.status_word.empty()) {
            ASSERT_NE(word, nullptr);
            EXPECT_EQ(word->font_size, 13.0f);
            EXPECT_EQ(word->colour, palette::CREAM);
            EXPECT_FLOAT_EQ(word->rect.Min.x, INNER_LEFT);
            EXPECT_EQ(find(ShownItem::Kind::ProgressBar)->fraction, c.fraction);
            const ShownItem* bar = find(ShownItem::Kind::ProgressBar);
            EXPECT_FLOAT_EQ(bar->rect.GetWidth(), INNER_WIDTH);
            EXPECT_FLOAT_EQ(bar->rect.GetHeight(), 10.0f);
        }
        if (!c.counts.empty()) {
            const ShownItem* counts = find(ShownItem::Kind::Text, c.counts);
            ASSERT_NE(counts, nullptr) << c.counts;
            EXPECT_EQ(counts->colour, palette::CAPTION_GREY);
            EXPECT_FLOAT_EQ(counts->rect.Max.x, INNER_LEFT + INNER_WIDTH);  // flush right
        }

        const auto shown = buttons();
        ASSERT_EQ(shown.size(), c.buttons.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i]->text, c.buttons[i].label);
            EXPECT_FLOAT_EQ(shown[i]->rect.GetWidth(), c.buttons[i].width);
            EXPECT_FLOAT_EQ(shown[i]->rect.GetHeight(), 46.0f);
            EXPECT_FLOAT_EQ(shown[i]->font_size, c.buttons[i].font_size);
            EXPECT_TRUE(shown[i]->enabled);
        }
        const ShownItem* change = find(ShownItem::Kind::Button, CHANGE_LABEL);
        ASSERT_NE(change, nullptr);
        EXPECT_EQ(change->enabled, c.change_enabled);
        EXPECT_EQ(change->colour, c.change_enabled ? palette::CREAM : scale_colour(palette::CREAM, 0.45f));
    }
}

TEST_F(ScreenTest, GeometryOfTheWindowAndPanel) {
    make();
    frame();
    // The logo, centred over the body, then the glass panel 6 + 10 below.
    const ShownItem* glass = find(ShownItem::Kind::Glass);
    ASSERT_NE(glass, nullptr);
    EXPECT_FLOAT_EQ(glass->rect.Min.x, 34.0f);
    EXPECT_FLOAT_EQ(glass->rect.Max.x, 866.0f);
    EXPECT_NEAR(glass->rect.Min.y, 8.0f + 160.16f + 10.0f + 6.0f, 1e-3);
    EXPECT_NEAR(glass->rect.GetHeight(), 234.0f + 28.0f, 1e-3);  // never shorter

    const ShownItem* caption = find(ShownItem::Kind::Text, "INSTALL FOLDER");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->font_size, 11.0f);
    EXPECT_EQ(caption->colour, palette::CAPTION_GREY);
    EXPECT_FLOAT_EQ(caption->rect.Min.x, INNER_LEFT);
    const ShownItem* change = find(ShownItem::Kind::Button, CHANGE_LABEL);
    EXPECT_FLOAT_EQ(change->rect.Max.x, INNER_LEFT + INNER_WIDTH);  // at the right end
    EXPECT_NEAR(change->rect.Min.y, glass->rect.Min.y + 14.0f, 1e-3);
    EXPECT_FLOAT_EQ(caption->rect.GetCenter().y, change->rect.GetCenter().y);  // centred in the row

    // The path: 2 below the row (plus spacing), monospace 13, cream.
    const ShownItem* path = find(ShownItem::Kind::Text, display_path(install_dir));
    ASSERT_NE(path, nullptr);
    EXPECT_NEAR(path->rect.Min.y, change->rect.Max.y + 10.0f + 2.0f, 1e-3);
    EXPECT_EQ(path->font_size, 13.0f);
    EXPECT_EQ(path->colour, palette::CREAM);

    // "Install", centred in the column; the message line 6 below, 20 high.
    const ShownItem* install = find(ShownItem::Kind::Button, "Install");
    ASSERT_NE(install, nullptr);
    EXPECT_FLOAT_EQ(install->rect.Min.x, INNER_LEFT + (INNER_WIDTH - 190.0f) / 2.0f);
    const ShownItem* message = find(ShownItem::Kind::MessageLine);
    ASSERT_NE(message, nullptr);
    EXPECT_NEAR(message->rect.Min.y, install->rect.Max.y + 10.0f + 6.0f, 1e-3);
    EXPECT_FLOAT_EQ(message->rect.GetHeight(), 20.0f);
    EXPECT_FLOAT_EQ(message->rect.GetWidth(), INNER_WIDTH);
}

TEST_F(ScreenTest, WithoutAPhaseAGapOfThirtyFourStandsForTheStatusRowAndBar) {
    make();
    frame();
    const float path_bottom = find(ShownItem::Kind::Text, display_path(install_dir))->rect.Max.y;
    const Rect idle_button = find(ShownItem::Kind::Button, "Install")->rect;
    // path, spacing 10, gap 12, gap 34, gap 14
    EXPECT_NEAR(idle_button.Min.y, path_bottom + 10 + 12 + 34 + 14, 1e-3);
    const Rect idle_message = find(ShownItem::Kind::MessageLine)->rect;
    EXPECT_FALSE(find(ShownItem::Kind::ProgressBar));

    state->phase = Starting{};
    frame();
    const ShownItem* word = find(ShownItem::Kind::Text, "Connecting");
    const Rect bar = find(ShownItem::Kind::ProgressBar)->rect;
    EXPECT_NEAR(word->rect.Min.y, path_bottom + 10 + 12, 1e-3);
    EXPECT_NEAR(bar.Min.y, word->rect.Max.y + 10 + 6, 1e-3);
    const Rect busy_button = find(ShownItem::Kind::Button, "Cancel")->rect;
    EXPECT_NEAR(busy_button.Min.y, bar.Max.y + 10 + 14, 1e-3);
    EXPECT_FLOAT_EQ(busy_button.Min.x, INNER_LEFT + (INNER_WIDTH - 140.0f) / 2.0f);
    // The message line keeps its 20 with no message in both cases.
    EXPECT_FLOAT_EQ(idle_message.GetHeight(), 20.0f);
    EXPECT_FLOAT_EQ(find(ShownItem::Kind::MessageLine)->rect.GetHeight(), 20.0f);
}

TEST_F(ScreenTest, PlayAndReinstallRowCentresItself) {
    install_game(install_dir);
    make();
    frame();
    const Rect play = find(ShownItem::Kind::Button, "Play")->rect;
    const Rect reinstall = find(ShownItem::Kind::Button, "Reinstall")->rect;
    EXPECT_FLOAT_EQ(play.Min.x, INNER_LEFT + (INNER_WIDTH - 340.0f) / 2.0f);  // 230 in
    EXPECT_FLOAT_EQ(reinstall.Min.x, play.Max.x + 10.0f);
    EXPECT_FLOAT_EQ(play.Min.y, reinstall.Min.y);
    EXPECT_FLOAT_EQ(reinstall.Max.x + (play.Min.x - INNER_LEFT), INNER_LEFT + INNER_WIDTH);
}

TEST_F(ScreenTest, PlayRowGapIsClampedAndRoundedOnNarrowPanels) {
    install_game(install_dir);
    make();
    struct Case {
        float display_width;
        float gap;
    };
    // The inner width is the display less 2 * (34 + 16) = 100. (ImGui sizes
    // windows in whole pixels, so the gap is a multiple of one half here.)
    const Case cases[] = {{900, 230}, {441, 0.5f}, {440, 0}, {420, 0}, {300, 0}};
    for (const Case& c : cases) {
        ImGui::GetIO().DisplaySize = ImVec2(c.display_width, 520);
        frame();
        const Rect play = find(ShownItem::Kind::Button, "Play")->rect;
        EXPECT_FLOAT_EQ(play.Min.x - INNER_LEFT, c.gap) << c.display_width;
    }
}

TEST_F(ScreenTest, MessageLineIsRedOnlyWhileFailed) {
    make();
    struct Case {
        std::optional<InstallEvent> phase;
        bool game;
        Rgba colour;
    };
    const Case cases[] = {
        {std::nullopt, false, palette::CAPTION_GREY},
        {Done{}, false, palette::CAPTION_GREY},
        {Downloading{1, 2}, false, palette::CAPTION_GREY},
        {Failed{"x"}, false, palette::ERROR_RED},
        {Failed{"x"}, true, palette::ERROR_RED},  // "Play" offered, still red
        {Failed{"Cancelled", ErrorKind::Cancelled}, false, palette::CAPTION_GREY},  // the player's own
    };
    for (const Case& c : cases) {
        fs::remove_all(install_dir / "system");
        if (c.game) install_game(install_dir);
        state->config.game_exe = install_dir / "system/l2.exe";
        state->phase = c.phase;
        state->status_message = "Something to say";
        ImDrawData* data = frame();
        const ShownItem* message = find(ShownItem::Kind::MessageLine);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text, "Something to say");
        EXPECT_EQ(message->colour, c.colour);
        EXPECT_EQ(message->font_size, 13.0f);
        // And on screen: the text's vertices carry the colour.
        EXPECT_TRUE(has_colour(data, c.colour));
    }
    // Red appears nowhere but in the message: without a message, none.
    state->status_message.reset();
    state->phase = Failed{"x"};
    ImDrawData* data = frame();
    EXPECT_FALSE(has_colour(data, palette::ERROR_RED));
}

TEST_F(ScreenTest, TheGlassLiesUnderThePanelContentAndOverTheLogo) {
    make();
    imgui.mouse_away();
    ImDrawData* data = frame();
    const auto vertices = painted_vertices(data);
    auto first_index = [&](auto&& match) {
        for (const PaintedVertex& v : vertices)
            if (match(v)) return static_cast<long>(v.index);
        return -1L;
    };
    const long backdrop = first_index([&](const PaintedVertex& v) { return v.texture == gui.texture("backdrop"); });
    const long logo = first_index([&](const PaintedVertex& v) { return v.texture == gui.texture("logo"); });
    const long glass = first_index([&](const PaintedVertex& v) { return v.texture == gui.texture("glass"); });
    const long glass_outline = first_index(
        [&](const PaintedVertex& v) { return v.colour == premultiply(palette::PALE_SAND.with_alpha(46)); });
    const long title = first_index(
        [&](const PaintedVertex& v) { return v.colour == widget_visuals(WidgetState::Inactive).fill && v.pos.y < 38; });
    const long install_fill = first_index([&](const PaintedVertex& v) { return v.colour == palette::AMBER; });
    const long caption = first_index([&](const PaintedVertex& v) { return v.colour == palette::CAPTION_GREY; });
    for (long index : {backdrop, logo, glass, glass_outline, title, install_fill, caption}) ASSERT_GE(index, 0);

    // One draw list holds it all, in this order.
    EXPECT_EQ(data->CmdListsCount, 1);
    EXPECT_LT(backdrop, title);
    EXPECT_LT(title, logo);
    EXPECT_LT(logo, glass);
    EXPECT_LT(glass, glass_outline);
    EXPECT_LT(glass_outline, install_fill);
    EXPECT_LT(glass_outline, caption);

    // The textured shapes cover their rectangles.
    const ShownItem* shown_glass = find(ShownItem::Kind::Glass);
    Rect glass_box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    Rect backdrop_box = glass_box;
    for (const PaintedVertex& v : vertices) {
        if (v.texture == gui.texture("glass")) glass_box.Add(v.pos);
        if (v.texture == gui.texture("backdrop")) backdrop_box.Add(v.pos);
    }
    EXPECT_NEAR(glass_box.Min.y, shown_glass->rect.Min.y, 0.51);
    EXPECT_NEAR(glass_box.Max.x, shown_glass->rect.Max.x, 0.51);
    EXPECT_NEAR(backdrop_box.Min.x, 0.0f, 0.51);
    EXPECT_NEAR(backdrop_box.Max.x, 900.0f, 0.51);
    EXPECT_NEAR(backdrop_box.Max.y, 520.0f, 0.51);
}

TEST_F(ScreenTest, BackdropCornersAreRoundedAndTransparentOutside) {
    make();
    ImDrawData* data = frame();
    // No vertex of the backdrop lies in the corner beyond the 16-pixel arc.
    for (const PaintedVertex& v : painted_vertices(data)) {
        if (v.texture != gui.texture("backdrop") || v.colour.a == 0) continue;
        const float dx = std::max(0.0f, 16.0f - v.pos.x);
        const float dy = std::max(0.0f, 16.0f - v.pos.y);
        EXPECT_LE(std::hypot(dx, dy), 16.01f) << v.pos;
    }
}

TEST_F(ScreenTest, LongPathIsCutWithAnEllipsisAndHoverRevealsIt) {
    make();
    state->config.install_dir = temp / std::string(300, 'x');
    frame();
    const ShownItem* path = nullptr;
    for (const ShownItem& item : state->shown)
        if (item.font_size == 13.0f && item.kind == ShownItem::Kind::Text && item.text == display_path(state->config.install_dir))
            path = &item;
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(path->truncated);
    EXPECT_FLOAT_EQ(path->rect.GetWidth(), INNER_WIDTH);

    imgui.move_mouse(path->rect.GetCenter());
    frame();
    ImDrawData* data = frame();
    EXPECT_EQ(data->CmdListsCount, 2);  // the tooltip's window
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active);
    EXPECT_LE(tooltip->Size.x, TOOLTIP_WIDTH + 2 * ImGui::GetStyle().WindowPadding.x);

    // A path that fits shows no tooltip.
    state->config.install_dir = temp / "short";
    frame();
    data = frame();
    EXPECT_EQ(data->CmdListsCount, 1);
}

TEST_F(ScreenTest, MessageTooltipShowsTheWholeText) {
    make();
    state->status_message = std::string(500, 'm');
    frame();
    const ShownItem* message = find(ShownItem::Kind::MessageLine);
    EXPECT_TRUE(message->truncated);
    imgui.move_mouse(message->rect.GetCenter());
    frame();
    ImDrawData* data = frame();
    EXPECT_EQ(data->CmdListsCount, 2);
}

// --- The logic step ------------------------------------------------------------------

TEST_F(ScreenTest, SeveralEventsInOneFrameKeepTheNewest) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    channel.sender.send(Starting{});
    channel.sender.send(Downloading{1, 10});
    channel.sender.send(Downloading{5, 10});
    frame();
    EXPECT_EQ(state->phase, InstallEvent(Downloading{5, 10}));
    EXPECT_TRUE(state->install_events);
    EXPECT_NE(find(ShownItem::Kind::Text, "5 B / 10 B"), nullptr);

    channel.sender.send(Unpacking{0, 7});
    channel.sender.send(Unpacking{7, 7});
    frame();
    EXPECT_EQ(state->phase, InstallEvent(Unpacking{7, 7}));
}

TEST_F(ScreenTest, TheStatusRowAddsTheRateAndTheTimeLeftOnceSettled) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    constexpr std::uint64_t MB = 1024 * 1024;
    struct Step {
        std::chrono::milliseconds at;
        InstallEvent event;
        const char* word;
        const char* counts;
    };
    // 4 MiB/s while downloading, 8 MiB/s while unpacking; one event a frame.
    const Step steps[] = {
        {0ms, Starting{}, "Connecting", ""},
        {100ms, Downloading{0, 40 * MB}, "Downloading", "0 B / 40.0 MB"},
        {350ms, Downloading{1 * MB, 40 * MB}, "Downloading", "1.0 MB / 40.0 MB"},
        {600ms, Downloading{2 * MB, 40 * MB}, "Downloading", "2.0 MB / 40.0 MB"},
        {850ms, Downloading{3 * MB, 40 * MB}, "Downloading", "3.0 MB / 40.0 MB"},  // too early to say
        {1600ms, Downloading{6 * MB, 40 * MB}, "Downloading", "6.0 MB / 40.0 MB \u00b7 4.0 MB/s \u00b7 9 s left"},
        {2100ms, Downloading{8 * MB, 40 * MB}, "Downloading", "8.0 MB / 40.0 MB \u00b7 4.0 MB/s \u00b7 8 s left"},
        // The unpack starts a new estimate, and shows no rate.
        {2200ms, Unpacking{0, 80 * MB}, "Unpacking", "0 B / 80.0 MB"},
        {2700ms, Unpacking{4 * MB, 80 * MB}, "Unpacking", "4.0 MB / 80.0 MB"},
        {3200ms, Unpacking{8 * MB, 80 * MB}, "Unpacking", "8.0 MB / 80.0 MB"},
        {3700ms, Unpacking{12 * MB, 80 * MB}, "Unpacking", "12.0 MB / 80.0 MB \u00b7 9 s left"},
    };
    for (const Step& step : steps) {
        now = std::chrono::steady_clock::time_point{} + step.at;
        channel.sender.send(step.event);
        frame();
        SCOPED_TRACE(step.counts);
        ASSERT_NE(find(ShownItem::Kind::Text, step.word), nullptr);
        if (*step.counts == '\0') continue;
        const ShownItem* counts = find(ShownItem::Kind::Text, step.counts);
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(counts->colour, palette::CAPTION_GREY);
        EXPECT_FLOAT_EQ(counts->rect.Max.x, INNER_LEFT + INNER_WIDTH);  // still flush right
    }
}

// A repair's comparing of the files gives its time left as the unpack does;
// the download after it starts an estimate of its own.
TEST_F(ScreenTest, CheckingShowsTheTimeLeftAsTheUnpackDoes) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    constexpr std::uint64_t MB = 1024 * 1024;
    struct Step {
        std::chrono::milliseconds at;
        InstallEvent event;
        const char* word;
        const char* counts;
    };
    // 8 MiB/s while checking; one event a frame.
    const Step steps[] = {
        {0ms, Starting{}, "Connecting", ""},
        {100ms, Checking{0, 80 * MB}, "Checking", "0 B / 80.0 MB"},
        {600ms, Checking{4 * MB, 80 * MB}, "Checking", "4.0 MB / 80.0 MB"},
        {1100ms, Checking{8 * MB, 80 * MB}, "Checking", "8.0 MB / 80.0 MB"},
        {1600ms, Checking{12 * MB, 80 * MB}, "Checking", "12.0 MB / 80.0 MB \u00b7 9 s left"},
        {1700ms, Downloading{0, 40 * MB}, "Downloading", "0 B / 40.0 MB"},
    };
    for (const Step& step : steps) {
        now = std::chrono::steady_clock::time_point{} + step.at;
        channel.sender.send(step.event);
        frame();
        SCOPED_TRACE(step.counts);
        ASSERT_NE(find(ShownItem::Kind::Text, step.word), nullptr);
        if (*step.counts == '\0') continue;
        ASSERT_NE(find(ShownItem::Kind::Text, step.counts), nullptr);
    }
    // A Cancel while checking leaves the bar and the counts where they got to.
    channel.sender.send(Checking{20 * MB, 80 * MB});
    channel.sender.send(Failed{std::string(CANCELLED_REPORT), ErrorKind::Cancelled});
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, "20.0 MB / 80.0 MB"), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::ProgressBar)->fraction, 0.25f);
}

TEST_F(ScreenTest, DoneWithTheGameRelocatesSavesAndOffersPlay) {
    LogCapture log("launcher::app");
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    install_game(install_dir);
    channel.sender.send(Unpacking{7, 7});
    channel.sender.send(Done{});
    frame();

    EXPECT_EQ(state->phase, InstallEvent(Done{}));
    EXPECT_FALSE(state->install_events);
    EXPECT_EQ(state->config.game_exe, install_dir / "system/l2.exe");
    EXPECT_EQ(state->status_message, "Installation complete. Launcher moved to the game folder.");
    EXPECT_TRUE(fs::exists(install_dir / "launcher"));
    EXPECT_FALSE(fs::exists(launcher_exe));
    EXPECT_TRUE(log.contains("info launcher moved to " + display_path(install_dir / "launcher")));
    EXPECT_EQ(load_config_from(settings_file), (LauncherConfig{install_dir, install_dir / "system/l2.exe"}));
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Play"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Text, "Ready to play"), nullptr);
}

TEST_F(ScreenTest, ACompletedInstallLeadsAShortcutToTheMovedLauncher) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    install_game(install_dir);
    channel.sender.send(Done{});
    frame();

    // The desktop entry (XDG_DATA_HOME is the test's) names the moved
    // launcher, the game folder and the built-in icon.
    const fs::path applications = temp / "data/applications";
    const std::string entry = read_file(applications / "quorvel-launcher.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + (install_dir / "launcher").string() + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nPath=" + install_dir.string() + "\n"), std::string::npos) << entry;
    EXPECT_EQ(read_file(applications / "quorvel-launcher.png"), icon_png());

    // The completion text stays; its tooltip says where the launcher lives.
    EXPECT_EQ(state->status_message, "Installation complete. Launcher moved to the game folder.");
    EXPECT_EQ(state->status_tooltip, "Installation complete. Launcher moved to the game folder.\nThe launcher now lives at " +
                                         display_path(install_dir / "launcher"));
    frame();
    imgui.move_mouse(find(ShownItem::Kind::MessageLine)->rect.GetCenter());
    frame();
    frame();
    const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active);
    EXPECT_GT(tooltip->ContentSize.y, 1.5f * ImGui::GetTextLineHeight()) << "two lines: the text and the place";

    // The next action's message has no such tooltip.
    launch_result = "game started";
    launch_game(*state);
    EXPECT_FALSE(state->status_tooltip);
}

TEST_F(ScreenTest, AShortcutThatCannotBeMadeIsOnlyAWarning) {
    LogCapture log("launcher::relocate");
    make();
    write_file(temp / "data/applications", "a file where the folder should be");
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    channel.sender.send(Done{});
    frame();
    EXPECT_EQ(state->phase, InstallEvent(Done{}));
    EXPECT_EQ(state->status_message, "Installation complete. Launcher moved to the game folder.");
    EXPECT_TRUE(fs::exists(install_dir / "launcher"));
    EXPECT_TRUE(log.contains("warning could not make a shortcut to the launcher: "));
    EXPECT_TRUE(fs::exists(settings_file));
}

TEST_F(ScreenTest, DoneWithoutTheGameSavesANullGameAndOffersInstall) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->config.game_exe = temp / "old/system/l2.exe";
    channel.sender.send(Done{});
    frame();
    EXPECT_FALSE(state->config.game_exe);
    EXPECT_NE(settings_text().find("\"game_exe\": null"), std::string::npos) << settings_text();
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Install"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::MessageLine, "Installation complete. Launcher moved to the game folder."), nullptr);
}

TEST_F(ScreenTest, CompletionTextFollowsTheRelocation) {
    EXPECT_EQ(completion_text(RelocateOutcome::AlreadyInPlace), "Installation complete.");
    EXPECT_EQ(completion_text(RelocateOutcome::Moved), "Installation complete. Launcher moved to the game folder.");
    EXPECT_EQ(completion_text(RelocateOutcome::Copied),
              "Installation complete. Launcher copied to the game folder \u2014 you can delete the one you downloaded.");
    EXPECT_EQ(completion_text(fail("no")), "Installation complete.");
}

TEST_F(ScreenTest, AFailedRelocationIsOnlyAWarning) {
    LogCapture log("launcher::app");
    make();
    executable_error = true;
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    channel.sender.send(Done{});
    frame();
    EXPECT_EQ(state->phase, InstallEvent(Done{}));
    EXPECT_EQ(state->status_message, "Installation complete.");
    EXPECT_TRUE(log.contains("warning could not move launcher into the game folder: "));
    EXPECT_TRUE(log.contains("cannot find the launcher"));  // the whole chain
    EXPECT_TRUE(fs::exists(settings_file));
    // The launcher did not move: no shortcut leads to where it was.
    EXPECT_FALSE(fs::exists(temp / "data/applications/quorvel-launcher.desktop"));
    EXPECT_FALSE(state->status_tooltip);
}

TEST_F(ScreenTest, ALauncherAlreadyInPlaceLogsNothing) {
    LogCapture log("launcher::app");
    make();
    fs::rename(launcher_exe, install_dir / "launcher");
    launcher_exe = install_dir / "launcher";
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    channel.sender.send(Done{});
    frame();
    EXPECT_EQ(state->status_message, "Installation complete.");
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(ScreenTest, AFailedSettingsSaveKeepsTheCompletionText) {
    LogCapture log("launcher::app");
    make();
    write_file(temp / "config/quorvel", "a file where the folder should be");
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    channel.sender.send(Done{});
    frame();
    EXPECT_EQ(state->status_message, "Installation complete. Launcher moved to the game folder.");
    EXPECT_TRUE(log.contains("warning could not persist config: "));
    EXPECT_EQ(state->phase, InstallEvent(Done{}));
}

// The player's own Cancel is no failure: "Cancelled" in caption grey, and the
// bar and the counts stay where the job got to.
TEST_F(ScreenTest, CancelledJobOffersRetryWithTheMessageInGrey) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    channel.sender.send(Starting{});
    channel.sender.send(Downloading{5 * 1024 * 1024, 20 * 1024 * 1024});
    frame();
    channel.sender.send(Failed{"Cancelled", ErrorKind::Cancelled});
    ImDrawData* data = frame();
    EXPECT_FALSE(state->install_events);
    EXPECT_EQ(state->status_message, "Cancelled");
    EXPECT_FALSE(state->status_opens_log);
    EXPECT_EQ(state->phase, InstallEvent(Failed{"Cancelled", ErrorKind::Cancelled}));
    EXPECT_NE(find(ShownItem::Kind::Button, "Retry"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Text, "Failed"), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::ProgressBar)->fraction, 0.25f);
    const ShownItem* counts = find(ShownItem::Kind::Text, "5.0 MB / 20.0 MB");
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(counts->colour, palette::CAPTION_GREY);
    EXPECT_EQ(find(ShownItem::Kind::MessageLine)->colour, palette::CAPTION_GREY);
    EXPECT_FALSE(has_colour(data, palette::ERROR_RED));

    // A download of unknown size keeps its count over the empty track.
    EventChannel second = make_event_channel();
    state->install_events = std::move(second.receiver);
    state->phase = Starting{};
    state->last_progress.reset();
    second.sender.send(Downloading{3 * 1024, std::nullopt});
    second.sender.send(Failed{"Cancelled", ErrorKind::Cancelled});
    frame();
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, "3.0 KB"), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::ProgressBar)->fraction, 0.0f);

    // Any other failure keeps them too: what was kept is still there.
    EventChannel third = make_event_channel();
    state->install_events = std::move(third.receiver);
    state->phase = Starting{};
    third.sender.send(Downloading{5, 10});
    third.sender.send(Failed{"connection dropped mid-download: reset", ErrorKind::ConnectionLost});
    frame();
    frame();
    EXPECT_EQ(find(ShownItem::Kind::ProgressBar)->fraction, 0.5f);
    EXPECT_NE(find(ShownItem::Kind::Text, "5 B / 10 B"), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::MessageLine)->colour, palette::ERROR_RED);
}

// What the message line says for each cause a failed job names by its kind:
// a sentence the player can act on, red, with the chain and the way to the
// log in the tooltip; an unknown cause shows the chain itself.
TEST_F(ScreenTest, FailuresReadAsSentencesWithTheChainBehind) {
    struct Case {
        const char* name;
        Failed failed;
        std::string sentence;
    };
    const std::string folder = "/home/player/quorvel/.launcher-cache";
    const Case cases[] = {
        {"no server", Failed{"requesting https://127.0.0.1:1/client.7z: Couldn't connect to server", ErrorKind::Unreachable},
         "The server cannot be reached. Check your internet connection, or try again later."},
        {"not on the server",
         Failed{"bad status from https://127.0.0.1/client.7z: HTTP status 404 Not Found", ErrorKind::NotFound},
         "The game client is not on the server. Please tell the server's operators."},
        {"certificate", Failed{"requesting https://127.0.0.1:1/: SSL certificate problem: self-signed certificate", ErrorKind::Insecure},
         "The connection is not secure (certificate refused). Check the computer's date and time, or a proxy."},
        {"dropped", Failed{"connection dropped mid-download: Recv failure", ErrorKind::ConnectionLost},
         "The connection to the server was lost. Check your internet connection and try again."},
        {"disk too small",
         Failed{"not enough disk space in " + folder + ": the client needs 1.2 GB, 300.0 MB free", ErrorKind::NoSpace,
                SpaceShortage{1288490189, 314572800, false}},
         "Not enough disk space: the client needs 1.2 GB, 300.0 MB free. Free some space or choose another folder."},
        {"disk too small, size unknown",
         Failed{"not enough disk space in " + folder + ": the client needs more than 70.0 MB, 63.0 MB free",
                ErrorKind::NoSpace, SpaceShortage{70 * 1024 * 1024, 63 * 1024 * 1024, true}},
         "Not enough disk space: the client needs more than 70.0 MB, 63.0 MB free. Free some space or choose "
         "another folder."},
        {"disk full while writing", Failed{"cannot write x: No space left on device (os error 28)", ErrorKind::NoSpace},
         "The disk is full. Free some space or choose another folder."},
        {"folder not writable",
         Failed{"cannot create /games/quorvel: Permission denied (os error 13)", ErrorKind::AccessDenied},
         "The install folder cannot be written to. Choose another one with \u201cChange\u2026\u201d."},
        {"server busy", Failed{"bad status from https://127.0.0.1/client.7z: HTTP status 503", ErrorKind::Transient},
         "The server is busy or had a problem. Try again in a few minutes."},
        {"file in use", Failed{"cannot write /games/quorvel/system/l2.exe: sharing violation", ErrorKind::FileInUse},
         "A file of the game is in use by another program. Close the game (and any program using its files) and "
         "try again."},
        {"link in the folder", Failed{"cannot write /games/quorvel/data: a link stands there", ErrorKind::ThroughLink},
         "The install folder holds a link where the game's files go. Choose another folder with "
         "\u201cChange\u2026\u201d."},
        {"a web page", Failed{"cannot open /x/client.7z: an HTML page, not a 7z archive", ErrorKind::NotAnArchive},
         "The server sent something that is not the game client. Please tell the server's operators."},
        {"a coder no reader has", Failed{"cannot unpack: method 0x30401 is not supported", ErrorKind::UnsupportedCoder},
         "The game client on the server cannot be unpacked by this launcher. Please tell the server's operators."},
        {"a password", Failed{"cannot unpack: the archive is encrypted", ErrorKind::Encrypted},
         "The game client on the server cannot be unpacked by this launcher. Please tell the server's operators."},
        {"unknown cause", Failed{"cannot open /x/client.7z: damaged archive"}, "cannot open /x/client.7z: damaged archive"},
        {"no game", Failed{"the client holds no system/l2.exe; nothing to play"},
         "the client holds no system/l2.exe; nothing to play"},
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventChannel channel = make_event_channel();
        state->install_events = std::move(channel.receiver);
        state->phase = Starting{};
        channel.sender.send(c.failed);
        ImDrawData* data = frame();
        EXPECT_EQ(state->status_message, c.sentence);
        EXPECT_EQ(failure_sentence(c.failed), c.sentence);
        const ShownItem* message = find(ShownItem::Kind::MessageLine);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text, c.sentence);
        EXPECT_FALSE(message->truncated) << "the sentence does not fit the line";
        EXPECT_EQ(message->colour, palette::ERROR_RED);
        EXPECT_TRUE(has_colour(data, palette::ERROR_RED));
        // Behind it, the whole chain and where the log is.
        EXPECT_EQ(state->status_tooltip, c.failed.message + "\n\nClick to open the folder with the log.");
        EXPECT_TRUE(state->status_opens_log);
        imgui.move_mouse(message->rect.GetCenter());
        frame();
        EXPECT_EQ(frame()->CmdListsCount, 2);  // the tooltip's window
        imgui.mouse_away();
    }
}

// A click on a failure's message line opens the log's folder in the file
// manager (xdg-open from PATH; here a stand-in that notes its argument).
TEST_F(ScreenTest, AClickOnAFailureOpensTheLogFolder) {
    const fs::path bin = temp / "bin";
    const fs::path noted = temp / "xdg-open-args";
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + noted.string() + ".part\"\nmv \"" +
                                     noted.string() + ".part\" \"" + noted.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());

    make();
    state->phase = Failed{"requesting https://127.0.0.1:1/client.7z: refused", ErrorKind::Unreachable};
    state->status_message = "launch text";
    frame();
    // A message that is not a failure's opens nothing.
    click(find(ShownItem::Kind::MessageLine)->rect.GetCenter());
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(noted));

    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    channel.sender.send(Failed{"requesting https://127.0.0.1:1/client.7z: refused", ErrorKind::Unreachable});
    imgui.mouse_away();
    frame();
    click(find(ShownItem::Kind::MessageLine)->rect.GetCenter());
    for (int i = 0; i < 100 && !fs::exists(noted); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(noted), (temp / "config/quorvel/config").string() + "\n");
}

TEST_F(ScreenTest, AWorkerGoneWithoutAnEndLeavesThePhase) {
    make();
    {
        EventChannel channel = make_event_channel();
        state->install_events = std::move(channel.receiver);
        channel.sender.send(Downloading{3, 10});
    }  // the sender is dropped
    frame();
    frame();
    EXPECT_EQ(state->phase, InstallEvent(Downloading{3, 10}));
    EXPECT_TRUE(state->install_events);
}

TEST_F(ScreenTest, AGameDeletedWhilePlayShowsTurnsIntoInstallNextFrame) {
    install_game(install_dir);
    make();
    frame();
    ASSERT_NE(find(ShownItem::Kind::Button, "Play"), nullptr);
    fs::remove(install_dir / "system/l2.exe");
    frame();
    EXPECT_EQ(find(ShownItem::Kind::Button, "Play"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Button, "Install"), nullptr);

    install_game(install_dir);
    state->phase = Failed{"x"};
    frame();
    fs::remove(install_dir / "system/l2.exe");
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Retry"), nullptr);
}

// --- Clicks -----------------------------------------------------------------------------

TEST_F(ScreenTest, InstallStartsAJobWhoseFailureComesBack) {
    make();
    frame();
    const JobControl old_control = state->control;
    state->status_message = "old text";
    click(find(ShownItem::Kind::Button, "Install")->rect.GetCenter());
    // The click's own frame starts the job; the worker may already have
    // reported by the time this frame's logic step... ran before the click.
    EXPECT_NE(state->control, old_control);
    EXPECT_FALSE(state->control.cancelled());
    ASSERT_TRUE(state->phase);
    EXPECT_FALSE(state->status_message);

    // The worker meets a closed port and ends the job: wait for its report.
    wait_for_job_end();
    ASSERT_FALSE(state->install_events);
    ASSERT_TRUE(std::holds_alternative<Failed>(*state->phase));
    // A closed port: the player reads what to do, the chain is behind it.
    EXPECT_EQ(state->status_message, "The server cannot be reached. Check your internet connection, or try again later.");
    ASSERT_TRUE(state->status_tooltip);
    EXPECT_NE(state->status_tooltip->find("requesting https://127.0.0.1:1/client.7z: "), std::string::npos)
        << *state->status_tooltip;
    EXPECT_GT(gui.repaints->load(), 0);  // the worker asked for repaints
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Retry"), nullptr);
}

TEST_F(ScreenTest, CancelOnlySetsTheFlag) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{1, 2};
    frame();
    click(find(ShownItem::Kind::Button, "Cancel")->rect.GetCenter());
    EXPECT_TRUE(state->control.cancelled());
    EXPECT_EQ(state->phase, InstallEvent(Downloading{1, 2}));
    EXPECT_TRUE(state->install_events);
    EXPECT_NE(find(ShownItem::Kind::Button, "Cancel"), nullptr);
}

// Pause beside Cancel pauses the job's control; the row then says so,
// with the counts and no rate, and Resume continues.
TEST_F(ScreenTest, PauseAndResumeDuringTheDownload) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{5 * 1024 * 1024, 20 * 1024 * 1024};
    frame();
    click(find(ShownItem::Kind::Button, PAUSE_LABEL)->rect.GetCenter());
    EXPECT_TRUE(state->control.paused());
    EXPECT_FALSE(state->control.cancelled());
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, PAUSED_WORD), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Text, "5.0 MB / 20.0 MB"), nullptr) << "the counts alone";
    EXPECT_EQ(find(ShownItem::Kind::ProgressBar)->fraction, 0.25f);
    EXPECT_EQ(find(ShownItem::Kind::Button, PAUSE_LABEL), nullptr);
    click(find(ShownItem::Kind::Button, RESUME_LABEL)->rect.GetCenter());
    EXPECT_FALSE(state->control.paused());
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, "Downloading"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Button, PAUSE_LABEL), nullptr);
}

// While the connection is lost the wait counts down by the screen's clock,
// and "Retry now" ends it.
TEST_F(ScreenTest, NoConnectionCountsDownAndRetryNowEndsTheWait) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Starting{};
    channel.sender.send(Downloading{3 * 1024 * 1024, 12 * 1024 * 1024, Reconnect{3, 0, std::chrono::seconds(8)}});
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, "No connection \u00b7 next try in 8 s"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Text, "3.0 MB / 12.0 MB"), nullptr);
    now += std::chrono::milliseconds(3500);
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, "No connection \u00b7 next try in 5 s"), nullptr);
    now += std::chrono::seconds(10);
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, "No connection \u00b7 trying again"), nullptr);
    const std::uint64_t before = state->control.retry_requests();
    click(find(ShownItem::Kind::Button, RETRY_NOW_LABEL)->rect.GetCenter());
    EXPECT_EQ(state->control.retry_requests(), before + 1);
    EXPECT_FALSE(state->control.cancelled());
}

// The speed control steps through the limits, holds for the running job's
// transfers at once and keeps the limit in its file.
TEST_F(ScreenTest, TheSpeedLimitControlStepsAndKeepsTheLimit) {
    make();
    ASSERT_EQ(state->services.download.rate_limit, state->rate_limit);
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{1, 2};
    frame();
    click(find(ShownItem::Kind::Button, "Speed: no limit")->rect.GetCenter());
    EXPECT_EQ(state->rate_limit->bytes_per_second(), 512u * 1024);
    EXPECT_EQ(load_speed_limit(), 512u * 1024);
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Speed: 512.0 KB/s"), nullptr);
    // The next start begins with it.
    state.reset();
    make();
    EXPECT_EQ(state->rate_limit->bytes_per_second(), 512u * 1024);
}

// Closed during the download, the window tells the player that it
// continues next time.
TEST_F(ScreenTest, ClosingDuringTheDownloadSaysItContinuesNextTime) {
    make();
    // The real services keep the note for the box the process shows once the
    // window has gone.
    state->services.tell_on_close = ScreenServices::real().tell_on_close;
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{1, 2};
    LogCapture log("launcher::app");
    state.reset();
    EXPECT_EQ(take_closing_note(), std::string(CONTINUES_NEXT_TIME_TEXT));
    EXPECT_EQ(take_closing_note(), std::nullopt) << "once";
    EXPECT_TRUE(log.contains("the window closed during the download"));

    // No download, no note.
    make();
    state.reset();
    EXPECT_EQ(take_closing_note(), std::nullopt);
}

TEST_F(ScreenTest, ChangeIsDeafDuringAnInstall) {
    make();
    state->phase = Unpacking{1, 2};
    frame();
    const ShownItem* change = find(ShownItem::Kind::Button, CHANGE_LABEL);
    ASSERT_FALSE(change->enabled);
    next_pick = temp / "elsewhere";
    click(change->rect.GetCenter());
    EXPECT_TRUE(picks.empty());
    EXPECT_EQ(state->config.install_dir, install_dir);
}

TEST_F(ScreenTest, ChangeChoosesAFolderFindsTheGameAndSaves) {
    make();
    frame();
    const fs::path games = temp / "games";
    install_game(games / "client");  // one level below
    next_pick = games;
    state->status_message = "kept";
    state->phase = Failed{"kept"};
    click(find(ShownItem::Kind::Button, CHANGE_LABEL)->rect.GetCenter());
    ASSERT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks[0].title, "Choose install folder");
    EXPECT_EQ(picks[0].start, install_dir);
    EXPECT_EQ(state->config.install_dir, games);
    EXPECT_EQ(state->config.game_exe, games / "client/system/l2.exe");
    EXPECT_EQ(load_config_from(settings_file), state->config);
    EXPECT_EQ(state->status_message, "kept");
    EXPECT_EQ(state->phase, InstallEvent(Failed{"kept"}));
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Play"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Text, display_path(games)), nullptr);
}

TEST_F(ScreenTest, ChooseInstallFolderCases) {
    make();
    // Cancelled: nothing changes, nothing is written.
    next_pick.reset();
    choose_install_folder(*state);
    EXPECT_EQ(state->config.install_dir, install_dir);
    EXPECT_FALSE(fs::exists(settings_file));

    // An empty folder: no game, and the settings say so.
    next_pick = temp / "empty";
    state->config.game_exe = temp / "old/l2.exe";
    choose_install_folder(*state);
    EXPECT_FALSE(state->config.game_exe);
    EXPECT_NE(settings_text().find("\"game_exe\": null"), std::string::npos);

    // An empty install path opens the picker at the system's default.
    state->config.install_dir.clear();
    next_pick.reset();
    choose_install_folder(*state);
    EXPECT_FALSE(picks.back().start);
}

// A chosen folder that holds the player's own files gets the game in a
// folder of its own, shown on the path line before Install; after an
// install, choosing another folder drops the old completion line.
TEST_F(ScreenTest, AFullFolderGetsTheGamesOwnFolderAndTheOldCompletionLineGoes) {
    make();
    const fs::path documents = temp / "Documents";
    write_file(documents / "letter.odt", "the player's");
    next_pick = documents;
    frame();
    click(find(ShownItem::Kind::Button, CHANGE_LABEL)->rect.GetCenter());
    EXPECT_EQ(state->config.install_dir, documents / "quorvel");
    EXPECT_EQ(load_config_from(settings_file).install_dir, documents / "quorvel");
    EXPECT_NE(find(ShownItem::Kind::Text, display_path(documents / "quorvel")), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Button, "Install"), nullptr);
    EXPECT_FALSE(fs::exists(documents / "quorvel")) << "made by the install, not by the choice";

    // Choosing the same folder again finds the game's folder in it.
    install_game(documents / "quorvel");
    click(find(ShownItem::Kind::Button, CHANGE_LABEL)->rect.GetCenter());
    EXPECT_EQ(state->config.install_dir, documents / "quorvel");
    EXPECT_EQ(state->config.game_exe, documents / "quorvel/system/l2.exe");

    state->phase = Done{};
    state->status_message = "Installation complete.";
    next_pick = temp / "empty";
    frame();
    click(find(ShownItem::Kind::Button, CHANGE_LABEL)->rect.GetCenter());
    EXPECT_EQ(state->config.install_dir, temp / "empty");
    EXPECT_FALSE(state->status_message);
    EXPECT_FALSE(state->phase);
    EXPECT_EQ(find(ShownItem::Kind::MessageLine, "Installation complete."), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::Text, "Ready to play"), nullptr);
}

// A download the cache keeps is continued: the main action says so and the
// line under the path tells how much is there.
TEST_F(ScreenTest, AKeptDownloadOffersResumeWithTheKeptBytes) {
    const std::uint64_t kept = 42886758;   // 40.9 MB
    const std::uint64_t size = 142187725;  // 135.6 MB
    const fs::path archive = install_dir / ".launcher-cache/client.7z";
    write_file(archive, "");
    fs::resize_file(archive, kept);
    write_file(install_dir / ".launcher-cache/client.7z.resume",
               resume_record_text(ResumeRecord{archive_url, size, "\"v1\"", kept}));
    make();
    frame();
    EXPECT_NE(find(ShownItem::Kind::Text, "40.9 MB of 135.6 MB kept"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Button, "Resume"), nullptr);

    // After a failed attempt it is still "Resume", not "Retry".
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{kept, size};
    channel.sender.send(Failed{"Cancelled", ErrorKind::Cancelled});
    frame();
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Resume"), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::Button, "Retry"), nullptr);

    // A record of another URL, or a file shorter than it says, keeps nothing.
    write_file(install_dir / ".launcher-cache/client.7z.resume",
               resume_record_text(ResumeRecord{"https://127.0.0.1:1/other.7z", size, "\"v1\"", kept}));
    learn_folder(*state);
    frame();
    EXPECT_EQ(find(ShownItem::Kind::Text, "40.9 MB of 135.6 MB kept"), nullptr);
    EXPECT_NE(find(ShownItem::Kind::Button, "Retry"), nullptr);
    write_file(install_dir / ".launcher-cache/client.7z.resume",
               resume_record_text(ResumeRecord{archive_url, size, "\"v1\"", kept}));
    fs::resize_file(archive, kept - 1);
    learn_folder(*state);
    EXPECT_FALSE(state->kept);
}

// Play shows "Starting…" for a moment after a click and ignores clicks
// meanwhile; afterwards another game may be started.
TEST_F(ScreenTest, PlaySettlesAsStartingAndIgnoresClicksMeanwhile) {
    install_game(install_dir);
    make();
    frame();
    const ImVec2 at = find(ShownItem::Kind::Button, "Play")->rect.GetCenter();
    click(at);
    EXPECT_EQ(launches.size(), 1u);
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Starting\u2026"), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::Button, "Play"), nullptr);
    click(at);
    click(at);
    EXPECT_EQ(launches.size(), 1u);
    now += PLAY_SETTLE_TIME;
    frame();
    EXPECT_NE(find(ShownItem::Kind::Button, "Play"), nullptr);
    click(at);
    EXPECT_EQ(launches.size(), 2u);
}

// A second start of the launcher brings this window forward.
TEST_F(ScreenTest, ASecondStartRaisesTheWindow) {
    make();
    state->raise_watch = std::make_unique<RaiseWatch>(temp.path(), state->repaint);
    frame();
    EXPECT_EQ(gui.raises, 0);
    ASSERT_TRUE(request_raise(temp.path()));
    EXPECT_GT(gui.repaints->load(), 0) << "the GUI thread is woken";
    frame();
    EXPECT_EQ(gui.raises, 1);
    frame();
    EXPECT_EQ(gui.raises, 1);
}

// A launcher left open asks again whether a new client is out, every few
// hours, while the game is installed and nothing runs.
TEST_F(ScreenTest, ALauncherLeftOpenAsksForAnUpdateEveryFewHours) {
    install_game(install_dir);
    make();
    frame();
    for (int i = 0; i < 400 && state->update_check; ++i) {
        std::this_thread::sleep_for(25ms);
        frame();
    }
    ASSERT_FALSE(state->update_check);
    const auto first_asked = state->update_checked_at;
    ASSERT_TRUE(first_asked);
    // When it last asked, rather than whether a check still runs: one
    // without a server to ask may be over within the frame that started it.
    now += UPDATE_CHECK_INTERVAL - 1s;
    frame();
    EXPECT_EQ(state->update_checked_at, first_asked) << "not yet";
    now += 1s;
    frame();
    EXPECT_EQ(state->update_checked_at, now) << "asked again";
}

// Without a dialog program "Change…" turns the path line into a field of
// the launcher's own: Enter takes a whole path typed there, a relative one
// is refused in words, Escape keeps the folder there was.
TEST_F(ScreenTest, WithoutAFolderDialogTheFolderIsTypedIntoAFieldOfItsOwn) {
    ScopedEnv path("PATH", (temp / "empty-bin").c_str());
    make();
    state->services.picker_available = ScreenServices::real().picker_available;
    next_pick = temp / "elsewhere";
    frame();
    auto press = [&](ImGuiKey key) {
        imgui.key_down(key, true);
        frame();
        imgui.key_down(key, false);
        frame();
    };
    auto type = [&](const std::string& text) {
        ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
        frame();
    };
    auto change = [&] {
        click(find(ShownItem::Kind::Button, CHANGE_LABEL)->rect.GetCenter());
        frame();
        frame();
    };

    change();
    EXPECT_TRUE(picks.empty()) << "no dialog was run";
    EXPECT_EQ(state->status_message, NO_PICKER_TEXT);
    ASSERT_TRUE(state->typed_folder);
    EXPECT_EQ(*state->typed_folder, display_path(install_dir));

    // The field's text is selected as it opens: typing replaces it.
    type("Games");
    press(ImGuiKey_Enter);
    EXPECT_EQ(state->status_message, NOT_A_WHOLE_PATH_TEXT);
    ASSERT_TRUE(state->typed_folder) << "the field stays for another try";
    EXPECT_EQ(state->config.install_dir, install_dir);

    const fs::path typed = temp / "typed games";
    frame();
    type("  " + typed.string() + " ");
    press(ImGuiKey_Enter);
    EXPECT_FALSE(state->typed_folder);
    EXPECT_EQ(state->config.install_dir, typed);
    EXPECT_FALSE(state->status_message);

    change();
    type("/somewhere/else");
    press(ImGuiKey_Escape);
    EXPECT_FALSE(state->typed_folder);
    EXPECT_EQ(state->config.install_dir, typed);
}

// The real picker path: the platform layer runs zenity from PATH; here a
// stand-in that records its arguments and answers with a folder.
TEST_F(ScreenTest, ChangeRunsTheSystemFolderPicker) {
    const fs::path bin = temp / "bin";
    const fs::path chosen = temp / "picked folder";
    install_game(chosen);
    write_file(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (temp / "zenity-args").string() +
                                   "\"\nprintf '%s\\n' \"" + chosen.string() + "\"\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());

    make();
    state->services.pick_folder = ScreenServices::real().pick_folder;
    frame();
    click(find(ShownItem::Kind::Button, CHANGE_LABEL)->rect.GetCenter());
    EXPECT_EQ(state->config.install_dir, chosen);
    EXPECT_EQ(state->config.game_exe, chosen / "system/l2.exe");
    EXPECT_EQ(load_config_from(settings_file), state->config);
    const std::string args = read_file(temp / "zenity-args");
    EXPECT_NE(args.find("--title=Choose install folder\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--filename=" + install_dir.string() + "/\n"), std::string::npos) << args;
}

TEST_F(ScreenTest, AnUnwritableSettingsFolderKeepsTheChoiceAndWarns) {
    LogCapture log("launcher::app");
    make();
    fs::remove_all(temp / "config/quorvel/config");
    write_file(temp / "config/quorvel/config", "not a folder");
    next_pick = temp / "chosen";
    choose_install_folder(*state);
    EXPECT_EQ(state->config.install_dir, temp / "chosen");
    EXPECT_TRUE(log.contains("warning could not persist config: "));
}

TEST_F(ScreenTest, PlayLaunchesAndReportsInTheMessageLine) {
    install_game(install_dir);
    make();
    frame();
    launch_result = "failed to start it: no (os error 2)";
    click(find(ShownItem::Kind::Button, "Play")->rect.GetCenter());
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0], install_dir / "system/l2.exe");
    EXPECT_EQ(state->status_message, launch_result);
    EXPECT_FALSE(state->phase);  // nothing else changes

    launch_result.reset();
    now += PLAY_SETTLE_TIME;
    click(find(ShownItem::Kind::Button, "Play")->rect.GetCenter());
    EXPECT_FALSE(state->status_message);  // a start clears the old text
}

TEST_F(ScreenTest, LaunchGameWithTheRealLauncherReportsAMissingGame) {
    make();
    state->services = ScreenServices::real();
    state->config.game_exe.reset();
    launch_game(*state);
    EXPECT_EQ(state->status_message, "Game executable not found \u2014 try reinstalling.");
    state->config.game_exe = install_dir / "system/l2.exe";  // not there
    state->play_started.reset();  // the real clock: as if the moment had passed
    launch_game(*state);
    EXPECT_EQ(state->status_message, "game executable not found at " + display_path(install_dir / "system/l2.exe"));
}

TEST_F(ScreenTest, ReinstallStartsAJobAtOnce) {
    install_game(install_dir);
    make();
    frame();
    click(find(ShownItem::Kind::Button, "Reinstall")->rect.GetCenter());
    EXPECT_TRUE(state->phase);
    EXPECT_TRUE(state->install_events);
    EXPECT_TRUE(launches.empty());
    wait_for_job_end();
    EXPECT_FALSE(state->install_events);
}

TEST_F(ScreenTest, TheKeyboardPressesTheMainActionNeverCloseByAccident) {
    make();
    imgui.mouse_away();
    frame();
    ImGuiWindow* root = ImGui::FindWindowByName("quorvel Launcher");
    ASSERT_NE(root, nullptr);
    auto press = [&](ImGuiKey key) {
        imgui.key_down(key, true);
        frame();
        imgui.key_down(key, false);
        frame();
    };

    // The first keys put the focus on the main action (nothing lies below
    // it); Space then presses it.
    press(ImGuiKey_Space);
    press(ImGuiKey_DownArrow);
    EXPECT_EQ(gui.closes + gui.minimises, 0);
    EXPECT_FALSE(state->phase);
    EXPECT_EQ(ImGui::GetCurrentContext()->NavId, root->GetID("Install"));
    press(ImGuiKey_Space);
    EXPECT_TRUE(state->phase);  // the job started
    wait_for_job_end();

    // During a job "Change…" is disabled: even focused by force, Space
    // does nothing.
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{1, 2};
    frame();
    next_pick = temp / "elsewhere";
    ImGui::SetFocusID(root->GetID(CHANGE_LABEL.data(), CHANGE_LABEL.data() + CHANGE_LABEL.size()), root);
    press(ImGuiKey_Space);
    EXPECT_TRUE(picks.empty());
}

TEST_F(ScreenTest, TabMovesBetweenTheEnabledButtonsAndEnterPresses) {
    install_game(install_dir);
    make();
    imgui.mouse_away();
    frame();
    ImGuiWindow* root = ImGui::FindWindowByName("quorvel Launcher");
    ASSERT_NE(root, nullptr);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    auto id = [&](std::string_view label) { return root->GetID(label.data(), label.data() + label.size()); };
    auto press = [&](ImGuiKey key, bool shift = false) {
        imgui.shift_down(shift);
        imgui.key_down(key, true);
        frame();
        imgui.key_down(key, false);
        imgui.shift_down(false);
        frame();
    };

    // No ring until a key is used; the first Tab goes to the main action.
    EXPECT_TRUE(g.NavDisableHighlight);
    press(ImGuiKey_Tab);
    EXPECT_EQ(g.NavId, id("Play"));
    EXPECT_FALSE(g.NavDisableHighlight);
    struct Move {
        bool shift;
        std::string_view to;
    };
    // In drawing order, the title strip's buttons last, round the end, and back.
    const Move moves[] = {{false, "Reinstall"}, {false, "\u2014"},    {false, "\u00D7"}, {false, CHANGE_LABEL},
                          {false, "Play"},      {true, CHANGE_LABEL}, {true, "\u00D7"},  {true, "\u2014"},
                          {true, "Reinstall"},  {true, "Play"}};
    for (const Move& move : moves) {
        press(ImGuiKey_Tab, move.shift);
        EXPECT_EQ(g.NavId, id(move.to)) << (move.shift ? "Shift-Tab to " : "Tab to ") << move.to;
    }

    // The ring is drawn in the theme's colour around the focused button.
    ImDrawData* data = frame();
    bool found = false;
    const Rect ring = bounds_of_colour(data, FOCUS_RING_COLOUR, &found);
    ASSERT_TRUE(found);
    Rect around = find(ShownItem::Kind::Button, "Play")->rect;
    around.Expand(FOCUS_RING_GAP + FOCUS_RING_WIDTH + 1.01f);  // and the anti-aliasing
    EXPECT_TRUE(around.Contains(ring)) << ring << " not around " << around;
    EXPECT_LT(ring.Min.x, find(ShownItem::Kind::Button, "Play")->rect.Min.x);

    // Enter presses the focused button, as Space does.
    press(ImGuiKey_Enter);
    EXPECT_EQ(launches.size(), 1u);
    now += PLAY_SETTLE_TIME;
    press(ImGuiKey_Space);
    EXPECT_EQ(launches.size(), 2u);
    EXPECT_EQ(gui.closes + gui.minimises, 0);

    // During a download "Change…" is disabled and left out: the focus
    // follows to "Cancel", and Tab goes round it, the speed limit, the title
    // strip's buttons and Pause.
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{1, 2};
    frame();
    frame();
    EXPECT_EQ(g.NavId, id("Cancel"));
    for (std::string_view to : {std::string_view("Speed: no limit"), std::string_view("\u2014"),
                                std::string_view("\u00D7"), PAUSE_LABEL, std::string_view("Cancel")}) {
        press(ImGuiKey_Tab);
        EXPECT_EQ(g.NavId, id(to)) << "Tab to " << to;
    }
    press(ImGuiKey_Enter);
    EXPECT_TRUE(state->control.cancelled());
    EXPECT_TRUE(picks.empty());
}

// The keyboard focus follows the state: after Enter on "Install" it is on
// "Cancel", after the job's end on "Retry".
TEST_F(ScreenTest, TheFocusFollowsTheMainActionAsTheStateChanges) {
    make();
    imgui.mouse_away();
    frame();
    ImGuiWindow* root = ImGui::FindWindowByName("quorvel Launcher");
    ASSERT_NE(root, nullptr);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    auto id = [&](std::string_view label) { return root->GetID(label.data(), label.data() + label.size()); };
    imgui.key_down(ImGuiKey_Tab, true);
    frame();
    imgui.key_down(ImGuiKey_Tab, false);
    frame();
    ASSERT_EQ(g.NavId, id("Install"));

    // The job as Enter would start it, with events the test sends.
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Starting{};
    channel.sender.send(Downloading{1, 10});
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(g.NavId, id("Cancel"));
    EXPECT_FALSE(g.NavDisableHighlight) << "the ring stays shown";

    channel.sender.send(Failed{"Cancelled", ErrorKind::Cancelled});
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(g.NavId, id("Retry"));
}

// Enter right after start presses the main action, without a Tab first and
// without a focus ring; during a job a stray Enter cancels nothing.
TEST_F(ScreenTest, EnterAtStartPressesTheMainAction) {
    install_game(install_dir);
    make();
    imgui.mouse_away();
    frame();
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    auto press = [&](ImGuiKey key) {
        imgui.key_down(key, true);
        frame();
        imgui.key_down(key, false);
        frame();
    };
    press(ImGuiKey_Enter);
    EXPECT_EQ(launches.size(), 1u) << "Enter did not press \"Play\"";
    EXPECT_TRUE(g.NavDisableHighlight) << "a focus ring appeared";
    now += PLAY_SETTLE_TIME;
    press(ImGuiKey_KeyPadEnter);
    EXPECT_EQ(launches.size(), 2u);

    // Without the game it is "Install"; the job it starts is the real one.
    fs::remove(install_dir / "system/l2.exe");
    frame();
    press(ImGuiKey_Enter);
    ASSERT_TRUE(state->phase);
    EXPECT_EQ(launches.size(), 2u);
    if (state->install_events) {
        // "Cancel" is the main action now, but no default one.
        press(ImGuiKey_Enter);
        EXPECT_FALSE(state->control.cancelled());
    }
    wait_for_job_end();
    ASSERT_TRUE(std::holds_alternative<Failed>(*state->phase));
    const JobControl failed_job = state->control;
    press(ImGuiKey_Enter);  // "Retry"
    EXPECT_NE(state->control, failed_job);
    wait_for_job_end();
    EXPECT_EQ(gui.closes + gui.minimises, 0);
}

// An archive without the game installs as nothing: the real job, from nginx,
// ends Failed, and the screen offers "Retry", not "Ready to play".
TEST_F(ScreenTest, AClientWithoutTheGameEndsAsAFailure) {
    using namespace installer_test;
    TempDir server;
    write_tree(server / "client", {{"readme.txt", "no game"}, {"system/l2.ini", "settings only"}});
    make_7z(server / "client", server / "www" / "client.7z", "-mx1");
    Nginx nginx(server / "www");

    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Starting{};
    run_install(InstallJob{nginx.url("/client.7z"), install_dir, state->control, ProgressSink(std::move(channel.sender)),
                           trusting_test_ca()});
    ImDrawData* data = frame();

    const std::string chain = "the client holds no system/l2.exe; nothing to play";
    EXPECT_EQ(state->phase, InstallEvent(Failed{chain, ErrorKind::NotAnArchive}));
    EXPECT_EQ(state->status_message,
              "The server sent something that is not the game client. Please tell the server's operators.");
    EXPECT_EQ(state->status_tooltip, chain + "\n\nClick to open the folder with the log.");
    EXPECT_NE(find(ShownItem::Kind::Text, "Failed"), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::Text, "Ready to play"), nullptr);
    const auto shown = buttons();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->text, "Retry");
    EXPECT_TRUE(has_colour(data, palette::ERROR_RED));
    EXPECT_FALSE(state->config.game_exe);
    // Nothing was unpacked that would look like an install, and the archive
    // is not kept for another try.
    EXPECT_FALSE(fs::exists(install_dir / "readme.txt"));
    EXPECT_FALSE(fs::exists(install_dir / ".launcher-cache"));
    EXPECT_FALSE(fs::exists(install_dir / ".launcher-record"));
    EXPECT_FALSE(fs::exists(settings_file)) << "a failed install saves nothing";
}

// --- The title strip -----------------------------------------------------------------------

TEST_F(ScreenTest, TitleStripDragsTheWindowButtonsCloseAndMinimise) {
    make();
    imgui.mouse_away();
    frame();

    // A drag anywhere in the strip away from the buttons (here over the logo).
    imgui.move_mouse(ImVec2(400, 20));
    frame();
    imgui.mouse_down(true);
    frame();
    EXPECT_EQ(gui.drags, 0);  // a press alone is not a drag
    imgui.move_mouse(ImVec2(420, 24));
    frame();
    EXPECT_EQ(gui.drags, 1);
    imgui.move_mouse(ImVec2(450, 30));
    frame();
    EXPECT_EQ(gui.drags, 1);  // one start per press
    imgui.mouse_down(false);
    frame();

    // A click without a drag does nothing.
    click(ImVec2(300, 12));
    EXPECT_EQ(gui.drags, 1);
    EXPECT_EQ(gui.closes + gui.minimises, 0);

    // "×" at the right end, "—" to its left.
    const float right = 900 - 12;
    click(ImVec2(right - 10, 19));
    EXPECT_EQ(gui.closes, 1);
    EXPECT_EQ(gui.minimises, 0);
    // Find "—": left of "×" by its width and the spacing.
    const float cross_width = std::max(26.0f, RichText{"\u00D7", 15.0f}.measure().x + 28);
    click(ImVec2(right - cross_width - 10 - 10, 19));
    EXPECT_EQ(gui.minimises, 1);

    // A press on a button that moves does not drag the window.
    imgui.move_mouse(ImVec2(right - 10, 19));
    frame();
    imgui.mouse_down(true);
    frame();
    imgui.move_mouse(ImVec2(right - 40, 25));
    frame();
    imgui.mouse_down(false);
    frame();
    EXPECT_EQ(gui.drags, 1);
}

TEST_F(ScreenTest, CloseWorksWhileAnInstallRuns) {
    make();
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{1, 100};
    frame();
    click(ImVec2(900 - 12 - 10, 19));
    EXPECT_EQ(gui.closes, 1);
}

// A newer launcher downloaded beside this one waits while a job runs; once
// none does, the message line says so for a frame, then it is swapped in
// and started, and the window closes.
TEST_F(ScreenTest, ANewLauncherIsSwappedInOnlyOnceNoJobRuns) {
    const std::string newer = "the newer launcher";
    write_file(swap_files_of(launcher_exe).update, newer);
    std::vector<fs::path> started;
    ScreenServices s = services();
    s.start_new_launcher = [&](const fs::path& launcher) -> Result<> {
        started.push_back(launcher);
        return {};
    };
    int swaps = 0;
    s.swapped = [&](const SwapFiles&) { ++swaps; };
    state = std::make_unique<LauncherState>(gui, std::move(s));
    const auto digest = sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(newer.data()), newer.size()));
    state->launcher_ready = ReleaseEntry{*LauncherVersion::parse("9.0.0"), "https://127.0.0.1:1/launcher",
                                         newer.size(), digest};
    EventChannel channel = make_event_channel();
    state->install_events = std::move(channel.receiver);
    state->phase = Downloading{1, 100};
    frame();
    frame();
    EXPECT_EQ(read_file(launcher_exe), "launcher stand-in");
    EXPECT_TRUE(started.empty());

    state->install_events.reset();
    state->phase = Done{};
    frame();
    EXPECT_EQ(state->status_message, launcher_ready_text(*state->launcher_ready));
    EXPECT_TRUE(started.empty());
    frame();
    EXPECT_EQ(read_file(launcher_exe), newer);
    EXPECT_EQ(read_file(swap_files_of(launcher_exe).old), "launcher stand-in");
    EXPECT_EQ(started, std::vector<fs::path>{launcher_exe});
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(gui.closes, 1);
}

TEST_F(ScreenTest, HoveringCloseFadesInARedTint) {
    make();
    imgui.mouse_away();
    frame();
    imgui.move_mouse(ImVec2(900 - 12 - 10, 19));
    frame(0.06f);
    ImDrawData* data = frame(0.06f);
    EXPECT_TRUE(has_colour(data, scale_colour(premultiply(palette::ERROR_RED), 0.22f)));
    EXPECT_FALSE(has_colour(data, scale_colour(premultiply(palette::CAPTION_GREY), 0.22f)));
}

// --- The update check at start --------------------------------------------------------

namespace {

// An install from nginx, then the archive on the server as the test has it:
// the check at start runs against a real web server's validators.
class UpdateScreenTest : public ScreenTest {
protected:
    static std::map<std::string, std::string> client(unsigned seed) {
        return {{"system/l2.exe", "MZ game " + installer_test::pattern_bytes(100000, 1)},
                {"data/a.dat", installer_test::pattern_bytes(300000, seed)},
                {"readme.txt", "version " + std::to_string(seed)}};
    }

    void SetUp() override {
        using namespace installer_test;
        ScreenTest::SetUp();
        write_tree(server / "v1", client(1));
        write_tree(server / "v2", client(2));
        // One thread: one segment, so the changed file needs the whole folder.
        make_7z(server / "v1", server / "v1.7z", "-mx1 -mmt=1");
        make_7z(server / "v2", server / "v2.7z", "-mx1 -mmt=1");
        fs::create_directories(server / "www");
        nginx = std::make_unique<Nginx>(server / "www");
        archive_url = nginx->url("/client.7z");
        download = trusting_test_ca();
        publish("v1.7z");
    }

    // The archive at the URL; each version with a date of its own (nginx's
    // ETag is made of the date and the length).
    void publish(const std::string& name) {
        fs::copy_file(server / name, server / "www/client.7z", fs::copy_options::overwrite_existing);
        fs::last_write_time(server / "www/client.7z", fs::file_time_type::clock::now() + (++versions) * 10s);
    }

    // The install job as the screen runs it, to its end: the game and the
    // install record from the server.
    void install_from_server() {
        installer_test::EventRecorder recorder;
        run_install(InstallJob{archive_url, install_dir, JobControl(), std::move(recorder.sink()), download});
        ASSERT_FALSE(recorder.events().empty());
        ASSERT_EQ(recorder.events().back(), InstallEvent(Done{})) << std::get<Failed>(recorder.events().back()).message;
        ASSERT_TRUE(fs::exists(install_dir / ".launcher-record"));
    }

    // Frames until the check has answered.
    void wait_for_check() {
        for (int i = 0; i < 600 && state->update_check; ++i) {
            std::this_thread::sleep_for(25ms);
            frame();
        }
        ASSERT_FALSE(state->update_check) << "the update check did not end";
        frame();
    }

    std::vector<std::string> button_labels() const {
        std::vector<std::string> labels;
        for (const ShownItem* item : buttons()) labels.push_back(item->text);
        return labels;
    }

    TempDir server;
    std::unique_ptr<installer_test::Nginx> nginx;
    int versions = 0;
};

// The packed data of an archive's folders, its header left out.
std::uint64_t packed_data(const fs::path& archive) {
    auto opened = sevenz::open_archive(archive);
    EXPECT_TRUE(opened) << opened.error().chain();
    std::uint64_t sum = 0;
    for (std::uint64_t size : opened->header.pack_sizes) sum += size;
    return sum;
}

}  // namespace

TEST(UpdateNoticeText, GivesTheSizeAsTheOtherByteFiguresOfTheScreen) {
    EXPECT_EQ(update_notice_text(312 * 1024 * 1024 + 400 * 1024), "Update available: 312.4 MB");
    EXPECT_EQ(update_notice_text(900), "Update available: 900 B");
    EXPECT_EQ(update_notice_text(std::uint64_t{3} * 1024 * 1024 * 1024 / 2), "Update available: 1.5 GB");
}

TEST_F(UpdateScreenTest, ANewArchiveShowsTheNoticeWithItsSizeAndTheMainActionUpdates) {
    install_from_server();
    publish("v2.7z");
    make();
    EXPECT_TRUE(state->update_check) << "asked in the background";
    wait_for_check();

    const std::string notice = "Update available: " + format_bytes(packed_data(server / "v2.7z"));
    EXPECT_EQ(state->status_message, notice);
    EXPECT_EQ(state->update_size, packed_data(server / "v2.7z"));
    const ShownItem* line = find(ShownItem::Kind::MessageLine, notice);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, palette::CAPTION_GREY);
    EXPECT_EQ(button_labels(), (std::vector<std::string>{"Update", "Play"}));
    EXPECT_FLOAT_EQ(find(ShownItem::Kind::Button, "Update")->rect.GetWidth(), 190.0f);

    // The main action brings the install to the new archive.
    click(find(ShownItem::Kind::Button, "Update")->rect.GetCenter());
    EXPECT_TRUE(launches.empty());
    ASSERT_TRUE(state->install_events);
    wait_for_job_end();
    ASSERT_EQ(state->phase, InstallEvent(Done{})) << std::get<Failed>(*state->phase).message;
    auto tree = installer_test::read_tree(install_dir);
    for (const auto& [name, contents] : client(2)) EXPECT_EQ(tree[name], contents) << name;
    EXPECT_FALSE(state->update_size);
    EXPECT_EQ(button_labels(), (std::vector<std::string>{"Play", "Reinstall"}));
    EXPECT_NE(state->status_message, notice);
}

// What the check finds after another folder was chosen is not of that folder.
TEST_F(UpdateScreenTest, AFolderChosenMeanwhileGetsNoNotice) {
    install_from_server();
    publish("v2.7z");
    make();
    next_pick = temp / "elsewhere";
    install_game(*next_pick);
    choose_install_folder(*state);
    wait_for_check();
    EXPECT_FALSE(state->status_message);
    EXPECT_FALSE(state->update_size);
    EXPECT_EQ(button_labels(), (std::vector<std::string>{"Play", "Reinstall"}));
}

TEST_F(UpdateScreenTest, TheSameArchiveOrNoServerShowsNothingAndPlayWorks) {
    struct Case {
        std::string name;
        bool reachable;
        const char* logged;
    };
    for (const Case& c : {Case{"the same archive: 304", true, "the archive is the installed one"},
                          Case{"no server", false, "no answer"}}) {
        SCOPED_TRACE(c.name);
        LogCapture log("launcher::install");
        fs::remove_all(install_dir);
        install_from_server();
        if (!c.reachable) {
            // The record as an install from a server that is gone now leaves it.
            auto record = read_install_record(install_dir);
            ASSERT_TRUE(record && *record);
            (*record)->origin.url = "https://127.0.0.1:1/client.7z";
            ASSERT_TRUE(write_install_record(install_dir, **record));
        }
        make();
        wait_for_check();
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_FALSE(state->status_message);
        EXPECT_FALSE(state->update_size);
        EXPECT_EQ(button_labels(), (std::vector<std::string>{"Play", "Reinstall"}));
        launches.clear();
        click(find(ShownItem::Kind::Button, "Play")->rect.GetCenter());
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0], install_dir / "system/l2.exe");
    }
}

// A server that takes the connection and never answers: the window goes on,
// Play starts the game at once, and the check stays in the background until
// its time limit or the exit.
TEST_F(UpdateScreenTest, NothingWaitsForTheCheck) {
    using namespace installer_test;
    install_from_server();
    ScriptedServer silent;
    auto record = read_install_record(install_dir);
    ASSERT_TRUE(record && *record);
    (*record)->origin.url = silent.url("/stallhead");
    ASSERT_TRUE(write_install_record(install_dir, **record));

    make();
    const auto started = std::chrono::steady_clock::now();
    frame();
    click(find(ShownItem::Kind::Button, "Play")->rect.GetCenter());
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(state->update_check) << "still asking";
    EXPECT_FALSE(state->status_message);

    // The exit cancels it; its thread ends without an answer.
    UpdateCheck check = std::move(*state->update_check);
    state->update_check.reset();
    check.cancel();
    for (int i = 0; i < 200 && check.running(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(check.running());
}

// Reinstall goes through the repair job: a deleted and a damaged file come
// back as the archive has them, the player's own file stays, and of an
// archive with a folder per file (the scripted server counts what it sends)
// the game's 3 MB folder is not fetched again.
TEST_F(UpdateScreenTest, ReinstallRepairsTheInstall) {
    using namespace installer_test;
    const std::uint64_t GAME_SIZE = 3 * MiB;
    std::map<std::string, std::string> files = client(1);
    files["system/l2.exe"] = "MZ " + pattern_bytes(GAME_SIZE, 4);
    write_tree(server / "big", files);
    ScriptedServer counting;
    make_7z(server / "big", counting.www() / "client.7z", "-mx1 -ms=off");
    archive_url = counting.url("/file/ranges,etag/client.7z");
    install_from_server();
    const std::uint64_t installed_with = counting.bytes_sent("client.7z");
    fs::remove(install_dir / "readme.txt");
    {
        std::fstream damaged(install_dir / "data/a.dat", std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(1000);
        damaged.put('\x5a');
    }
    write_file(install_dir / "screenshots/mine.png", "the player's");
    make();
    wait_for_check();
    wait_for_look();
    // The look at start sees the missing file (the damaged one keeps its
    // size) and offers the repair as the main action.
    EXPECT_EQ(state->status_message, "1 file of the game is missing or damaged. Repair fetches it again.");
    EXPECT_EQ(button_labels(), (std::vector<std::string>{"Repair", "Play"}));

    click(find(ShownItem::Kind::Button, "Repair")->rect.GetCenter());
    wait_for_job_end();
    ASSERT_EQ(state->phase, InstallEvent(Done{})) << std::get<Failed>(*state->phase).message;
    // What a repair may fetch besides the parts: the header's read from the
    // end, and the same bytes again should a part lie in it.
    const std::uint64_t archive = fs::file_size(counting.www() / "client.7z");
    const std::uint64_t repaired_with = counting.bytes_sent("client.7z") - installed_with;
    EXPECT_GT(repaired_with, 0u);
    EXPECT_LE(repaired_with, archive - GAME_SIZE + 2 * RemoteSource::TAIL_READ) << "of " << archive;
    auto tree = read_tree(install_dir);
    for (const auto& [name, contents] : files) EXPECT_EQ(tree[name], contents) << name;
    EXPECT_EQ(tree["screenshots/mine.png"], "the player's");
    EXPECT_EQ(button_labels(), (std::vector<std::string>{"Play", "Reinstall"}));
    // The repair says what it did: both files, by the CRC too.
    ASSERT_TRUE(state->status_message);
    EXPECT_TRUE(state->status_message->starts_with("2 files repaired, ")) << *state->status_message;
    EXPECT_TRUE(state->status_message->ends_with(" downloaded")) << *state->status_message;
    EXPECT_EQ(state->status_message->find(" 0 B "), std::string::npos) << *state->status_message;
}

// Before Install the line under the path tells what the install takes,
// from the server's answer; a server that cannot be asked shows nothing.
TEST_F(UpdateScreenTest, BeforeInstallTheSizesStandUnderThePath) {
    make();
    wait_for_look();
    auto opened = sevenz::open_archive(server / "v1.7z");
    ASSERT_TRUE(opened) << opened.error().chain();
    const std::string expected = format_bytes(fs::file_size(server / "v1.7z")) + " to download \u00b7 " +
                                 format_bytes(sevenz::unpacked_total(opened->header)) + " on disk \u00b7 ";
    ASSERT_TRUE(state->preview);
    const std::string line = folder_facts_line(*state);
    EXPECT_TRUE(line.starts_with(expected)) << line;
    EXPECT_TRUE(line.ends_with(" free")) << line;
    EXPECT_NE(find(ShownItem::Kind::Text, line), nullptr);
    EXPECT_EQ(find(ShownItem::Kind::Text, line)->colour, palette::CAPTION_GREY);

    // No line once the game is there, and none from a closed port.
    install_from_server();
    state->config.game_exe = install_dir / "system/l2.exe";
    frame();
    EXPECT_EQ(find(ShownItem::Kind::Text, line), nullptr);
    fs::remove_all(install_dir);
    state->services.archive_url = "https://127.0.0.1:1/client.7z";
    learn_folder(*state);
    wait_for_look();
    EXPECT_FALSE(state->preview);
    EXPECT_EQ(folder_facts_line(*state), "");
}

TEST_F(UpdateScreenTest, AnIntactInstallOffersPlayAndARepairSaysItFoundNothing) {
    install_from_server();
    make();
    wait_for_check();
    wait_for_look();
    EXPECT_FALSE(state->status_message);
    EXPECT_EQ(button_labels(), (std::vector<std::string>{"Play", "Reinstall"}));
    click(find(ShownItem::Kind::Button, "Reinstall")->rect.GetCenter());
    wait_for_job_end();
    ASSERT_EQ(state->phase, InstallEvent(Done{})) << std::get<Failed>(*state->phase).message;
    EXPECT_EQ(state->status_message, "Nothing to repair: every file of the game is as it should be.");
}

TEST(RepairEndText, SaysWhatTheRepairOrUpdateDid) {
    struct Case {
        RepairReport report;
        bool update;
        std::string text;
    };
    const Case cases[] = {
        {{2, 18 * 1024 * 1024 + 400 * 1024}, false, "2 files repaired, 18.4 MB downloaded"},
        {{1, 900}, false, "1 file repaired, 900 B downloaded"},
        {{3, 5 * 1024 * 1024}, true, "3 files updated, 5.0 MB downloaded"},
        {{0, 0}, false, "Nothing to repair: every file of the game is as it should be."},
        {{0, 0}, true, "Update complete: no file needed to change."},
    };
    for (const Case& c : cases) EXPECT_EQ(repair_end_text(c.report, c.update), c.text);
}

}  // namespace launcher
