// The system libraries the host window draws with, loaded when the window starts rather than when
// the program starts.
//
// GLFW, OpenGL and stb (ImGui's font rasteriser) are needed by `korvan-agent --host-ui` alone, but
// linked they were loaded, with everything they bring, at every start of the service agent as
// well. Each is opened here by soname and its functions looked up once into a table. The same
// names are defined in this folder as forwarding functions that call through the tables: ImGui's
// backends (linked from the static libimgui.a) and this folder's code call glfwInit, glClear,
// stbtt_InitFont and the rest as if the libraries were linked. The forwarding definitions are
// hidden inside the program, so a library loaded later never binds to them in place of its own.
//
//   if (Status s = libraries::load_window_libraries(); !s) return s;  // before any glfw/gl call
//
// The status icon's GTK libraries are loaded the same way by tray.cpp, from libraries::open.
#pragma once

#include <GLFW/glfw3.h>
#include <stb_rect_pack.h>
#include <stb_truetype.h>

#include "base/error.h"

namespace korvan::host_ui::libraries {

inline constexpr const char* kGlfw = "libglfw.so.3";
inline constexpr const char* kGl = "libGL.so.1";
inline constexpr const char* kStb = "libstb.so.0";

// X(return type, name, (parameters), (arguments)): the functions of each library that this folder
// or ImGui's GLFW and OpenGL 2 backends call.
#define KORVAN_GLFW_FUNCTIONS(X)                                                                                  \
  X(GLFWcursor*, glfwCreateStandardCursor, (int shape), (shape))                                                  \
  X(GLFWwindow*, glfwCreateWindow, (int width, int height, const char* title, GLFWmonitor* monitor,               \
                                    GLFWwindow* share),                                                           \
    (width, height, title, monitor, share))                                                                       \
  X(void, glfwDefaultWindowHints, (), ())                                                                         \
  X(void, glfwDestroyCursor, (GLFWcursor * cursor), (cursor))                                                     \
  X(void, glfwDestroyWindow, (GLFWwindow * window), (window))                                                     \
  X(void, glfwFocusWindow, (GLFWwindow * window), (window))                                                       \
  X(const char*, glfwGetClipboardString, (GLFWwindow * window), (window))                                         \
  X(void, glfwGetCursorPos, (GLFWwindow * window, double* xpos, double* ypos), (window, xpos, ypos))              \
  X(void, glfwGetFramebufferSize, (GLFWwindow * window, int* width, int* height), (window, width, height))        \
  X(int, glfwGetInputMode, (GLFWwindow * window, int mode), (window, mode))                                       \
  X(const float*, glfwGetJoystickAxes, (int jid, int* count), (jid, count))                                       \
  X(const unsigned char*, glfwGetJoystickButtons, (int jid, int* count), (jid, count))                            \
  X(void, glfwGetMonitorPos, (GLFWmonitor * monitor, int* xpos, int* ypos), (monitor, xpos, ypos))                \
  X(void, glfwGetMonitorWorkarea, (GLFWmonitor * monitor, int* xpos, int* ypos, int* width, int* height),         \
    (monitor, xpos, ypos, width, height))                                                                         \
  X(int, glfwGetMouseButton, (GLFWwindow * window, int button), (window, button))                                 \
  X(GLFWmonitor*, glfwGetPrimaryMonitor, (), ())                                                                  \
  X(double, glfwGetTime, (), ())                                                                                  \
  X(const GLFWvidmode*, glfwGetVideoMode, (GLFWmonitor * monitor), (monitor))                                     \
  X(int, glfwGetWindowAttrib, (GLFWwindow * window, int attrib), (window, attrib))                                \
  X(void, glfwGetWindowFrameSize, (GLFWwindow * window, int* left, int* top, int* right, int* bottom),           \
    (window, left, top, right, bottom))                                                                           \
  X(void, glfwGetWindowContentScale, (GLFWwindow * window, float* xscale, float* yscale),                         \
    (window, xscale, yscale))                                                                                     \
  X(void, glfwGetWindowPos, (GLFWwindow * window, int* xpos, int* ypos), (window, xpos, ypos))                    \
  X(void, glfwGetWindowSize, (GLFWwindow * window, int* width, int* height), (window, width, height))             \
  X(void*, glfwGetWindowUserPointer, (GLFWwindow * window), (window))                                             \
  X(void, glfwHideWindow, (GLFWwindow * window), (window))                                                        \
  X(int, glfwInit, (), ())                                                                                        \
  X(void, glfwMakeContextCurrent, (GLFWwindow * window), (window))                                                \
  X(void, glfwPollEvents, (), ())                                                                                 \
  X(void, glfwPostEmptyEvent, (), ())                                                                             \
  X(GLFWcharfun, glfwSetCharCallback, (GLFWwindow * window, GLFWcharfun callback), (window, callback))            \
  X(void, glfwSetClipboardString, (GLFWwindow * window, const char* string), (window, string))                    \
  X(void, glfwSetCursor, (GLFWwindow * window, GLFWcursor * cursor), (window, cursor))                            \
  X(GLFWcursorenterfun, glfwSetCursorEnterCallback, (GLFWwindow * window, GLFWcursorenterfun callback),           \
    (window, callback))                                                                                           \
  X(void, glfwSetCursorPos, (GLFWwindow * window, double xpos, double ypos), (window, xpos, ypos))                 \
  X(GLFWerrorfun, glfwSetErrorCallback, (GLFWerrorfun callback), (callback))                                      \
  X(void, glfwSetInputMode, (GLFWwindow * window, int mode, int value), (window, mode, value))                    \
  X(GLFWkeyfun, glfwSetKeyCallback, (GLFWwindow * window, GLFWkeyfun callback), (window, callback))               \
  X(GLFWmonitorfun, glfwSetMonitorCallback, (GLFWmonitorfun callback), (callback))                                \
  X(GLFWmousebuttonfun, glfwSetMouseButtonCallback, (GLFWwindow * window, GLFWmousebuttonfun callback),           \
    (window, callback))                                                                                           \
  X(GLFWscrollfun, glfwSetScrollCallback, (GLFWwindow * window, GLFWscrollfun callback), (window, callback))      \
  X(GLFWwindowclosefun, glfwSetWindowCloseCallback, (GLFWwindow * window, GLFWwindowclosefun callback),           \
    (window, callback))                                                                                           \
  X(GLFWwindowfocusfun, glfwSetWindowFocusCallback, (GLFWwindow * window, GLFWwindowfocusfun callback),           \
    (window, callback))                                                                                           \
  X(void, glfwSetWindowIcon, (GLFWwindow * window, int count, const GLFWimage* images), (window, count, images))  \
  X(void, glfwSetWindowPos, (GLFWwindow * window, int xpos, int ypos), (window, xpos, ypos))                      \
  X(void, glfwSetWindowShouldClose, (GLFWwindow * window, int value), (window, value))                            \
  X(void, glfwSetWindowSize, (GLFWwindow * window, int width, int height), (window, width, height))               \
  X(void, glfwSetWindowSizeLimits,                                                                                \
    (GLFWwindow * window, int minwidth, int minheight, int maxwidth, int maxheight),                              \
    (window, minwidth, minheight, maxwidth, maxheight))                                                           \
  X(void, glfwSetWindowTitle, (GLFWwindow * window, const char* title), (window, title))                          \
  X(void, glfwSetWindowUserPointer, (GLFWwindow * window, void* pointer), (window, pointer))                      \
  X(void, glfwShowWindow, (GLFWwindow * window), (window))                                                        \
  X(void, glfwSwapBuffers, (GLFWwindow * window), (window))                                                       \
  X(void, glfwSwapInterval, (int interval), (interval))                                                           \
  X(void, glfwTerminate, (), ())                                                                                  \
  X(void, glfwWaitEventsTimeout, (double timeout), (timeout))                                                     \
  X(void, glfwWindowHint, (int hint, int value), (hint, value))

#define KORVAN_GL_FUNCTIONS(X)                                                                                    \
  X(void, glBindTexture, (GLenum target, GLuint texture), (target, texture))                                      \
  X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))                                      \
  X(void, glClear, (GLbitfield mask), (mask))                                                                     \
  X(void, glClearColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha), (red, green, blue, alpha)) \
  X(void, glColorPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr), (size, type, stride, ptr)) \
  X(void, glDeleteTextures, (GLsizei n, const GLuint* textures), (n, textures))                                   \
  X(void, glDisable, (GLenum cap), (cap))                                                                         \
  X(void, glDisableClientState, (GLenum cap), (cap))                                                              \
  X(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const GLvoid* indices),                      \
    (mode, count, type, indices))                                                                                 \
  X(void, glEnable, (GLenum cap), (cap))                                                                          \
  X(void, glEnableClientState, (GLenum cap), (cap))                                                               \
  X(void, glGenTextures, (GLsizei n, GLuint * textures), (n, textures))                                           \
  X(void, glGetIntegerv, (GLenum pname, GLint * params), (pname, params))                                         \
  X(void, glGetTexEnviv, (GLenum target, GLenum pname, GLint * params), (target, pname, params))                  \
  X(void, glLoadIdentity, (), ())                                                                                 \
  X(void, glMatrixMode, (GLenum mode), (mode))                                                                    \
  X(void, glOrtho, (GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble near_val,             \
                    GLdouble far_val),                                                                            \
    (left, right, bottom, top, near_val, far_val))                                                                \
  X(void, glPixelStorei, (GLenum pname, GLint param), (pname, param))                                             \
  X(void, glPolygonMode, (GLenum face, GLenum mode), (face, mode))                                                \
  X(void, glPopAttrib, (), ())                                                                                    \
  X(void, glPopMatrix, (), ())                                                                                    \
  X(void, glPushAttrib, (GLbitfield mask), (mask))                                                                \
  X(void, glPushMatrix, (), ())                                                                                   \
  X(void, glReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,             \
                         GLvoid * pixels),                                                                        \
    (x, y, width, height, format, type, pixels))                                                                  \
  X(void, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))                    \
  X(void, glShadeModel, (GLenum mode), (mode))                                                                    \
  X(void, glTexCoordPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr),                       \
    (size, type, stride, ptr))                                                                                    \
  X(void, glTexEnvi, (GLenum target, GLenum pname, GLint param), (target, pname, param))                          \
  X(void, glTexImage2D, (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,         \
                         GLint border, GLenum format, GLenum type, const GLvoid* pixels),                         \
    (target, level, internalFormat, width, height, border, format, type, pixels))                                 \
  X(void, glTexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))                    \
  X(void, glVertexPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* ptr), (size, type, stride, ptr)) \
  X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))

