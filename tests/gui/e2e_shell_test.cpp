// The window shell against a real X server (Xvfb, started by CTest through
// xvfb-run) and real input from xdotool: the window's options, what reaches
// the screen, the pixels that come out, the sleeping loop, the drag and the
// message box.
//
// Each test runs run_window on the main thread with a small Screen of its own;
// a helper thread plays the user (xdotool) or the worker (repaint handle).

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform.h"
#include "gui/message_box.h"
#include "gui/shell.h"

// X11 last: its macros (None, Success, ...) clash with the rest.
#define Screen XlibScreen  // Xlib's own `Screen` would clash with ours
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
namespace launcher {

#undef Screen

namespace {

using namespace std::chrono_literals;

// The output of a shell command, trailing newline removed.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    pclose(pipe);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

// Waits (polling) until `ready` holds; gives up after a generous limit so a
// broken shell fails the test instead of hanging it.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// A Screen made of lambdas, and the handle the helper thread uses to reach it.
struct Probe {
    std::atomic<int> frames{0};
    std::atomic<bool> quit{false};
    std::function<void()> wake;  // the repaint handle, set by the factory
    Gui* gui = nullptr;

    void close_from_outside() {
        quit = true;
        if (wake) wake();
    }
};

class LambdaScreen final : public Screen {
public:
    LambdaScreen(Probe& probe, std::function<void(Gui&, int)> draw) : probe_(probe), draw_(std::move(draw)) {}
    void poll() override {}
    void draw(Gui& gui) override {
        const int frame = ++probe_.frames;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##probe", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove);
        if (draw_) draw_(gui, frame);
        ImGui::End();
        if (probe_.quit) gui.close();
    }

private:
    Probe& probe_;
    std::function<void(Gui&, int)> draw_;
};

WindowOptions test_options(const std::string& title) {
    WindowOptions options;
    options.title = title;
    options.icon.width = 16;
    options.icon.height = 16;
    options.icon.pixels.assign(16 * 16 * 4, 200);
    return options;
}

Result<> run_probe(const WindowOptions& options, Probe& probe, std::function<void(Gui&, int)> draw) {
    return run_window(options, [&](Gui& gui) -> std::unique_ptr<Screen> {
        probe.gui = &gui;
        probe.wake = gui.repaint_handle();
        return std::make_unique<LambdaScreen>(probe, draw);
    });
}

// One pixel of the window as the X server holds it: (r, g, b, a).
std::array<int, 4> window_pixel(GLFWwindow* window, int x, int y) {
    Display* display = glfwGetX11Display();
    XSync(display, False);
    XImage* image = XGetImage(display, glfwGetX11Window(window), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {-1, -1, -1, -1};
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
            static_cast<int>(pixel & 0xff), static_cast<int>((pixel >> 24) & 0xff)};
}

void expect_near(const std::array<int, 4>& actual, const std::array<int, 4>& wanted, const char* what) {
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(actual[i], wanted[i], 2) << what << ", channel " << i;
}

TEST(ShellWindow, OpensTheFixedUndecoratedTransparentWindow) {
    Probe probe;
    int factory_calls = 0;
    bool had_context = false;
    int width = 0, height = 0, decorated = -1, resizable = -1, depth = 0;
    std::string found;
    std::thread user([&] {
        eventually([&] { return !(found = run("xdotool search --name '^shell window test$'")).empty(); });
        probe.close_from_outside();
    });
    auto result = run_window(test_options("shell window test"), [&](Gui& gui) -> std::unique_ptr<Screen> {
        ++factory_calls;
        GLFWwindow* window = glfwGetCurrentContext();
        had_context = window != nullptr;
        glfwGetWindowSize(window, &width, &height);
        decorated = glfwGetWindowAttrib(window, GLFW_DECORATED);
        resizable = glfwGetWindowAttrib(window, GLFW_RESIZABLE);
        // GLFW reports a transparent framebuffer only under a compositor;
        // what the window itself must have is a visual with an alpha channel.
        XWindowAttributes attributes{};
        XGetWindowAttributes(glfwGetX11Display(), glfwGetX11Window(window), &attributes);
        depth = attributes.depth;
        probe.wake = gui.repaint_handle();
        return std::make_unique<LambdaScreen>(probe, nullptr);
    });
    user.join();
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(factory_calls, 1);
    EXPECT_TRUE(had_context);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 520);
    EXPECT_EQ(decorated, GLFW_FALSE);
    EXPECT_EQ(resizable, GLFW_FALSE);
    EXPECT_EQ(depth, 32) << "the window has no alpha channel";
    EXPECT_FALSE(found.empty()) << "no mapped window titled \"shell window test\"";
    EXPECT_GE(probe.frames.load(), 1);
}

// Premultiplied colours and textures come out unchanged over the cleared,
// fully transparent window; textures are filtered linearly with clamped edges.
TEST(ShellWindow, BlendsPremultipliedColoursOverATransparentClear) {
    Probe probe;
    Texture ramp;
    std::array<int, 4> untouched{}, half_red{}, ramp_left{}, ramp_middle{}, ramp_right{};
    auto result = run_probe(test_options("shell pixels test"), probe, [&](Gui& gui, int frame) {
        ImDrawList* draw = ImGui::GetWindowDrawList();
        if (frame == 1) {
            TextureImage image;  // one black and one white texel, opaque
            image.width = 2;
            image.height = 1;
            image.pixels = {0, 0, 0, 255, 255, 255, 255, 255};
            ramp = gui.load_texture("ramp", image);
        }
        // (0.5, 0.25, 0, 0.5) premultiplied is red-orange at half cover.
        draw->AddRectFilled(ImVec2(100, 100), ImVec2(200, 200), IM_COL32(128, 64, 0, 128));
        draw->AddImage(ramp.id, ImVec2(300, 100), ImVec2(500, 200));
        if (frame == 3) {
            GLFWwindow* window = glfwGetCurrentContext();
            untouched = window_pixel(window, 50, 50);
            half_red = window_pixel(window, 150, 150);
            ramp_left = window_pixel(window, 300, 150);
            ramp_middle = window_pixel(window, 400, 150);
            ramp_right = window_pixel(window, 499, 150);
            gui.close();
        }
        gui.request_frame();
    });
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(ramp.size.x, 2.0f);
    EXPECT_EQ(ramp.size.y, 1.0f);
    expect_near(untouched, {0, 0, 0, 0}, "cleared area");
    expect_near(half_red, {128, 64, 0, 128}, "premultiplied colour");
    // Clamped: the left edge is the black texel alone, not mixed with the
    // white one as wrapping would; linear: the middle is half way.
    expect_near(ramp_left, {0, 0, 0, 255}, "left edge of the texture");
    expect_near(ramp_middle, {128, 128, 128, 255}, "middle of the texture");
    expect_near(ramp_right, {255, 255, 255, 255}, "right edge of the texture");
}

// With nothing happening the loop draws nothing; a repaint request from
// another thread draws again; an animation request draws the next frame.
TEST(ShellLoop, SleepsUntilWokenAndRunsRequestedFrames) {
    Probe probe;
    std::atomic<bool> animate{false};
    std::atomic<int> animated_frames{0};
    int idle_a = 0, idle_b = 0, after_wake = 0;
    std::thread worker([&] {
        eventually([&] { return probe.frames > 0; });
        std::this_thread::sleep_for(700ms);  // let start-up events settle
        idle_a = probe.frames;
        std::this_thread::sleep_for(500ms);
        idle_b = probe.frames;
        probe.wake();
        eventually([&] { return probe.frames > idle_b; });
        std::this_thread::sleep_for(300ms);
        after_wake = probe.frames;
        animate = true;
        probe.wake();
        eventually([&] { return animated_frames >= 30; });
        animate = false;
        probe.close_from_outside();
    });
    auto result = run_probe(test_options("shell loop test"), probe, [&](Gui& gui, int) {
        if (animate) {
            ++animated_frames;
            gui.request_frame();
        }
    });
    worker.join();
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(idle_a, idle_b) << "frames were drawn while nothing happened";
    EXPECT_GT(after_wake, idle_b) << "a repaint request drew no frame";
    EXPECT_LE(after_wake, idle_b + 4) << "a repaint request kept the loop drawing";
    EXPECT_GE(animated_frames.load(), 30) << "requested frames did not come without input";
}

// A drag that the screen hands to the shell moves the window by the whole way
// the pointer went. Xvfb has no window manager, so this is the shell's own
// move; the button release afterwards reaches the screen as usual.
TEST(ShellWindow, StartDragMovesTheWindowWithThePointer) {
    Probe probe;
    std::atomic<int> window_x{-1}, window_y{-1};
    std::atomic<bool> released{false};
    std::thread user([&] {
        eventually([&] { return probe.frames > 0; });
        std::string id = run("xdotool search --name '^shell drag test$' | head -n1");
        run("timeout 10 xdotool windowfocus --sync " + id);
        eventually([&] { return window_x >= 0; });
        const int x0 = window_x, y0 = window_y;
        run(fmt::format("xdotool mousemove {} {}", x0 + 200, y0 + 20));
        std::this_thread::sleep_for(150ms);
        run("xdotool mousedown 1");
        for (int step = 1; step <= 10; ++step) {
            std::this_thread::sleep_for(40ms);
            run(fmt::format("xdotool mousemove {} {}", x0 + 200 + 10 * step, y0 + 20 + 8 * step));
        }
        std::this_thread::sleep_for(200ms);
        run("xdotool mouseup 1");
        eventually([&] { return released.load(); });
        probe.close_from_outside();
    });
    bool drag_started = false;
    int start_x = -1, start_y = -1;
    auto result = run_probe(test_options("shell drag test"), probe, [&](Gui& gui, int) {
        GLFWwindow* window = glfwGetCurrentContext();
        int x = 0, y = 0;
        glfwGetWindowPos(window, &x, &y);
        if (start_x < 0) start_x = x, start_y = y;
        window_x = x;
        window_y = y;
        ImGui::SetCursorPos(ImVec2(0, 0));
        ImGui::InvisibleButton("##strip", ImVec2(900, 38));
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !drag_started) {
            drag_started = true;
            gui.start_drag();
        }
        if (drag_started && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) released = true;
    });
    user.join();
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_TRUE(drag_started);
    EXPECT_TRUE(released.load());
    EXPECT_EQ(window_x - start_x, 100);
    EXPECT_EQ(window_y - start_y, 80);
}

