// The window shell: GLFW for the window and input, OpenGL 3 for drawing,
// Dear ImGui's stock GLFW and OpenGL 3 backends in between.
//
// The loop draws only when something happened: input, a window event, a wake
// from a worker (glfwPostEmptyEvent) or an animation that asked for the next
// frame. Otherwise it sleeps in glfwWaitEvents and costs no CPU.
//
// Colours and textures are premultiplied all the way through; the stock
// OpenGL backend blends straight alpha, so every draw list is prefixed with a
// callback that switches the blend function before anything is drawn.

#include "gui/shell.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include "base/log.h"
#include "base/mutex.h"

// Last: the native headers define short macros (None, Success, ...).
#include <GLFW/glfw3.h>
#if defined(_WIN32)
#define GLFW_EXPOSE_NATIVE_WIN32
#include <GLFW/glfw3native.h>
#elif defined(__linux__) || defined(__FreeBSD__)
#define LAUNCHER_SHELL_X11 1
#define GLFW_EXPOSE_NATIVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <GLFW/glfw3native.h>
#endif

namespace launcher {

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; absent from the Windows SDK's 1.1 header
#endif

namespace {

// Frames are paced at this rate at most, also where swapping does not wait
// for the display (an X server without vsync).
constexpr double ANIMATION_INTERVAL = 1.0 / 60.0;

// ImGui learns some things one frame late (hover after a move, release after
// a press that came with its release in one batch), so after input a couple
// of frames more are drawn before the loop goes back to sleep.
constexpr int SETTLE_FRAMES = 2;

// --- GLFW's error text ------------------------------------------------------

Mutex glfw_error_mutex;
std::string glfw_error_text GUARDED_BY(glfw_error_mutex);

void on_glfw_error(int code, const char* description) {
    MutexLock lock(glfw_error_mutex);
    glfw_error_text = fmt::format("{} (GLFW error {:#x})", description ? description : "unknown error", code);
}

Error glfw_error(std::string_view what) {
    MutexLock lock(glfw_error_mutex);
    std::string text = glfw_error_text.empty() ? "no further detail" : glfw_error_text;
    glfw_error_text.clear();
    return Error(std::move(text)).context(std::string(what));
}

// --- Waking the loop from other threads -------------------------------------

// Shared between the loop and every repaint handle given out. A worker may
// outlive the window (it is detached), so the handle checks under the lock
// that GLFW is still initialised before it posts.
struct WakeChannel {
    Mutex mutex;
    bool open GUARDED_BY(mutex) = true;
    std::atomic<bool> woken{false};

    void wake() {
        MutexLock lock(mutex);
        if (!open) return;
        woken.store(true, std::memory_order_release);
        glfwPostEmptyEvent();
    }
    void shut() {
        MutexLock lock(mutex);
        open = false;
    }
};

// --- Premultiplied blending -------------------------------------------------

void use_premultiplied_blend(const ImDrawList*, const ImDrawCmd*) {
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

// The backend sets straight-alpha blending once before the first list (and
// again for ImDrawCallback_ResetRenderState), so each list starts by setting
// the premultiplied function; the callback draws nothing itself.
void prefix_premultiplied_blend(ImDrawData* draw_data) {
    for (int i = 0; i < draw_data->CmdListsCount; ++i) {
        ImDrawList* list = draw_data->CmdLists[i];
        if (list->CmdBuffer.empty()) continue;
        ImDrawCmd command = list->CmdBuffer.front();
        command.ElemCount = 0;
        command.UserCallback = use_premultiplied_blend;
        command.UserCallbackData = nullptr;
        list->CmdBuffer.insert(list->CmdBuffer.begin(), command);
    }
}

// The font atlas is white with coverage in alpha; premultiplied, every texel
// becomes (a, a, a, a). Done in place on the atlas's RGBA copy before the
// backend uploads it.
void premultiply_font_atlas() {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* texel = pixels + i * 4;
        const unsigned alpha = texel[3];
        for (int channel = 0; channel < 3; ++channel)
            texel[channel] = static_cast<unsigned char>((texel[channel] * alpha + 127) / 255);
    }
}

// --- Moving the window by the operating system ------------------------------

#if defined(LAUNCHER_SHELL_X11)
// True when the running window manager announces _NET_WM_MOVERESIZE.
bool wm_supports_move(Display* display) {
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", True);
    const Atom wanted = XInternAtom(display, "_NET_WM_MOVERESIZE", True);
    if (supported == None || wanted == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, XDefaultRootWindow(display), supported, 0, 4096, False,
                                          XA_ATOM, &type, &format, &count, &remaining, &data);
    bool found = false;
    if (status == Success && data != nullptr && type == XA_ATOM && format == 32) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        found = std::find(atoms, atoms + count, wanted) != atoms + count;
    }
    if (data != nullptr) XFree(data);
    return found;
}

// Hands the move to the window manager. The pointer grab the X server took
// for our button press must be released first, or the manager cannot grab.
bool start_os_move(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    if (display == nullptr) return false;
    if (!wm_supports_move(display)) return false;
    const Window native = glfwGetX11Window(window);
    const Window root = XDefaultRootWindow(display);
    Window root_return = 0;
    Window child_return = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, native, &root_return, &child_return, &root_x, &root_y, &window_x, &window_y,
                       &mask))
        return false;

    XUngrabPointer(display, CurrentTime);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = native;
    event.xclient.message_type = XInternAtom(display, "_NET_WM_MOVERESIZE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = root_x;
    event.xclient.data.l[1] = root_y;
    event.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
    event.xclient.data.l[3] = Button1;
    event.xclient.data.l[4] = 1;  // request from a normal application
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    return true;
}
#elif defined(_WIN32)
// The system's own caption drag: a modal move loop that returns when the
// button is released.
bool start_os_move(GLFWwindow* window) {
    HWND native = glfwGetWin32Window(window);
    if (native == nullptr) return false;
    POINT pointer{};
    GetCursorPos(&pointer);
    ReleaseCapture();
    SendMessageW(native, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(pointer.x, pointer.y));
    return true;
}
#else
bool start_os_move(GLFWwindow*) { return false; }
#endif

