#include "support/x11/x_client.h"

#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xtest.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <memory>

#include <fmt/format.h>

namespace korvan::testing {
namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

Result<std::pair<xcb_connection_t*, xcb_screen_t*>> connect_to(const std::string& display) {
  int number = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &number);
  if (int code = xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return failf("test client could not connect to {} (xcb error {})", display, code);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < number && it.rem > 0; ++i) xcb_screen_next(&it);
  return std::pair{c, it.data};
}

// Waits until the server has handled everything sent so far.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

}  // namespace

Result<XClient> XClient::connect(const std::string& display) {
  KORVAN_TRY(auto pair, connect_to(display));
  XClient client(pair.first, pair.second);
  // RandR answers a client only after it has said which version it speaks.
  std::free(xcb_randr_query_version_reply(pair.first, xcb_randr_query_version(pair.first, 1, 6), nullptr));
  return client;
}

XClient::XClient(XClient&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), screen_(std::exchange(other.screen_, nullptr)) {}

XClient::~XClient() {
  if (conn_) xcb_disconnect(conn_);
}

Status XClient::checked(xcb_void_cookie_t cookie, const char* what) {
  Reply<xcb_generic_error_t> error(xcb_request_check(conn_, cookie));
  if (error) return failf("test client: {} failed with X error {}", what, int{error->error_code});
  if (xcb_connection_has_error(conn_)) return failf("test client: {} failed: the connection broke", what);
  return {};
}

Status XClient::fill(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb) {
  const xcb_gcontext_t gc = xcb_generate_id(conn_);
  const uint32_t values[] = {rgb};
  KORVAN_TRY_STATUS(checked(xcb_create_gc_checked(conn_, gc, root(), XCB_GC_FOREGROUND, values), "CreateGC"));
  const xcb_rectangle_t rect{x, y, width, height};
  Status filled = checked(xcb_poly_fill_rectangle_checked(conn_, root(), gc, 1, &rect), "PolyFillRectangle");
  xcb_free_gc(conn_, gc);
  sync(conn_);
  return filled;
}

Result<uint32_t> XClient::pixel(int16_t x, int16_t y) {
  Reply<xcb_get_image_reply_t> image(
      xcb_get_image_reply(conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), x, y, 1, 1, ~0u), nullptr));
  if (!image || xcb_get_image_data_length(image.get()) < 4) return failf("test client: GetImage at {},{} failed", x, y);
  const uint8_t* p = xcb_get_image_data(image.get());
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

Result<std::vector<uint32_t>> XClient::image(int16_t x, int16_t y, uint16_t width, uint16_t height) {
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), x, y, width, height, ~0u), nullptr));
  const size_t count = size_t{width} * height;
  if (!image || static_cast<size_t>(xcb_get_image_data_length(image.get())) < count * 4) {
    return failf("test client: GetImage of {}x{} at {},{} failed", width, height, x, y);
  }
  const uint8_t* p = xcb_get_image_data(image.get());
  std::vector<uint32_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = uint32_t{p[4 * i + 2]} << 16 | uint32_t{p[4 * i + 1]} << 8 | p[4 * i];
  return out;
}

std::optional<xcb_window_t> XClient::find_window(const std::string& title) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root()), nullptr));
  if (!tree) return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!name) continue;
    const char* text = static_cast<const char*>(xcb_get_property_value(name.get()));
    if (std::string(text, static_cast<size_t>(xcb_get_property_value_length(name.get()))) == title) return children[i];
  }
  return std::nullopt;
}

Result<XClient::Placement> XClient::placement(xcb_window_t window) {
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr));
  Reply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, root(), 0, 0), nullptr));
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
  if (!geometry || !at || !attributes) return failf("test client: window {} is gone", window);
  return Placement{at->dst_x, at->dst_y, geometry->width, geometry->height,
                   attributes->map_state == XCB_MAP_STATE_VIEWABLE};
}

Result<std::vector<uint32_t>> XClient::property32(xcb_window_t window, const std::string& name) {
  KORVAN_TRY(xcb_atom_t a, atom(name));
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window, a, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr));
  if (!reply) return failf("test client: GetProperty {} failed", name);
  if (reply->format != 32) return std::vector<uint32_t>();
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<uint32_t>(v, v + xcb_get_property_value_length(reply.get()) / 4);
}