// A real window manager (openbox) on the test's X server for the life of the
// object, so that a drag goes the way it goes on a desktop.
class WindowManager {
public:
    WindowManager() : pid_(fork()) {
        if (pid_ == 0) {
            execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~WindowManager() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        // openbox leaves its announcement on the root window; GLFW 3.3 then
        // trips over the stale check window at its next start.
        if (Display* display = XOpenDisplay(nullptr)) {
            XDeleteProperty(display, XDefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
            XDeleteProperty(display, XDefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTED", False));
            XCloseDisplay(display);
        }
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    // True once the manager announces that it moves windows on request.
    static bool offers_moves() {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return false;
        bool found = false;
        const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
        const Atom wanted = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, XDefaultRootWindow(display), supported, 0, 4096, False, XA_ATOM, &type,
                               &format, &count, &remaining, &data) == 0 &&
            data != nullptr) {
            const Atom* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == wanted;
        }
        if (data != nullptr) XFree(data);
        XCloseDisplay(display);
        return found;
    }

    // True once the manager has taken a client window under its care (it
    // lists it in _NET_CLIENT_LIST). On a first start openbox may announce
    // itself long before it gets round to the window, while it builds its
    // font caches; events sent before then go astray.
    static bool manages_a_window() {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return false;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        const Atom clients = XInternAtom(display, "_NET_CLIENT_LIST", False);
        const bool listed = XGetWindowProperty(display, XDefaultRootWindow(display), clients, 0, 1024, False,
                                               XA_WINDOW, &type, &format, &count, &remaining, &data) == 0 &&
                            count > 0;
        if (data != nullptr) XFree(data);
        XCloseDisplay(display);
        return listed;
    }

private:
    pid_t pid_;
};

// Under a window manager the drag is the manager's own move. It takes the
// button release for itself; the next click must still reach the screen.
TEST(ShellWindow, HandsTheDragToTheWindowManager) {
    if (!run("command -v openbox").size()) GTEST_SKIP() << "openbox is not installed";
    WindowManager manager;
    ASSERT_TRUE(eventually([] { return WindowManager::offers_moves(); })) << "openbox did not start";

    Probe probe;
    std::atomic<int> window_x{-1}, window_y{-1}, clicks{0};
    std::atomic<bool> drag_started{false};
    int moved_x = 0, moved_y = 0;
    std::thread user([&] {
        eventually([&] { return probe.frames > 0 && window_x >= 0; });
        eventually([] { return WindowManager::manages_a_window(); });
        // Let the manager finish placing it: on a first start (no font
        // caches yet) openbox may move the window a good while later.
        int x0 = -1, y0 = -1;
        eventually([&] {
            const int x = window_x, y = window_y;
            std::this_thread::sleep_for(500ms);
            if (x != window_x || y != window_y) return false;
            x0 = x;
            y0 = y;
            return true;
        }, 10s);
        run(fmt::format("xdotool mousemove {} {}", x0 + 200, y0 + 20));
        std::this_thread::sleep_for(150ms);
        run("xdotool mousedown 1");
        for (int step = 1; step <= 10; ++step) {
            std::this_thread::sleep_for(40ms);
            run(fmt::format("xdotool mousemove {} {}", x0 + 200 + 10 * step, y0 + 20 + 8 * step));
        }
        std::this_thread::sleep_for(200ms);
        run("xdotool mouseup 1");
        eventually([&] { return window_x != x0 || window_y != y0; }, 5s);
        std::this_thread::sleep_for(300ms);
        moved_x = window_x - x0;
        moved_y = window_y - y0;
        // The probe's button, 400..500 x 280..320 inside the window.
        run(fmt::format("xdotool mousemove {} {}", window_x + 450, window_y + 300));
        std::this_thread::sleep_for(200ms);
        run("xdotool click 1");
        eventually([&] { return clicks > 0; }, 5s);
        probe.close_from_outside();
    });
    auto result = run_probe(test_options("shell manager drag test"), probe, [&](Gui& gui, int) {
        int x = 0, y = 0;
        glfwGetWindowPos(glfwGetCurrentContext(), &x, &y);
        window_x = x;
        window_y = y;
        ImGui::SetCursorPos(ImVec2(0, 0));
        ImGui::InvisibleButton("##strip", ImVec2(900, 38));
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left) && !drag_started) {
            drag_started = true;
            gui.start_drag();
        }
        ImGui::SetCursorPos(ImVec2(400, 280));
        if (ImGui::Button("press", ImVec2(100, 40))) ++clicks;
    });
    user.join();
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_TRUE(drag_started.load());
    // The manager moves from where the drag started, a few points after
    // the press, to where the pointer was released.
    EXPECT_GE(moved_x, 70);
    EXPECT_LE(moved_x, 100);
    EXPECT_GE(moved_y, 56);
    EXPECT_LE(moved_y, 80);
    EXPECT_EQ(clicks.load(), 1) << "the click after the move did not reach the screen";
}

