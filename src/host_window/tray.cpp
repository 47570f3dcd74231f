#include "host_window/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "host_window/icon.h"
#include "host_window/libraries.h"

namespace korvan::host_ui::tray {

namespace {

// The functions of libayatana-appindicator3 and of the GTK 3, GDK-Pixbuf and GLib libraries it
// brings that the icon uses, looked up through the appindicator library's handle.
#define KORVAN_INDICATOR_FUNCTIONS(X)                                                                          \
  X(g_error_free) X(g_main_context_iteration) X(g_object_unref) X(g_signal_connect_data)                       \
  X(gdk_pixbuf_new_from_data) X(gdk_pixbuf_save) X(gtk_init_check) X(gtk_menu_item_new_with_label)             \
  X(gtk_menu_new) X(gtk_menu_shell_append) X(gtk_widget_show_all) X(app_indicator_new_with_path)               \
  X(app_indicator_set_icon_full) X(app_indicator_set_menu) X(app_indicator_set_status) X(app_indicator_set_title)

struct Gtk {
#define KORVAN_INDICATOR_SLOT(name) decltype(&::name) name = nullptr;
  KORVAN_INDICATOR_FUNCTIONS(KORVAN_INDICATOR_SLOT)
#undef KORVAN_INDICATOR_SLOT
};

Result<Gtk> load_gtk(const char* soname) {
  auto handle = libraries::open(soname);
  if (!handle) return fail(std::move(handle.error()));
  libraries::Lookup lookup(*handle, soname);
  Gtk gtk;
#define KORVAN_INDICATOR_LOOK_UP(name) lookup(gtk.name, #name);
  KORVAN_INDICATOR_FUNCTIONS(KORVAN_INDICATOR_LOOK_UP)
#undef KORVAN_INDICATOR_LOOK_UP
  if (Status found = lookup.status(); !found) return fail(std::move(found.error()));
  return gtk;
}

// Loaded by the first status icon; the same result for the life of the process.
Result<const Gtk*> gtk_library() {
  static std::once_flag once;
  static std::optional<Result<Gtk>> loaded;
  std::call_once(once, [] { loaded.emplace(load_gtk(kIndicatorLibrary)); });
  if (!*loaded) return fail(Error(loaded->error()));
  return &**loaded;
}

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    // Not flushed: nothing is left to send once a call's answer is in, and flushing on a bus
    // that never finished connecting would wait for it.
    if (bus != nullptr) sd_bus_close_unref(bus);
  }
};

// How long a question to the session bus may take. The window asks before it opens, and a bus
// that accepts connections but never answers must not hold it up (sd-bus alone would wait 25 s
// for the connection and as long again for the answer).
constexpr uint64_t kBusAnswerUsec = 3'000'000;

struct Answer {
  sd_bus_message* reply = nullptr;  // a reference; an error answer is kept as none
  bool done = false;
};

int on_answer(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* answer = static_cast<Answer*>(userdata);
  answer->done = true;
  if (!sd_bus_message_is_method_error(m, nullptr)) answer->reply = sd_bus_message_ref(m);
  return 0;
}

// Sends `call` on `bus` and waits at most kBusAnswerUsec in all for its answer. The answer, or
// null when there is none in time, the bus fails or the answer is an error. Unref the answer.
sd_bus_message* ask(sd_bus* bus, sd_bus_message* call) {
  Answer answer;
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_async(bus, &slot, call, on_answer, &answer, kBusAnswerUsec) < 0) return nullptr;
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::microseconds(kBusAnswerUsec);
  while (!answer.done) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Steady::now());
    if (left.count() <= 0 || sd_bus_wait(bus, static_cast<uint64_t>(left.count())) < 0) break;
  }
  sd_bus_slot_unref(slot);  // the callback is not called after this
  return answer.reply;
}

// Asks the session bus one question: the method call with the arguments `append` adds. The
// answer as ask() gives it; none when there is no session bus.
template <typename Append>
sd_bus_message* ask_session_bus(const char* destination, const char* path, const char* interface,
                                const char* member, Append append) {
  Bus b;
  if (sd_bus_open_user(&b.bus) < 0) return nullptr;
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(b.bus, &call, destination, path, interface, member) < 0) return nullptr;
  sd_bus_message* reply = append(call) < 0 ? nullptr : ask(b.bus, call);
  sd_bus_message_unref(call);
  return reply;
}

class AyatanaIndicator : public Indicator {
 public:
  AyatanaIndicator(const Gtk& gtk, std::filesystem::path dir) : gtk_(gtk), dir_(std::move(dir)) {}
  ~AyatanaIndicator() override {
    if (indicator_ != nullptr) gtk_.g_object_unref(indicator_);
  }