Status XClient::click(int16_t x, int16_t y) {
  KORVAN_TRY_STATUS(checked(xcb_test_fake_input_checked(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), x, y, 0),
                            "moving the pointer"));
  sync(conn_);
  KORVAN_TRY_STATUS(checked(xcb_test_fake_input_checked(conn_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0),
                            "pressing the button"));
  return checked(xcb_test_fake_input_checked(conn_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0),
                 "releasing the button");
}

Result<xcb_atom_t> XClient::atom(const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
  if (!reply) return failf("test client: InternAtom {} failed", name);
  return reply->atom;
}

Status XClient::set_monitor(const std::string& name, int16_t x, int16_t y, uint16_t width, uint16_t height,
                            bool primary, bool claim_outputs) {
  KORVAN_TRY(xcb_atom_t name_atom, atom(name));
  std::vector<xcb_randr_output_t> outputs;
  if (claim_outputs) {
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        conn_, xcb_randr_get_screen_resources_current(conn_, root()), nullptr));
    if (!resources) return fail("test client: RRGetScreenResourcesCurrent failed");
    const xcb_randr_output_t* first = xcb_randr_get_screen_resources_current_outputs(resources.get());
    outputs.assign(first, first + xcb_randr_get_screen_resources_current_outputs_length(resources.get()));
  }
  xcb_randr_monitor_info_t info{};
  info.name = name_atom;
  info.primary = primary ? 1 : 0;
  info.automatic = 0;
  info.nOutput = static_cast<uint16_t>(outputs.size());
  info.x = x;
  info.y = y;
  info.width = width;
  info.height = height;
  info.width_in_millimeters = static_cast<uint32_t>(width / 4);
  info.height_in_millimeters = static_cast<uint32_t>(height / 4);
  // Sent by hand: xcb_randr_set_monitor of libxcb 1.15 sends a garbled request length at times.
  struct {
    uint8_t major_opcode = 0, minor_opcode = 0;  // filled by xcb_send_request
    uint16_t length = 0;
    xcb_window_t window = 0;
  } header;
  header.window = root();
  iovec parts[5];
  parts[2] = {&header, sizeof header};
  parts[3] = {&info, sizeof info};
  parts[4] = {outputs.data(), outputs.size() * sizeof(xcb_randr_output_t)};
  const xcb_protocol_request_t request{.count = 3, .ext = &xcb_randr_id, .opcode = XCB_RANDR_SET_MONITOR, .isvoid = 1};
  const xcb_void_cookie_t cookie{xcb_send_request(conn_, XCB_REQUEST_CHECKED, parts + 2, &request)};
  return checked(cookie, "RRSetMonitor");
}

Status XClient::resize_screen(uint16_t width, uint16_t height) {
  Reply<xcb_randr_get_screen_resources_reply_t> resources(
      xcb_randr_get_screen_resources_reply(conn_, xcb_randr_get_screen_resources(conn_, root()), nullptr));
  if (!resources || resources->num_crtcs < 1 || resources->num_outputs < 1) {
    return fail("test client: RRGetScreenResources gave no CRTC and output");
  }
  const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(resources.get())[0];
  xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(resources.get())[0];
  std::optional<xcb_randr_mode_t> mode;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_modes(resources.get());
  for (int i = 0; i < resources->num_modes; ++i) {
    if (modes[i].width == width && modes[i].height == height) mode = modes[i].id;
  }
  if (!mode) {
    const std::string name = fmt::format("{}x{}", width, height);
    xcb_randr_mode_info_t info{};
    info.width = width;
    info.height = height;
    info.htotal = width;
    info.vtotal = height;
    info.dot_clock = 60u * width * height;
    info.name_len = static_cast<uint16_t>(name.size());
    Reply<xcb_randr_create_mode_reply_t> made(xcb_randr_create_mode_reply(
        conn_, xcb_randr_create_mode(conn_, root(), info, static_cast<uint32_t>(name.size()), name.c_str()), nullptr));
    if (!made) return fail("test client: RRCreateMode failed");
    mode = made->mode;
    KORVAN_TRY_STATUS(checked(xcb_randr_add_output_mode_checked(conn_, output, *mode), "RRAddOutputMode"));
  }
  Reply<xcb_get_geometry_reply_t> now(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root()), nullptr));
  if (!now) return fail("test client: GetGeometry failed");
  // The screen holds the CRTC's picture at every step: grown first, cut down last.
  auto set_size = [&](uint16_t w, uint16_t h) {
    return checked(xcb_randr_set_screen_size_checked(conn_, root(), w, h, w / 4u, h / 4u), "RRSetScreenSize");
  };
  const uint16_t wide = std::max(width, now->width);
  const uint16_t tall = std::max(height, now->height);
  if (wide != now->width || tall != now->height) KORVAN_TRY_STATUS(set_size(wide, tall));
  Reply<xcb_randr_set_crtc_config_reply_t> set(xcb_randr_set_crtc_config_reply(
      conn_,
      xcb_randr_set_crtc_config(conn_, crtc, XCB_CURRENT_TIME, XCB_CURRENT_TIME, 0, 0, *mode,
                                XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
      nullptr));
  if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) return fail("test client: RRSetCrtcConfig failed");
  if (wide != width || tall != height) KORVAN_TRY_STATUS(set_size(width, height));
  sync(conn_);
  return {};
}