// "Minimise" iconifies the window through the window manager; a minimised
// window draws nothing, also when woken; restored, it draws again.
TEST(ShellWindow, MinimisesAndDrawsNothingUntilRestored) {
    if (!run("command -v openbox").size()) GTEST_SKIP() << "openbox is not installed";
    WindowManager manager;
    ASSERT_TRUE(eventually([] { return WindowManager::offers_moves(); })) << "openbox did not start";

    Probe probe;
    std::atomic<bool> minimise{false}, iconified{false};
    int frames_minimised = -1, frames_while_minimised = -1, frames_restored = -1;
    std::thread user([&] {
        eventually([&] { return probe.frames > 0; });
        eventually([] { return WindowManager::manages_a_window(); });
        const std::string id = run("xdotool search --name '^shell minimise test$' | head -n1");
        minimise = true;
        probe.wake();
        // Iconified, the window is unmapped: no longer among the visible ones.
        const bool hidden = eventually(
            [&] { return run("xdotool search --onlyvisible --name '^shell minimise test$'").empty(); }, 5s);
        iconified = hidden;
        std::this_thread::sleep_for(300ms);
        frames_minimised = probe.frames;
        probe.wake();  // a worker's repaint while minimised
        std::this_thread::sleep_for(300ms);
        frames_while_minimised = probe.frames;
        // Under load the window manager may answer late; map it directly then.
        run("timeout 10 xdotool windowactivate --sync " + id + " || xdotool windowmap " + id);
        eventually([&] { return probe.frames > frames_while_minimised; }, 5s);
        frames_restored = probe.frames;
        probe.close_from_outside();
    });
    auto result = run_probe(test_options("shell minimise test"), probe, [&](Gui& gui, int) {
        if (minimise.exchange(false)) gui.minimise();
    });
    user.join();
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_TRUE(iconified.load()) << "the window was not minimised";
    EXPECT_GE(frames_minimised, 1);
    EXPECT_EQ(frames_while_minimised, frames_minimised) << "frames were drawn while minimised";
    EXPECT_GT(frames_restored, frames_while_minimised) << "no frame after restoring";
}