  bool start() {
    menu_ = gtk_.gtk_menu_new();
    GtkWidget* item = gtk_.gtk_menu_item_new_with_label("Open Korvan");
    // Plain casts where GTK's checked cast macros would call into GLib: the types are known.
    gtk_.g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                                 static_cast<AyatanaIndicator*>(self)->events_.emplace_back(app::kOpenItem);
                               }),
                               this, nullptr, GConnectFlags{});
    gtk_.gtk_menu_shell_append(reinterpret_cast<GtkMenuShell*>(menu_), item);
    gtk_.gtk_widget_show_all(menu_);
    if (!write_icon(icon::kGrey)) return false;
    indicator_ = gtk_.app_indicator_new_with_path("korvan", icon_name(icon::kGrey).c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    if (indicator_ == nullptr) return false;
    gtk_.app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    gtk_.app_indicator_set_menu(indicator_, reinterpret_cast<GtkMenu*>(menu_));
    gtk_.app_indicator_set_title(indicator_, "Korvan");
    return true;
  }

  std::vector<std::string> take_menu_events() override { return std::exchange(events_, {}); }

  void set(int style, const std::vector<uint8_t>& pixels, const std::string& tooltip) override {
    if (write_icon(style, &pixels)) gtk_.app_indicator_set_icon_full(indicator_, icon_name(style).c_str(), "Korvan");
    gtk_.app_indicator_set_title(indicator_, tooltip.c_str());
  }

  void pump() override {
    while (gtk_.g_main_context_iteration(nullptr, FALSE)) {
    }
  }

 private:
  static std::string icon_name(int style) { return fmt::format("korvan-tray-{}", style); }

  bool write_icon(int style, const std::vector<uint8_t>* given = nullptr) {
    std::vector<uint8_t> pixels = given ? *given : icon::rgba(32, style);
    GdkPixbuf* pix =
        gtk_.gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    if (pix == nullptr) return false;
    const std::string path = (dir_ / (icon_name(style) + ".png")).string();
    GError* error = nullptr;
    const bool saved = gtk_.gdk_pixbuf_save(pix, path.c_str(), "png", &error, nullptr) != FALSE;
    if (error != nullptr) gtk_.g_error_free(error);
    gtk_.g_object_unref(pix);
    return saved;
  }

  const Gtk& gtk_;
  std::filesystem::path dir_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::string> events_;
};

}  // namespace

bool has_watcher() {
  sd_bus_message* reply = ask_session_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", [](sd_bus_message* m) {
                                            return sd_bus_message_append(m, "s", "org.kde.StatusNotifierWatcher");
                                          });
  int has = 0;
  if (reply != nullptr && sd_bus_message_read(reply, "b", &has) < 0) has = 0;
  sd_bus_message_unref(reply);
  return has != 0;
}

bool desktop_prefers_dark() {
  sd_bus_message* reply = ask_session_bus(
      "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "ss", "org.freedesktop.appearance", "color-scheme"); });
  bool dark = false;
  // The portal wraps the value in a second variant.
  uint32_t scheme = 0;
  if (reply != nullptr && sd_bus_message_enter_container(reply, 'v', "v") > 0 &&
      sd_bus_message_enter_container(reply, 'v', "u") > 0 && sd_bus_message_read(reply, "u", &scheme) > 0) {
    dark = scheme == 1;
  }
  sd_bus_message_unref(reply);
  return dark;
}

std::unique_ptr<Indicator> make(const std::filesystem::path& icon_dir) {
  if (!has_watcher()) {
    spdlog::info("This desktop has no place for a status icon; start Korvan again to bring its window forward");
    return nullptr;
  }
  auto gtk = gtk_library();
  if (!gtk) {
    spdlog::info("The status icon could not be made ({:#}); start Korvan again to bring its window forward",
                 gtk.error());
    return nullptr;
  }
  if (!(*gtk)->gtk_init_check(nullptr, nullptr)) {
    spdlog::info("The status icon could not start GTK; start Korvan again to bring its window forward");
    return nullptr;
  }
  auto indicator = std::make_unique<AyatanaIndicator>(**gtk, icon_dir);
  if (!indicator->start()) {
    spdlog::info("The status icon could not be made; start Korvan again to bring its window forward");
    return nullptr;
  }
  return indicator;
}

Status load_library(const char* soname) {
  auto gtk = load_gtk(soname);
  if (!gtk) return fail(std::move(gtk.error()));
  return {};
}

}  // namespace korvan::host_ui::tray