// --- The Gui the screen talks to --------------------------------------------

class GlfwGui final : public Gui {
public:
    GlfwGui(GLFWwindow* window, int logical_width, std::shared_ptr<WakeChannel> wake)
        : window_(window), logical_width_(logical_width), wake_(std::move(wake)) {}
    GlfwGui(const GlfwGui&) = delete;
    GlfwGui& operator=(const GlfwGui&) = delete;
    ~GlfwGui() override { release_textures(); }

    Texture load_texture(std::string_view name, const TextureImage& image) override {
        auto [slot, fresh] = textures_.try_emplace(std::string(name), 0u);
        if (fresh) glGenTextures(1, &slot->second);
        glBindTexture(GL_TEXTURE_2D, slot->second);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // RGBA rows are always 4-byte aligned
        const bool complete = image.width > 0 && image.height > 0 &&
                              image.pixels.size() >= static_cast<std::size_t>(image.width) * image.height * 4;
        if (!complete) logging::app().warn("texture \"{}\" has no usable pixels", name);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, complete ? image.width : 0, complete ? image.height : 0, 0,
                     GL_RGBA, GL_UNSIGNED_BYTE, complete ? image.pixels.data() : nullptr);
        const GLuint id = slot->second;
        return Texture{reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)),
                       ImVec2(static_cast<float>(image.width), static_cast<float>(image.height))};
    }

    void close() override { close_ = true; }
    void minimise() override { minimise_ = true; }
    void start_drag() override { drag_ = true; }
    void raise() override { raise_ = true; }
    void request_frame() override { frame_requested_ = true; }

    std::function<void()> repaint_handle() override {
        return [wake = wake_] { wake->wake(); };
    }

    float pixel_scale() const override {
        int fb_width = 0;
        int fb_height = 0;
        glfwGetFramebufferSize(window_, &fb_width, &fb_height);
        return fb_width > 0 ? static_cast<float>(fb_width) / static_cast<float>(logical_width_) : 1.0f;
    }

    bool take_frame_request() { return std::exchange(frame_requested_, false); }

    // The commands the screen gave during the frame just drawn.
    void apply_window_commands() {
        if (std::exchange(close_, false)) glfwSetWindowShouldClose(window_, GLFW_TRUE);
        if (std::exchange(minimise_, false)) glfwIconifyWindow(window_);
        if (std::exchange(drag_, false)) begin_drag();
        if (std::exchange(raise_, false)) {
            if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED)) glfwRestoreWindow(window_);
            glfwShowWindow(window_);
            glfwFocusWindow(window_);
        }
    }

    // Our own move, where the system offers none: the window follows the
    // pointer until the primary button is released.
    void follow_pointer() {
        if (!manual_drag_) return;
        if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
            manual_drag_ = false;
            return;
        }
        const ImVec2 pointer = pointer_on_screen();
        glfwSetWindowPos(window_, static_cast<int>(std::lround(drag_window_.x + pointer.x - drag_pointer_.x)),
                         static_cast<int>(std::lround(drag_window_.y + pointer.y - drag_pointer_.y)));
    }

    // After a system move the button release went to the system, not to us;
    // until GLFW sees the button again, ImGui must not think it is held.
    bool release_swallowed() const { return release_swallowed_; }
    void on_mouse_button(int button, int action) {
        if (button != GLFW_MOUSE_BUTTON_LEFT) return;
        release_swallowed_ = false;
        if (action == GLFW_PRESS) {
            // A drag moves the window by the whole way the pointer went since
            // the press, also the few points before ImGui calls it a drag.
            press_pointer_ = pointer_on_screen();
            int x = 0;
            int y = 0;
            glfwGetWindowPos(window_, &x, &y);
            press_window_ = ImVec2(static_cast<float>(x), static_cast<float>(y));
        }
    }

    void release_textures() {
        for (auto& [name, id] : textures_) glDeleteTextures(1, &id);
        textures_.clear();
    }