// The X resource database as xrdb would set it, for the life of the object.
// Xft.dpi in it is what GLFW reads as the display's content scale.
class XResources {
public:
    explicit XResources(const std::string& text) : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) return;
        XChangeProperty(display_, XDefaultRootWindow(display_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XSync(display_, False);
    }
    ~XResources() {
        if (display_ == nullptr) return;
        XDeleteProperty(display_, XDefaultRootWindow(display_), XA_RESOURCE_MANAGER);
        XCloseDisplay(display_);
    }
    XResources(const XResources&) = delete;
    XResources& operator=(const XResources&) = delete;

private:
    Display* display_;
};

// On a double-density display the window gets twice the device pixels, and
// the screen still sees a 900 x 520 window in logical points, pointer
// positions included.
TEST(ShellWindow, KeepsLogicalSizesOnADoubleDensityDisplay) {
    XResources resources("Xft.dpi:\t192\n");
    Probe probe;
    int width = 0, height = 0;
    float pixel_scale = 0;
    ImVec2 display, framebuffer_scale;
    std::atomic<float> mouse_x{-1}, mouse_y{-1};
    std::thread user([&] {
        eventually([&] { return probe.frames > 0; });
        const std::string id = run("xdotool search --name '^shell scale test$' | head -n1");
        run("xdotool mousemove --window " + id + " 400 200");
        eventually([&] { return mouse_x == 200.0f && mouse_y == 100.0f; });
        probe.close_from_outside();
    });
    auto result = run_probe(test_options("shell scale test"), probe, [&](Gui& gui, int) {
        glfwGetWindowSize(glfwGetCurrentContext(), &width, &height);
        pixel_scale = gui.pixel_scale();
        const ImGuiIO& io = ImGui::GetIO();
        display = io.DisplaySize;
        framebuffer_scale = io.DisplayFramebufferScale;
        mouse_x = io.MousePos.x;
        mouse_y = io.MousePos.y;
    });
    user.join();
    ASSERT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    EXPECT_EQ(width, 1800);
    EXPECT_EQ(height, 1040);
    EXPECT_EQ(pixel_scale, 2.0f);
    EXPECT_EQ(display.x, 900.0f);
    EXPECT_EQ(display.y, 520.0f);
    EXPECT_EQ(framebuffer_scale.x, 2.0f);
    EXPECT_EQ(framebuffer_scale.y, 2.0f);
    EXPECT_EQ(mouse_x.load(), 200.0f);
    EXPECT_EQ(mouse_y.load(), 100.0f);
}

