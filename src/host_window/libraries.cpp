#include "host_window/libraries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace korvan::host_ui::libraries {

Result<void*> open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return failf("{} could not be loaded: {}", soname, why != nullptr ? why : "unknown reason");
  }
  return handle;
}

void* Lookup::find(const char* name) {
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr && missing_ == nullptr) missing_ = name;
  return symbol;
}

Status Lookup::status() const {
  if (missing_ != nullptr) return failf("{} lacks {}", soname_, missing_);
  return {};
}

namespace {

// Opens `soname` and fills a Table through `fill(lookup, table)`.
template <class Table, class Fill>
Result<Table> load(const char* soname, Fill fill) {
  auto handle = open(soname);
  if (!handle) return fail(std::move(handle.error()));
  Lookup lookup(*handle, soname);
  Table table;
  fill(lookup, table);
  if (Status found = lookup.status(); !found) return fail(std::move(found.error()));
  return table;
}

#define KORVAN_LOOK_UP(ret, name, params, args) lookup(table.name, #name);

struct Window {
  Glfw glfw;
  Gl gl;
  Stb stb;
};

// Set once, by load_window_libraries, before any forwarding function can be called; read by
// them on the window's thread and by glfwPostEmptyEvent's callers on others.
std::atomic<const Window*> g_window{nullptr};

const Window& window() {
  const Window* w = g_window.load(std::memory_order_acquire);
  if (w == nullptr) {
    std::fputs("korvan-agent: a host window library was called before it was loaded\n", stderr);
    std::abort();
  }
  return *w;
}

}  // namespace

Result<Glfw> load_glfw(const char* soname) {
  return load<Glfw>(soname, [](Lookup& lookup, Glfw& table) { KORVAN_GLFW_FUNCTIONS(KORVAN_LOOK_UP) });
}

Result<Gl> load_gl(const char* soname) {
  return load<Gl>(soname, [](Lookup& lookup, Gl& table) { KORVAN_GL_FUNCTIONS(KORVAN_LOOK_UP) });
}

Result<Stb> load_stb(const char* soname) {
  return load<Stb>(soname, [](Lookup& lookup, Stb& table) { KORVAN_STB_FUNCTIONS(KORVAN_LOOK_UP) });
}

#undef KORVAN_LOOK_UP

namespace {

Status load_all() {
  KORVAN_TRY(Glfw glfw, load_glfw());
  // libGL is also the library GLFW's X11 code opens for its GLX contexts: the two share one copy.
  KORVAN_TRY(Gl gl, load_gl());
  KORVAN_TRY(Stb stb, load_stb());
  static const Window tables{glfw, gl, stb};
  g_window.store(&tables, std::memory_order_release);
  return {};
}

}  // namespace

Status load_window_libraries() {
  static std::once_flag once;
  static std::optional<Status> loaded;
  std::call_once(once, [] { loaded.emplace(load_all()); });
  return *loaded;
}

}  // namespace korvan::host_ui::libraries

// The forwarding definitions: the names ImGui's backends and this folder call.
#define KORVAN_FORWARD_GLFW(ret, name, params, args) \
  extern "C" ret name params { return korvan::host_ui::libraries::window().glfw.name args; }
#define KORVAN_FORWARD_GL(ret, name, params, args) \
  extern "C" ret name params { return korvan::host_ui::libraries::window().gl.name args; }
#define KORVAN_FORWARD_STB(ret, name, params, args) \
  extern "C" ret name params { return korvan::host_ui::libraries::window().stb.name args; }
KORVAN_GLFW_FUNCTIONS(KORVAN_FORWARD_GLFW)
KORVAN_GL_FUNCTIONS(KORVAN_FORWARD_GL)
KORVAN_STB_FUNCTIONS(KORVAN_FORWARD_STB)