private:
    void begin_drag() {
        if (glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) return;
        if (start_os_move(window_)) {
            release_swallowed_ = true;
            return;
        }
        drag_window_ = press_window_;
        drag_pointer_ = press_pointer_;
        manual_drag_ = true;
        follow_pointer();
    }

    ImVec2 pointer_on_screen() const {
        int x = 0;
        int y = 0;
        double cx = 0;
        double cy = 0;
        glfwGetWindowPos(window_, &x, &y);
        glfwGetCursorPos(window_, &cx, &cy);
        return ImVec2(static_cast<float>(x + cx), static_cast<float>(y + cy));
    }

    GLFWwindow* window_;
    int logical_width_;
    std::shared_ptr<WakeChannel> wake_;
    std::map<std::string, GLuint, std::less<>> textures_;
    bool close_ = false;
    bool minimise_ = false;
    bool raise_ = false;
    bool drag_ = false;
    bool frame_requested_ = false;
    bool manual_drag_ = false;
    bool release_swallowed_ = false;
    ImVec2 drag_window_;
    ImVec2 drag_pointer_;
    ImVec2 press_window_;
    ImVec2 press_pointer_;
};

// --- Size and place on the screen -------------------------------------------

// A monitor's work area: the screen less the task bar and docks.
struct WorkArea {
    int x = 0, y = 0, width = 0, height = 0;
};

std::optional<WorkArea> work_area_of(GLFWmonitor* monitor) {
    if (monitor == nullptr) return std::nullopt;
    WorkArea area;
    glfwGetMonitorWorkarea(monitor, &area.x, &area.y, &area.width, &area.height);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return area;
}

// The monitor whose work area holds the window's centre, else the primary one.
GLFWmonitor* monitor_of(GLFWwindow* window) {
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &width, &height);
    const int centre_x = x + width / 2;
    const int centre_y = y + height / 2;
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; ++i) {
        const auto area = work_area_of(monitors[i]);
        if (area && centre_x >= area->x && centre_x < area->x + area->width && centre_y >= area->y &&
            centre_y < area->y + area->height)
            return monitors[i];
    }
    return glfwGetPrimaryMonitor();
}

// The window's size in screen coordinates for the display's content `scale`
// (where screen coordinates are device pixels): the logical size times the
// scale, but never larger than `area`. A window that does not fit is scaled
// down as a whole, so that the title strip with its buttons stays on screen.
void size_to_fit(GLFWwindow* window, const WindowOptions& options, float scale, const std::optional<WorkArea>& area) {
    double factor = scale > 0.0f ? scale : 1.0;
    if (area) {
        factor = std::min({factor, static_cast<double>(area->width) / options.width,
                           static_cast<double>(area->height) / options.height});
    }
    const int width = std::max(1, static_cast<int>(std::floor(options.width * factor)));
    const int height = std::max(1, static_cast<int>(std::floor(options.height * factor)));
    int current_width = 0, current_height = 0;
    glfwGetWindowSize(window, &current_width, &current_height);
    if (width != current_width || height != current_height) glfwSetWindowSize(window, width, height);
}