#define KORVAN_STB_FUNCTIONS(X)                                                                                   \
  X(int, stbrp_pack_rects, (stbrp_context * context, stbrp_rect * rects, int num_rects),                         \
    (context, rects, num_rects))                                                                                  \
  X(int, stbtt_FindGlyphIndex, (const stbtt_fontinfo* info, int unicode_codepoint), (info, unicode_codepoint))    \
  X(int, stbtt_GetFontOffsetForIndex, (const unsigned char* data, int index), (data, index))                      \
  X(void, stbtt_GetFontVMetrics, (const stbtt_fontinfo* info, int* ascent, int* descent, int* lineGap),          \
    (info, ascent, descent, lineGap))                                                                             \
  X(void, stbtt_GetGlyphBitmapBoxSubpixel,                                                                        \
    (const stbtt_fontinfo* font, int glyph, float scale_x, float scale_y, float shift_x, float shift_y, int* ix0, \
     int* iy0, int* ix1, int* iy1),                                                                               \
    (font, glyph, scale_x, scale_y, shift_x, shift_y, ix0, iy0, ix1, iy1))                                        \
  X(void, stbtt_GetPackedQuad,                                                                                    \
    (const stbtt_packedchar* chardata, int pw, int ph, int char_index, float* xpos, float* ypos,                  \
     stbtt_aligned_quad* q, int align_to_integer),                                                                \
    (chardata, pw, ph, char_index, xpos, ypos, q, align_to_integer))                                              \
  X(int, stbtt_InitFont, (stbtt_fontinfo * info, const unsigned char* data, int offset), (info, data, offset))    \
  X(int, stbtt_PackBegin, (stbtt_pack_context * spc, unsigned char* pixels, int width, int height,               \
                           int stride_in_bytes, int padding, void* alloc_context),                                \
    (spc, pixels, width, height, stride_in_bytes, padding, alloc_context))                                        \
  X(void, stbtt_PackEnd, (stbtt_pack_context * spc), (spc))                                                       \
  X(int, stbtt_PackFontRangesRenderIntoRects, (stbtt_pack_context * spc, const stbtt_fontinfo* info,             \
                                               stbtt_pack_range* ranges, int num_ranges, stbrp_rect* rects),      \
    (spc, info, ranges, num_ranges, rects))                                                                       \
  X(float, stbtt_ScaleForMappingEmToPixels, (const stbtt_fontinfo* info, float pixels), (info, pixels))           \
  X(float, stbtt_ScaleForPixelHeight, (const stbtt_fontinfo* info, float pixels), (info, pixels))

