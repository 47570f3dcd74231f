#include "host_window/tray.h"

#include <libayatana-appindicator/app-indicator.h>
#include <systemd/sd-bus.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "host_ui/icon.h"

namespace korvan::host_ui::tray {

namespace {

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
  }
};

class AyatanaIndicator : public Indicator {
 public:
  AyatanaIndicator(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~AyatanaIndicator() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  bool start() {
    menu_ = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Open Korvan");
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                       static_cast<AyatanaIndicator*>(self)->events_.emplace_back(app::kOpenItem);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show_all(menu_);
    if (!write_icon(icon::kGrey)) return false;
    indicator_ = app_indicator_new_with_path("korvan", icon_name(icon::kGrey).c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    if (indicator_ == nullptr) return false;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_title(indicator_, "Korvan");
    return true;
  }

  std::vector<std::string> take_menu_events() override { return std::exchange(events_, {}); }

  void set(int style, const std::vector<uint8_t>& pixels, const std::string& tooltip) override {
    if (write_icon(style, &pixels)) app_indicator_set_icon_full(indicator_, icon_name(style).c_str(), "Korvan");
    app_indicator_set_title(indicator_, tooltip.c_str());
  }

  void pump() override {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

 private:
  static std::string icon_name(int style) { return fmt::format("korvan-tray-{}", style); }

  bool write_icon(int style, const std::vector<uint8_t>* given = nullptr) {
    std::vector<uint8_t> pixels = given ? *given : icon::rgba(32, style);
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
    if (pix == nullptr) return false;
    const std::string path = (dir_ / (icon_name(style) + ".png")).string();
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pix, path.c_str(), "png", &error, nullptr) != FALSE;
    if (error != nullptr) g_error_free(error);
    g_object_unref(pix);
    return saved;
  }

  std::filesystem::path dir_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::string> events_;
};

}  // namespace

bool has_watcher() {
  Bus b;
  if (sd_bus_open_user(&b.bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  int has = 0;
  const int r = sd_bus_call_method(b.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", nullptr, &reply, "s", "org.kde.StatusNotifierWatcher");
  if (r >= 0) (void)sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  return r >= 0 && has != 0;
}

bool desktop_prefers_dark() {
  Bus b;
  if (sd_bus_open_user(&b.bus) < 0) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  bool dark = false;
  if (sd_bus_call_method(b.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                         "org.freedesktop.portal.Settings", "Read", &error, &reply, "ss", "org.freedesktop.appearance",
                         "color-scheme") >= 0) {
    // The portal wraps the value in a second variant.
    uint32_t scheme = 0;
    if (sd_bus_message_enter_container(reply, 'v', "v") > 0 && sd_bus_message_enter_container(reply, 'v', "u") > 0 &&
        sd_bus_message_read(reply, "u", &scheme) > 0) {
      dark = scheme == 1;
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return dark;
}

std::unique_ptr<Indicator> make(const std::filesystem::path& icon_dir) {
  if (!has_watcher()) {
    spdlog::info("This desktop has no place for a status icon; start Korvan again to bring its window forward");
    return nullptr;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    spdlog::info("The status icon could not start GTK; start Korvan again to bring its window forward");
    return nullptr;
  }
  auto indicator = std::make_unique<AyatanaIndicator>(icon_dir);
  if (!indicator->start()) {
    spdlog::info("The status icon could not be made; start Korvan again to bring its window forward");
    return nullptr;
  }
  return indicator;
}

}  // namespace korvan::host_ui::tray
