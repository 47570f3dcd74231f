#include "host_window/window.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "host_window/fonts.h"
#include "host_window/icon.h"
#include "host_window/look.h"
#include "host_window/views.h"

namespace korvan::host_ui::app {

namespace {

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

  bool open(int width, int height, const char* title, bool dark, float font_scale) {
    window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (window == nullptr) return false;
    glfwSetWindowUserPointer(window, this);
    context = ImGui::CreateContext();
    select();
    ImGui::GetIO().IniFilename = nullptr;
    look::apply_style(dark);
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(window, &sx, &sy);
    look::load_fonts(font_scale > 0 ? font_scale : sx);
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

  void begin_frame(const std::function<void(ImGuiIO&)>& input) {
    select();
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    if (input) input(ImGui::GetIO());
    ImGui::NewFrame();
    const ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
  }

  void end_frame(float r, float g, float b, std::optional<Pixels>* keep) {
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(r, g, b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    if (keep != nullptr) {
      Pixels p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
      std::vector<uint8_t> rows(p.rgba.size());
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
      // GL's rows run from the bottom.
      const size_t stride = static_cast<size_t>(w) * 4;
      for (int y = 0; y < h; ++y) {
        std::copy_n(rows.data() + static_cast<size_t>(h - 1 - y) * stride, stride, p.rgba.data() + y * stride);
      }
      *keep = std::move(p);
    }
    glfwSwapBuffers(window);
  }

  bool visible() const { return window != nullptr && glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0; }

  // The outer rectangle, with the window manager's frame.
  platform::Area outer() const {
    int x = 0, y = 0, w = 0, h = 0, left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
    return {float(x - left), float(y - top), float(w + left + right), float(h + top + bottom)};
  }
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

ImTextureID texture_id(unsigned texture) { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)); }

// A picture of a panel as a texture (nearest-neighbour: QR modules stay sharp), made again when
// the panel has a picture of another version (versions are never reused, see next_picture_version).
struct PictureTexture {
  unsigned texture = 0;
  uint64_t version = 0;

  void sync(const std::optional<Picture>& picture, uint64_t new_version) {
    if (new_version == version && (texture != 0) == picture.has_value()) return;
    version = new_version;
    if (texture != 0) glDeleteTextures(1, &texture);
    texture = picture ? make_texture(picture->rgba, static_cast<int>(picture->size), false) : 0;
  }
  ImTextureID id() const { return texture_id(texture); }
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

  bool open(const notice::Bar& bar, float font_scale) {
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
    if (!surface.open(static_cast<int>(bar.width), height, title.c_str(), false, font_scale)) return false;
    place_bar(surface.window);
    glfwShowWindow(surface.window);
    return true;
  }

  void frame(HostApp& app, std::optional<Pixels>* keep) {
    const notice::Bar& bar = *app.bar();
    if (bar.title != title) {
      title = bar.title;
      glfwSetWindowTitle(surface.window, title.c_str());
    }
    surface.begin_frame({});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {12, 8});
    ImGui::Begin("korvan-connected-notice", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground);
    view::bar_ui(app);
    // A question's sentence may take more lines than the bar's height allows for: the bar grows
    // to hold what it drew.
    const float drawn = ImGui::GetCurrentWindow()->DC.CursorMaxPos.y - ImGui::GetWindowPos().y + 8;
    const int wanted = std::max(static_cast<int>(bar.height), static_cast<int>(std::ceil(drawn)));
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
    surface.end_frame(1.0f, 0.929f, 0.835f, keep);
    if (wanted != height) {
      height = wanted;
      glfwSetWindowSize(surface.window, static_cast<int>(bar.width), height);
    }
  }
};

class GlfwWindow : public WindowCommands {
 public:
  GlfwWindow(Surface& main, std::unique_ptr<BarWindow>& bar) : main_(main), bar_(bar) {}
  void set_visible(bool visible) override {
    if (visible) {
      glfwShowWindow(main_.window);
    } else {
      glfwHideWindow(main_.window);
    }
  }
  void focus() override { glfwFocusWindow(main_.window); }
  void move_to(platform::Point at) override {
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(main_.window, &left, &top, &right, &bottom);
    glfwSetWindowPos(main_.window, static_cast<int>(at.x) + left, static_cast<int>(at.y) + top);
  }
  void repaint_now() override { again_ = true; }
  bool take_close_request() override { return std::exchange(main_.close_requested, false); }
  void cancel_close() override { glfwSetWindowShouldClose(main_.window, GLFW_FALSE); }
  std::optional<platform::Area> work_area() override {
    GLFWmonitor* m = glfwGetPrimaryMonitor();
    if (m == nullptr) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetMonitorWorkarea(m, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    return platform::Area{float(x), float(y), float(w), float(h)};
  }
  std::optional<platform::Area> outer() override {
    if (!main_.visible()) return std::nullopt;
    return main_.outer();
  }
  void set_outer_height(float height) override {
    int left = 0, top = 0, right = 0, bottom = 0, w = 0, h = 0;
    glfwGetWindowFrameSize(main_.window, &left, &top, &right, &bottom);
    glfwGetWindowSize(main_.window, &w, &h);
    glfwSetWindowSize(main_.window, w, static_cast<int>(height) - top - bottom);
  }
  std::optional<platform::Area> bar_area() override {
    if (!bar_ || !bar_->surface.visible()) return std::nullopt;
    return bar_->surface.outer();
  }
  bool take_again() { return std::exchange(again_, false); }

 private:
  Surface& main_;
  std::unique_ptr<BarWindow>& bar_;
  bool again_ = false;
};

}  // namespace

struct Windows::Parts {
  WindowOptions options;
  Surface main;
  std::unique_ptr<BarWindow> bar;
  GlfwWindow commands{main, bar};
  unsigned icon_texture = 0;
  // The QR pictures of the share and join panels, made again when the panel has a new one.
  PictureTexture share_texture;
  PictureTexture claim_texture;
  bool keep = false;
  std::optional<Pixels> main_pixels;
  std::optional<Pixels> bar_pixels;