#define KORVAN_LIBRARY_SLOT(ret, name, params, args) ret(*name) params = nullptr;
struct Glfw {
  KORVAN_GLFW_FUNCTIONS(KORVAN_LIBRARY_SLOT)
};
struct Gl {
  KORVAN_GL_FUNCTIONS(KORVAN_LIBRARY_SLOT)
};
struct Stb {
  KORVAN_STB_FUNCTIONS(KORVAN_LIBRARY_SLOT)
};
#undef KORVAN_LIBRARY_SLOT

// Opens a library by soname (the dynamic loader's search: LD_LIBRARY_PATH, then the system's
// cache), RTLD_NOW and RTLD_LOCAL. Error: "{soname} could not be loaded: {the loader's reason}".
// A library once opened is never closed, even when it lacks a function: GLib's and GTK's types,
// registered by their constructors, do not survive an unload.
Result<void*> open(const char* soname);

// Looks up each function of a table in an open library: `lookup(table.name, "name")` for each,
// then status(): "{soname} lacks {name}" for the first one the library does not have. A dlsym on
// the handle searches the library and the libraries it needs.
class Lookup {
 public:
  Lookup(void* handle, const char* soname) : handle_(handle), soname_(soname) {}

  template <class Function>
  void operator()(Function*& slot, const char* name) {
    slot = reinterpret_cast<Function*>(find(name));
  }

  [[nodiscard]] Status status() const;

 private:
  void* find(const char* name);

  void* handle_;
  const char* soname_;
  const char* missing_ = nullptr;
};

// Each table from the library of that soname, newly looked up on every call. The errors of open
// and Lookup.
Result<Glfw> load_glfw(const char* soname = kGlfw);
Result<Gl> load_gl(const char* soname = kGl);
Result<Stb> load_stb(const char* soname = kStb);

// GLFW, OpenGL and stb from their system sonames, loaded by the first call (from any thread; later
// calls return the first call's result). After a success the forwarding definitions call into
// them; one called before that is a fault of this folder's code and aborts the process.
Status load_window_libraries();

}  // namespace korvan::host_ui::libraries