// The screen's size as the X server has it.
std::pair<int, int> screen_size() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return {0, 0};
    const std::pair<int, int> size{XDisplayWidth(display, XDefaultScreen(display)),
                                   XDisplayHeight(display, XDefaultScreen(display))};
    XCloseDisplay(display);
    return size;
}

// Where and how large a window opened, with what the screen saw of it.
struct Placement {
    int x = -1, y = -1, width = 0, height = 0;
    float pixel_scale = 0;
    ImVec2 display;
};

Placement open_and_measure(const WindowOptions& options) {
    Probe probe;
    Placement placement;
    auto result = run_probe(options, probe, [&](Gui& gui, int frame) {
        GLFWwindow* window = glfwGetCurrentContext();
        glfwGetWindowPos(window, &placement.x, &placement.y);
        glfwGetWindowSize(window, &placement.width, &placement.height);
        placement.pixel_scale = gui.pixel_scale();
        placement.display = ImGui::GetIO().DisplaySize;
        if (frame >= 3) gui.close();
        gui.request_frame();
    });
    EXPECT_TRUE(result.has_value()) << fmt::format("{:#}", result.error());
    return placement;
}

// The launcher's window opens in the middle of the work area (here, without a
// window manager, the whole screen), not at its top left corner.
TEST(ShellWindow, OpensCentredOnTheWorkArea) {
    const auto [screen_width, screen_height] = screen_size();
    WindowOptions options = test_options("shell centred test");
    options.centred = true;
    const Placement placement = open_and_measure(options);
    EXPECT_EQ(placement.width, 900);
    EXPECT_EQ(placement.height, 520);
    EXPECT_EQ(placement.x, (screen_width - 900) / 2);
    EXPECT_EQ(placement.y, (screen_height - 520) / 2);
}