// Centred on the work area of the monitor the window is on.
void centre_on_work_area(GLFWwindow* window) {
    const auto area = work_area_of(monitor_of(window));
    if (!area) return;
    int width = 0, height = 0;
    glfwGetWindowSize(window, &width, &height);
    glfwSetWindowPos(window, area->x + std::max(0, (area->width - width) / 2),
                     area->y + std::max(0, (area->height - height) / 2));
}

// --- Per-window bookkeeping reached from GLFW callbacks ---------------------

struct WindowContext {
    GlfwGui* gui = nullptr;
    WindowOptions const* options = nullptr;
    bool input = false;  // something happened since the last frame
};

WindowContext& context_of(GLFWwindow* window) {
    return *static_cast<WindowContext*>(glfwGetWindowUserPointer(window));
}

void note_input(GLFWwindow* window) { context_of(window).input = true; }

// Installed before ImGui's backend, which chains to these.
void install_input_callbacks(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
        note_input(w);
        if (auto* gui = context_of(w).gui) gui->on_mouse_button(button, action);
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { note_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { note_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_input(w); });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
    // Where screen coordinates are device pixels (Windows, X11), a move to a
    // display with another scale resizes the window so that its logical size
    // stays the same; elsewhere the system scales by itself.
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float xscale, float yscale) {
        note_input(w);
#if defined(_WIN32) || defined(LAUNCHER_SHELL_X11)
        (void)yscale;
        size_to_fit(w, *context_of(w).options, xscale, work_area_of(monitor_of(w)));
#else
        (void)xscale;
        (void)yscale;
#endif
    });
}

// ImGui works in logical points: the window's logical size is fixed by the
// options, whatever screen size the system gave it for the display's scale.
void use_logical_coordinates(GLFWwindow* window, const WindowOptions& options) {
    ImGuiIO& io = ImGui::GetIO();
    int width = 0;
    int height = 0;
    int fb_width = 0;
    int fb_height = 0;
    glfwGetWindowSize(window, &width, &height);
    glfwGetFramebufferSize(window, &fb_width, &fb_height);
    if (width <= 0 || height <= 0) return;
    const float to_logical_x = static_cast<float>(options.width) / static_cast<float>(width);
    const float to_logical_y = static_cast<float>(options.height) / static_cast<float>(height);
    io.DisplaySize = ImVec2(static_cast<float>(options.width), static_cast<float>(options.height));
    io.DisplayFramebufferScale = ImVec2(static_cast<float>(fb_width) / static_cast<float>(options.width),
                                        static_cast<float>(fb_height) / static_cast<float>(options.height));
    if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX)
        io.MousePos = ImVec2(io.MousePos.x * to_logical_x, io.MousePos.y * to_logical_y);
}

// Owns glfwInit/glfwTerminate and the ImGui context for one run_window call,
// so that every early return cleans up in the right order.
class Session {
public:
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (renderer_) ImGui_ImplOpenGL3_Shutdown();
        if (platform_) ImGui_ImplGlfw_Shutdown();
        if (imgui_) ImGui::DestroyContext();
        if (window_) glfwDestroyWindow(window_);
        if (wake_) wake_->shut();
        if (glfw_) glfwTerminate();
    }

    bool glfw_ = false;
    GLFWwindow* window_ = nullptr;
    bool imgui_ = false;
    bool platform_ = false;
    bool renderer_ = false;
    std::shared_ptr<WakeChannel> wake_;
};

bool minimised(GLFWwindow* window) { return glfwGetWindowAttrib(window, GLFW_ICONIFIED) == GLFW_TRUE; }

void draw_frame(GLFWwindow* window, const WindowOptions& options, GlfwGui& gui, Screen& screen) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    use_logical_coordinates(window, options);
    if (gui.release_swallowed()) ImGui::GetIO().MouseDown[0] = false;

    ImGui::NewFrame();
    screen.poll();
    screen.draw(gui);
    ImGui::Render();

    int fb_width = 0;
    int fb_height = 0;
    glfwGetFramebufferSize(window, &fb_width, &fb_height);
    glViewport(0, 0, fb_width, fb_height);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImDrawData* draw_data = ImGui::GetDrawData();
    prefix_premultiplied_blend(draw_data);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
    glfwSwapBuffers(window);
}