  ~Parts() {
    if (bar) bar->surface.close();
    main.close();
  }
};

Windows::Windows(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Windows::~Windows() = default;

Result<std::unique_ptr<Windows>> Windows::open(const WindowOptions& options, const std::string* glfw_error) {
  auto parts = std::make_unique<Parts>();
  parts->options = options;
  glfwDefaultWindowHints();
  // Made hidden either way, so that the icon is in place before the window first maps.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  if (options.from_service) {
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
  }
  if (!parts->main.open(440, 580, "Korvan", options.dark, options.font_scale)) {
    return failf("the host window could not start: {}", glfw_error != nullptr ? *glfw_error : std::string());
  }
  glfwSetWindowSizeLimits(parts->main.window, 380, 480, GLFW_DONT_CARE, GLFW_DONT_CARE);
  {
    std::vector<uint8_t> pixels = icon::rgba(64, icon::kColour);
    GLFWimage image{64, 64, pixels.data()};
    glfwSetWindowIcon(parts->main.window, 1, &image);
  }
  glfwSwapInterval(0);
  parts->icon_texture = make_texture(icon::rgba(80, icon::kColour), 80);
  return std::unique_ptr<Windows>(new Windows(std::move(parts)));
}

WindowCommands& Windows::commands() { return parts_->commands; }
GLFWwindow* Windows::main_window() const { return parts_->main.window; }
GLFWwindow* Windows::bar_window() const { return parts_->bar ? parts_->bar->surface.window : nullptr; }
bool Windows::main_shown() const { return parts_->main.visible(); }
bool Windows::take_again() { return parts_->commands.take_again(); }
void Windows::keep_pixels(bool keep) { parts_->keep = keep; }
const std::optional<Pixels>& Windows::main_pixels() const { return parts_->main_pixels; }
const std::optional<Pixels>& Windows::bar_pixels() const { return parts_->bar_pixels; }

void Windows::frame(HostApp& app, Tray* tray, const std::function<void(ImGuiIO&)>& input) {
  Parts& p = *parts_;
  app.logic(p.commands, tray);
  // A hidden window draws nothing: no ImGui frame, no GL work.
  if (p.main.visible()) {
    if (ShareView* share = app.share_view()) p.share_texture.sync(share->picture, share->picture_version);
    p.claim_texture.sync(app.join_view().picture, app.join_view().picture_version);
    p.main.begin_frame(input);
    view::main_window(app, texture_id(p.icon_texture), p.share_texture.id(), p.claim_texture.id());
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    p.main.end_frame(bg.x, bg.y, bg.z, p.keep ? &p.main_pixels : nullptr);
  }

  if (app.bar()) {
    if (!p.bar) {
      p.bar = std::make_unique<BarWindow>();
      if (!p.bar->open(*app.bar(), p.options.font_scale)) p.bar.reset();
    }
    if (p.bar) p.bar->frame(app, p.keep ? &p.bar_pixels : nullptr);
  } else if (p.bar) {
    p.bar->surface.close();
    p.bar.reset();
    p.bar_pixels.reset();
  }
}

}  // namespace korvan::host_ui::app
