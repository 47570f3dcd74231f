#include "host_window/run.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>

#include <atomic>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "host_ui/app.h"
#include "host_ui/icon.h"
#include "host_ui/instance.h"
#include "host_window/fonts.h"
#include "host_window/libraries.h"
#include "host_window/look.h"
#include "host_window/tray.h"
#include "host_window/views.h"

namespace korvan::host_ui::app {

namespace {

std::atomic<bool> g_glfw_ready{false};
std::string g_last_glfw_error;

void wake() {
  if (g_glfw_ready.load()) glfwPostEmptyEvent();
}

// One GLFW window with its own GL and ImGui contexts. ImGui's GLFW backend is set up without its
// callbacks; each window's callbacks switch to that window's ImGui context first.
struct Surface {
  GLFWwindow* window = nullptr;
  ImGuiContext* context = nullptr;
  bool close_requested = false;
  bool ignore_close = false;

  static Surface* of(GLFWwindow* w) { return static_cast<Surface*>(glfwGetWindowUserPointer(w)); }

  void select() const {
    glfwMakeContextCurrent(window);
    ImGui::SetCurrentContext(context);
  }

  bool open(int width, int height, const char* title, bool dark) {
    window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (window == nullptr) return false;
    glfwSetWindowUserPointer(window, this);
    context = ImGui::CreateContext();
    select();
    ImGui::GetIO().IniFilename = nullptr;
    look::apply_style(dark);
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(window, &sx, &sy);
    look::load_fonts(sx);
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    ImGui_ImplOpenGL2_Init();
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int f) { route(w), ImGui_ImplGlfw_WindowFocusCallback(w, f); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int e) { route(w), ImGui_ImplGlfw_CursorEnterCallback(w, e); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int b, int a, int m) {
      route(w), ImGui_ImplGlfw_MouseButtonCallback(w, b, a, m);
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) { route(w), ImGui_ImplGlfw_ScrollCallback(w, x, y); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int k, int s, int a, int m) {
      route(w), ImGui_ImplGlfw_KeyCallback(w, k, s, a, m);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned c) { route(w), ImGui_ImplGlfw_CharCallback(w, c); });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
      glfwSetWindowShouldClose(w, GLFW_FALSE);
      if (!of(w)->ignore_close) of(w)->close_requested = true;
    });
    return true;
  }

  static void route(GLFWwindow* w) { ImGui::SetCurrentContext(of(w)->context); }

  void close() {
    if (window == nullptr) return;
    select();
    ImGui_ImplOpenGL2_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    glfwDestroyWindow(window);
    window = nullptr;
    context = nullptr;
  }

  void begin_frame() {
    select();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
  }

  void end_frame(float r, float g, float b) {
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }
};

class GlfwWindow : public WindowCommands {
 public:
  explicit GlfwWindow(Surface& s) : s_(s) {}
  void set_visible(bool visible) override {
    if (visible) {
      glfwShowWindow(s_.window);
    } else {
      glfwHideWindow(s_.window);
    }
  }
  void focus() override { glfwFocusWindow(s_.window); }
  void move_to(platform::Point at) override {
    glfwSetWindowPos(s_.window, static_cast<int>(at.x), static_cast<int>(at.y));
  }
  void repaint_now() override { again_ = true; }
  bool take_close_request() override { return std::exchange(s_.close_requested, false); }
  void cancel_close() override { glfwSetWindowShouldClose(s_.window, GLFW_FALSE); }
  std::optional<platform::Area> work_area() override {
    GLFWmonitor* m = glfwGetPrimaryMonitor();
    if (m == nullptr) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(m, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    return platform::Area{float(x), float(y), float(w), float(h)};
  }
  bool take_again() { return std::exchange(again_, false); }

 private:
  Surface& s_;
  bool again_ = false;
};

unsigned make_texture(const std::vector<uint8_t>& rgba, int size, bool smooth = true) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, smooth ? GL_LINEAR : GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, smooth ? GL_LINEAR : GL_NEAREST);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size, size, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  return tex;
}

// A picture of a panel as a texture (nearest-neighbour: QR modules stay sharp), made again when
// the panel's picture version changes.
struct PictureTexture {
  unsigned texture = 0;
  uint64_t version = 0;

  void sync(const std::optional<Picture>& picture, uint64_t new_version) {
    if (new_version == version && (texture != 0) == picture.has_value()) return;
    version = new_version;
    if (texture != 0) glDeleteTextures(1, &texture);
    texture = picture ? make_texture(picture->rgba, static_cast<int>(picture->size), false) : 0;
  }
  ImTextureID id() const { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)); }
};

// The bar's top-left corner: centred at the top of the primary monitor.
void place_bar(GLFWwindow* bar) {
  GLFWmonitor* m = glfwGetPrimaryMonitor();
  if (m == nullptr) return;
  int x = 0, y = 0;
  glfwGetMonitorPos(m, &x, &y);
  const GLFWvidmode* mode = glfwGetVideoMode(m);
  if (mode == nullptr) return;
  glfwSetWindowPos(bar, x + mode->width / 2 - static_cast<int>(notice::kBarWidth / 2), y + 32);
}