// Starts GLFW and opens the (still hidden) window with an OpenGL 3 context
// as `options` describe it: frame, transparency, icon, placement.
Result<GLFWwindow*> open_window(const WindowOptions& options, Session& session) {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) return std::unexpected(glfw_error("cannot start the window system"));
    session.glfw_ = true;
    session.wake_ = std::make_shared<WakeChannel>();

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, options.decorated ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, options.transparent ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);  // shown once the screen exists
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.title.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.title.c_str());

    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (window == nullptr) return std::unexpected(glfw_error("cannot create the window"));
    session.window_ = window;
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    if (options.icon.width > 0 && options.icon.height > 0) {
        std::vector<unsigned char> pixels(options.icon.pixels.begin(), options.icon.pixels.end());
        GLFWimage icon{options.icon.width, options.icon.height, pixels.data()};
        glfwSetWindowIcon(window, 1, &icon);
    }

#if defined(_WIN32) || defined(LAUNCHER_SHELL_X11)
    // The system made the window the logical size times the display's scale;
    // on a small screen at a large scale that does not fit.
    float scale_x = 1.0f, scale_y = 1.0f;
    glfwGetWindowContentScale(window, &scale_x, &scale_y);
    size_to_fit(window, options, scale_x, work_area_of(monitor_of(window)));
#endif
    if (options.centred) centre_on_work_area(window);
    return window;
}

// Makes the ImGui context and attaches its GLFW and OpenGL 3 backends to
// `window`.
Result<> attach_imgui(GLFWwindow* window, Session& session) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    session.imgui_ = true;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the launcher persists nothing of the toolkit's
    io.LogFilename = nullptr;
    session.platform_ = ImGui_ImplGlfw_InitForOpenGL(window, true);
    if (!session.platform_) return fail("cannot attach the user interface to the window");
    session.renderer_ = ImGui_ImplOpenGL3_Init("#version 130");
    if (!session.renderer_) return fail("cannot start the OpenGL renderer");
    return {};
}

// Runs frames until the window closes. A frame is drawn when something
// happened (input, a wake from a worker) and then SETTLE_FRAMES more, or
// while the screen animates; never more than one per ANIMATION_INTERVAL, so
// that a stream of worker events or a fast mouse costs no more than an
// animation. Otherwise the loop sleeps.
void run_frames(GLFWwindow* window, const WindowOptions& options, WindowContext& context, GlfwGui& gui,
                WakeChannel& wake, Screen& screen) {
    double last_start = -ANIMATION_INTERVAL;
    int settle = SETTLE_FRAMES;
    bool animating = false;
    while (!glfwWindowShouldClose(window)) {
        const bool frame_due = !minimised(window) && (animating || settle > 0);
        if (frame_due) {
            const double rest = last_start + ANIMATION_INTERVAL - glfwGetTime();
            if (rest > 0) glfwWaitEventsTimeout(rest);
            else glfwPollEvents();
        } else {
            glfwWaitEvents();
        }
        gui.follow_pointer();

        const bool input = std::exchange(context.input, false);
        const bool woken = wake.woken.exchange(false, std::memory_order_acquire);
        const bool news = input || woken;
        if (minimised(window)) continue;
        if (news) settle = SETTLE_FRAMES;
        else if (!frame_due) continue;  // woken by something that is not ours
        if (glfwGetTime() < last_start + ANIMATION_INTERVAL) continue;  // the rest of the slot first
        if (!news && !animating) --settle;

        last_start = glfwGetTime();
        draw_frame(window, options, gui, screen);
        animating = gui.take_frame_request();
        gui.apply_window_commands();
    }
}

}  // namespace

Result<> run_window(const WindowOptions& options,
                    const std::function<std::unique_ptr<Screen>(Gui&)>& make_screen) {
    Session session;
    GLFWwindow* window = TRY(open_window(options, session));

    WindowContext context;
    context.options = &options;
    glfwSetWindowUserPointer(window, &context);
    install_input_callbacks(window);

    TRY(attach_imgui(window, session));

    GlfwGui gui(window, options.width, session.wake_);
    context.gui = &gui;
    std::unique_ptr<Screen> screen = make_screen(gui);
    // The screen has put its fonts into the atlas; the backend uploads it at
    // the first frame, premultiplied like everything else.
    premultiply_font_atlas();
    glfwShowWindow(window);

    run_frames(window, options, context, gui, *session.wake_, *screen);

    // The screen's textures go while the context that owns them is current.
    screen.reset();
    gui.release_textures();
    context.gui = nullptr;
    return {};
}

}  // namespace launcher