// On a 1280 x 800 screen (a CTest run of its own) the window fits at 100 %;
// at 200 % its 1800 x 1040 would not, so it is scaled down to fit the work
// area, centred, its title strip on screen, its logical size still 900 x 520.
TEST(SmallScreen, TheWindowIsScaledDownToFitAtTwoHundredPercent) {
    const auto [screen_width, screen_height] = screen_size();
    if (screen_width != 1280 || screen_height != 800) GTEST_SKIP() << "needs a 1280 x 800 screen";
    struct Case {
        const char* dpi;
        int width, height, x, y;
        float pixel_scale;
    };
    const Case cases[] = {
        {"96", 900, 520, 190, 140, 1.0f},
        // 1280 / 900 is the largest scale that fits; 520 of it is 739.6.
        {"192", 1280, 739, 0, 30, 1280.0f / 900.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Xft.dpi ") + c.dpi);
        XResources resources(std::string("Xft.dpi:\t") + c.dpi + "\n");
        WindowOptions options = test_options("shell small screen test");
        options.centred = true;
        const Placement placement = open_and_measure(options);
        EXPECT_EQ(placement.width, c.width);
        EXPECT_EQ(placement.height, c.height);
        EXPECT_EQ(placement.x, c.x);
        EXPECT_EQ(placement.y, c.y);
        EXPECT_FLOAT_EQ(placement.pixel_scale, c.pixel_scale);
        EXPECT_EQ(placement.display.x, 900.0f);
        EXPECT_EQ(placement.display.y, 520.0f);
    }
}

// The information box: caption as title, text on standard error, dismissed by
// each of its ways.
struct Dismissal {
    const char* name;
    const char* keys;  // xdotool arguments after the window is focused
};

class MessageBox : public testing::TestWithParam<Dismissal> {};

TEST_P(MessageBox, ShowsTheTextAndClosesWhenDismissed) {
    const std::string caption = std::string("box test ") + GetParam().name;
    const std::string text = "The launcher is already running \u2014 check your taskbar.";
    std::atomic<bool> returned{false};
    std::string window_id;
    std::thread user([&] {
        eventually([&] { return !(window_id = run("xdotool search --name '^" + caption + "$' | head -n1")).empty(); });
        // On a loaded machine a press can be lost (the box not yet focused,
        // or not yet drawing): it is pressed again until the box returns.
        // A box that never answers ends the run with a clear message rather
        // than blocking the main thread until CTest's limit.
        for (int attempt = 0; !window_id.empty() && attempt < 15 && !returned; ++attempt) {
            std::this_thread::sleep_for(300ms);
            run("timeout 10 xdotool windowfocus --sync " + window_id);
            run(fmt::format(fmt::runtime(GetParam().keys), fmt::arg("id", window_id)));
            eventually([&] { return returned.load(); }, 2s);
        }
        if (!returned) {
            std::fprintf(stderr, "the box \"%s\" %s\n", caption.c_str(),
                         window_id.empty() ? "never appeared" : "did not close after 15 presses");
            std::_Exit(1);
        }
    });
    testing::internal::CaptureStderr();
    show_info_box(caption, text);
    const std::string err = testing::internal::GetCapturedStderr();
    returned = true;
    user.join();
    EXPECT_FALSE(window_id.empty()) << "no window titled \"" << caption << "\"";
    EXPECT_NE(err.find(text), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Dismissals, MessageBox,
    testing::Values(Dismissal{"enter", "xdotool key Return"}, Dismissal{"escape", "xdotool key Escape"},
                    Dismissal{"keypad", "xdotool key KP_Enter"},
                    // "OK" sits at the bottom right: 20 in from the edges, 96 x 32.
                    Dismissal{"button", "xdotool mousemove --window {id} 372 94 sleep 0.2 click 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace launcher