Status XClient::delete_defined_monitors() {
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root(), 0), nullptr));
  if (!reply) return fail("test client: RRGetMonitors failed");
  std::vector<xcb_atom_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    if (!it.data->automatic) names.push_back(it.data->name);
  }
  for (xcb_atom_t name : names) {
    KORVAN_TRY_STATUS(checked(xcb_randr_delete_monitor_checked(conn_, root(), name), "RRDeleteMonitor"));
  }
  return {};
}

Result<std::pair<int16_t, int16_t>> XClient::pointer() {
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root()), nullptr));
  if (!reply) return fail("test client: QueryPointer failed");
  return std::pair{reply->root_x, reply->root_y};
}

Result<std::vector<uint8_t>> XClient::keys_down() {
  Reply<xcb_query_keymap_reply_t> reply(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr));
  if (!reply) return fail("test client: QueryKeymap failed");
  std::vector<uint8_t> down;
  for (int byte = 0; byte < 32; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if (reply->keys[byte] & (1u << bit)) down.push_back(static_cast<uint8_t>(byte * 8 + bit));
    }
  }
  return down;
}

Result<uint16_t> XClient::buttons_down() {
  Reply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root()), nullptr));
  if (!reply) return fail("test client: QueryPointer failed");
  return static_cast<uint16_t>(reply->mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 |
                                              XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5));
}

Result<EventWindow> EventWindow::open(const std::string& display, int16_t x, int16_t y, uint16_t width,
                                      uint16_t height) {
  KORVAN_TRY(auto pair, connect_to(display));
  auto [c, screen] = pair;
  if (width == 0) width = screen->width_in_pixels;
  if (height == 0) height = screen->height_in_pixels;
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {
      screen->black_pixel, 1,
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
          XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, window);
  sync(c);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return failf("test client: could not make a window on {}", display);
  }
  return EventWindow(c, window);
}

EventWindow::EventWindow(EventWindow&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), window_(std::exchange(other.window_, 0)) {}

EventWindow::~EventWindow() {
  if (conn_) xcb_disconnect(conn_);
}

Status EventWindow::focus() {
  Reply<xcb_generic_error_t> error(xcb_request_check(
      conn_, xcb_set_input_focus_checked(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME)));
  if (error) return failf("test client: SetInputFocus failed with X error {}", int{error->error_code});
  return {};
}

std::vector<RecordedEvent> EventWindow::take() {
  sync(conn_);
  std::vector<RecordedEvent> events;
  while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_)}) {
    const uint8_t type = event->response_type & 0x7f;
    switch (type) {
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE:
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE:
      case XCB_MOTION_NOTIFY: {
        // The five share one layout (xcb_key_press_event_t).
        const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        events.push_back(RecordedEvent{type, e->detail, e->state, e->root_x, e->root_y});
        break;
      }
      default:
        break;
    }
  }
  return events;
}

}  // namespace korvan::testing