struct BarWindow {
  Surface surface;
  std::string title;
  int height = 0;
  bool dragging = false;
  ImVec2 grab;

  bool open(const notice::Bar& bar) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_FLOATING, GLFW_TRUE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    height = static_cast<int>(bar.height);
    title = bar.title;
    surface.ignore_close = true;
    if (!surface.open(static_cast<int>(bar.width), height, title.c_str(), false)) return false;
    place_bar(surface.window);
    glfwShowWindow(surface.window);
    return true;
  }

  void frame(HostApp& app) {
    const notice::Bar& bar = *app.bar();
    if (bar.title != title) {
      title = bar.title;
      glfwSetWindowTitle(surface.window, title.c_str());
    }
    if (static_cast<int>(bar.height) != height) {
      height = static_cast<int>(bar.height);
      glfwSetWindowSize(surface.window, static_cast<int>(bar.width), height);
    }
    surface.begin_frame();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 8});
    ImGui::Begin("korvan-connected-notice", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground);
    view::bar_ui(app);
    // Dragging anywhere but on a button moves the bar.
    if (ImGui::IsMouseClicked(0) && !ImGui::IsAnyItemHovered()) {
      dragging = true;
      grab = ImGui::GetIO().MousePos;
    }
    if (!ImGui::IsMouseDown(0)) dragging = false;
    if (dragging) {
      const ImVec2 now = ImGui::GetIO().MousePos;
      if (now.x != grab.x || now.y != grab.y) {
        int x = 0, y = 0;
        glfwGetWindowPos(surface.window, &x, &y);
        glfwSetWindowPos(surface.window, x + static_cast<int>(now.x - grab.x), y + static_cast<int>(now.y - grab.y));
      }
    }
    ImGui::End();
    ImGui::PopStyleVar();
    surface.end_frame(1.0f, 0.929f, 0.835f);
  }
};

}  // namespace

Status run(bool from_service) {
  auto claimed = platform::claim_single_instance(!from_service, wake);
  if (!claimed) return fail(std::move(claimed.error()));
  if (*claimed == nullptr) return {};
  std::unique_ptr<platform::Instance> instance = std::move(*claimed);
  if (Status loaded = libraries::load_window_libraries(); !loaded) {
    return fail(std::move(loaded.error()).context("the host window could not start"));
  }

  glfwSetErrorCallback([](int, const char* description) { g_last_glfw_error = description ? description : ""; });
  if (glfwInit() != GLFW_TRUE) return failf("the host window could not start: {}", g_last_glfw_error);
  g_glfw_ready = true;
  const bool dark = tray::desktop_prefers_dark();

  glfwDefaultWindowHints();
  // Made hidden either way, so that the icon is in place before the window first maps.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  if (from_service) {
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  }
  Surface main;
  if (!main.open(440, 580, "Korvan", dark)) {
    g_glfw_ready = false;
    glfwTerminate();
    return failf("the host window could not start: {}", g_last_glfw_error);
  }
  glfwSetWindowSizeLimits(main.window, 380, 480, GLFW_DONT_CARE, GLFW_DONT_CARE);
  {
    std::vector<uint8_t> pixels = icon::rgba(64, icon::kColour);
    GLFWimage image{64, 64, pixels.data()};
    glfwSetWindowIcon(main.window, 1, &image);
  }
  if (!from_service) glfwShowWindow(main.window);
  glfwSwapInterval(0);
  const unsigned icon_texture = make_texture(icon::rgba(80, icon::kColour), 80);

  std::unique_ptr<tray::Indicator> tray;
  if (auto dir = platform::instance_dir()) tray = tray::make(*dir);

  auto poll = std::make_shared<PollHolder>();
  Poller poller(poll, wake);
  trace(fmt::format("new: from_service={} hwnd={} {}", from_service, 0, kPlatform));
  HostApp app(from_service, poll, instance->show_flag(), Deps{.repaint = wake});
  GlfwWindow window(main);
  std::unique_ptr<BarWindow> bar;
  // The QR pictures of the share and join panels, made again when the panel has a new one.
  PictureTexture share_texture;
  PictureTexture claim_texture;

  for (;;) {
    if (window.take_again()) {
      glfwPollEvents();
    } else {
      glfwWaitEventsTimeout(0.25);
    }
    if (tray) tray->pump();

    main.begin_frame();
    app.logic(window, tray.get());
    if (ShareView* share = app.share_view()) share_texture.sync(share->picture, share->picture_version);
    claim_texture.sync(app.join_view().picture, app.join_view().picture_version);
    ImGui::Begin("korvan-main", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                             ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    view::main_view(app, reinterpret_cast<ImTextureID>(static_cast<intptr_t>(icon_texture)),
                    share_texture.id(), claim_texture.id());
    ImGui::End();
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    main.end_frame(bg.x, bg.y, bg.z);

    if (app.bar()) {
      if (!bar) {
        bar = std::make_unique<BarWindow>();
        if (!bar->open(*app.bar())) bar.reset();
      }
      if (bar) bar->frame(app);
    } else if (bar) {
      bar->surface.close();
      bar.reset();
    }
  }
}

}  // namespace korvan::host_ui::app
