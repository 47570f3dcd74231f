// The host window's libraries loaded by soname: the tables filled from the system's libraries, the
// forwarding functions calling through them, and the errors for a library that is not there, is
// not a library, or lacks a function.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "host_window/libraries.h"
#include "host_window/tray.h"
#include "support/fs/temp_dir.h"
#include "support/process/proc.h"

namespace korvan::host_ui {
namespace {

Status status_of(const auto& result) {
  if (!result) return fail(result.error());
  return {};
}

TEST(HostWindowLibraries, EachTableIsFilledFromTheSystemLibrary) {
  auto glfw = libraries::load_glfw();
  ASSERT_TRUE(glfw) << glfw.error().full();
  auto gl = libraries::load_gl();
  ASSERT_TRUE(gl) << gl.error().full();
  auto stb = libraries::load_stb();
  ASSERT_TRUE(stb) << stb.error().full();
#define KORVAN_CHECK(ret, name, params, args) EXPECT_NE(table->name, nullptr) << #name;
  {
    auto& table = glfw;
    KORVAN_GLFW_FUNCTIONS(KORVAN_CHECK)
  }
  {
    auto& table = gl;
    KORVAN_GL_FUNCTIONS(KORVAN_CHECK)
  }
  {
    auto& table = stb;
    KORVAN_STB_FUNCTIONS(KORVAN_CHECK)
  }
#undef KORVAN_CHECK
  // Not initialised: GLFW's clock reads zero.
  EXPECT_EQ(glfw->glfwGetTime(), 0.0);
  Status icon = tray::load_library(tray::kIndicatorLibrary);
  EXPECT_TRUE(icon) << icon.error().full();
}

// After load_window_libraries the program's own names (those ImGui's backends call) reach the
// libraries: stb reads a real font through them.
TEST(HostWindowLibraries, TheForwardingFunctionsCallTheLoadedLibraries) {
  Status loaded = libraries::load_window_libraries();
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_TRUE(libraries::load_window_libraries());  // the same result again
  std::ifstream in(std::string(build::kFontDir) + "/DejaVuSans.ttf", std::ios::binary);
  ASSERT_TRUE(in) << "no font in " << build::kFontDir;
  const std::vector<unsigned char> font((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(stbtt_GetFontOffsetForIndex(font.data(), 0), 0);
  stbtt_fontinfo info{};
  ASSERT_EQ(stbtt_InitFont(&info, font.data(), 0), 1);
  EXPECT_NE(stbtt_FindGlyphIndex(&info, 'K'), 0);
  EXPECT_EQ(stbtt_FindGlyphIndex(&info, 0x10FFFF), 0);
  EXPECT_EQ(glfwGetTime(), 0.0);
}

// A forwarding function called before the libraries are loaded is a fault of the window's own
// code: the process ends with a message rather than jumping through a null pointer.
TEST(HostWindowLibrariesDeathTest, ACallBeforeLoadingAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(glfwGetTime(), "a host window library was called before it was loaded");
}

TEST(HostWindowLibraries, AMissingOrWrongLibraryIsNamedInTheError) {
  testing::TempDir dir;
  const std::string garbage = (dir.path() / "libgarbage.so.1").string();
  {
    std::ofstream out(garbage, std::ios::binary);
    out << std::string(4096, '\x7f') << "not an ELF file";
  }
  const std::string uuid = testing::loaded_library("libuuid.so.1");
  ASSERT_FALSE(uuid.empty());
  const std::string gtk = "libgtk-3.so.0";
  struct Case {
    std::string soname;
    std::function<Status(const char*)> load;
    std::string expected;  // the whole message, or its beginning when it ends in "..."
  };
  auto glfw = [](const char* s) { return status_of(libraries::load_glfw(s)); };
  auto gl = [](const char* s) { return status_of(libraries::load_gl(s)); };
  auto stb = [](const char* s) { return status_of(libraries::load_stb(s)); };
  auto icon = [](const char* s) { return tray::load_library(s); };
  const std::vector<Case> cases = {
      {"libkorvan-absent.so.3", glfw,
       "libkorvan-absent.so.3 could not be loaded: libkorvan-absent.so.3: cannot open shared object file: No such "
       "file or directory"},
      {"libkorvan-absent.so.1", icon, "libkorvan-absent.so.1 could not be loaded: ..."},
      {garbage, stb, fmt::format("{} could not be loaded: {}: invalid ELF header", garbage, garbage)},
      // A real library without the functions: the first one missing is named.
      {uuid, glfw, fmt::format("{} lacks glfwCreateStandardCursor", uuid)},
      {uuid, gl, fmt::format("{} lacks glBindTexture", uuid)},
      {"libuuid.so.1", stb, "libuuid.so.1 lacks stbrp_pack_rects"},
      {libraries::kGlfw, gl, "libglfw.so.3 lacks glBindTexture"},
      // GTK and what it brings has every GLib, GDK-Pixbuf and GTK function the icon uses, found
      // through its handle, but not the indicator's own.
      {gtk, icon, "libgtk-3.so.0 lacks app_indicator_new_with_path"},
  };
  for (const Case& c : cases) {
    Status s = c.load(c.soname.c_str());
    ASSERT_FALSE(s) << c.soname;
    const std::string message = s.error().full();
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.expected.substr(0, c.expected.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.expected) << c.soname;
    }
  }
}

}  // namespace
}  // namespace korvan::host_ui
