#include "host_window/launch_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/text.h"
#include "layout/system.h"
#include "layout/units.h"
#include "platform/console_user.h"
#include "platform/systemctl.h"

namespace korvan::host_ui::launch_agent {

namespace {

constexpr std::string_view kAutostart = R"([Desktop Entry]
# Korvan host window: starts the window's user unit at each graphical login.
Type=Application
Name=Korvan host window
Exec=systemctl --user start @LABEL@.service
NoDisplay=true
X-GNOME-Autostart-enabled=true
)";

constexpr std::string_view kMenuEntry = R"([Desktop Entry]
Type=Application
Name=Korvan
Comment=Whether this computer is connected, who is connected to it, and what remote users may do
Exec=/usr/local/bin/korvan-agent --host-ui
Terminal=false
Categories=System;Settings;
)";

// The administrator steps the host window runs through pkexec: action, description, message and
// the option the agent is started with.
struct AdminStep {
  std::string_view action, description, message, option;
};
constexpr AdminStep kAdminSteps[] = {
    {"apply-policy", "Change what remote users may do",
     "Korvan wants to change what remote users may do on this computer.", "--apply-policy"},
    {"share", "Share this computer with a code", "Korvan wants to let someone help you with this computer.",
     "--host-share"},
    {"join", "Add this computer to an account", "Korvan wants to add this computer to a Korvan account.",
     "--host-join"},
};

std::string policy_template() {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<!-- The administrator steps that the Korvan host window runs through pkexec. -->
<policyconfig>
  <vendor>Korvan</vendor>
)";
  for (const AdminStep& step : kAdminSteps) {
    out += fmt::format(R"(  <action id="@LABEL@.{}">
    <description>{}</description>
    <message>{}</message>
    <defaults>
      <allow_any>auth_admin</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>auth_admin</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">/usr/local/bin/korvan-agent</annotate>
    <annotate key="org.freedesktop.policykit.exec.argv1">{}</annotate>
  </action>
)",
                       step.action, step.description, step.message, step.option);
  }
  return out + "</policyconfig>\n";
}

std::string text_for(std::string_view tmpl, layout::Layout layout) {
  std::string body = layout.is_current() ? std::string(tmpl) : text::replace_all(tmpl, "korvan-agent", "quillmar-agent");
  return text::replace_all(body, "@LABEL@", layout.host_ui_label());
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class UserManager {
 public:
  UserManager(const Options& options, std::string user)
      : systemctl_(options.systemctl.empty() ? korvan::platform::Systemctl() : korvan::platform::Systemctl(options.systemctl)),
        user_(std::move(user)) {}
  bool call(std::vector<std::string> verb) const {
    std::vector<std::string> args = {"--user", fmt::format("--machine={}@.host", user_)};
    args.insert(args.end(), verb.begin(), verb.end());
    return systemctl_.run(args).has_value();
  }

 private:
  korvan::platform::Systemctl systemctl_;
  std::string user_;
};

}  // namespace

std::vector<InstalledFile> files(layout::Layout layout) {
  const layout::UnitFile unit = layout::host_ui_unit(layout);
  const std::string label = layout.host_ui_label();
  return {
      {unit.path, unit.text},
      {layout::system_path("/etc/xdg/autostart") / (label + ".desktop"), text_for(kAutostart, layout)},
      {layout::system_path("/usr/share/applications") / (label + ".desktop"), text_for(kMenuEntry, layout)},
      {layout::system_path("/usr/share/polkit-1/actions") / (label + ".policy"), text_for(policy_template(), layout)},
  };
}

Result<bool> write_if_different(const std::filesystem::path& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream have;
      have << in.rdbuf();
      if (have.str() == text) return false;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error(ec.message()).context("creating " + path.parent_path().string()));
  const std::filesystem::path tmp = path.string() + ".incoming";
  (void)::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return fail(os_error(errno).context("writing " + tmp.string()));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      (void)::unlink(tmp.c_str());
      return fail(os_error(e).context("writing " + tmp.string()));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd.get(), 0644) != 0) {
    const int e = errno;
    (void)::unlink(tmp.c_str());
    return fail(os_error(e).context("setting permissions on " + tmp.string()));
  }
  if (int e = fd.close(); e != 0) {
    (void)::unlink(tmp.c_str());
    return fail(os_error(e).context("writing " + tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    (void)::unlink(tmp.c_str());
    return fail(os_error(e).context("moving " + tmp.string() + " into place"));
  }
  return true;
}

Status ensure_installed(std::ostream& out, std::ostream& err, const Options& options) {
  const layout::Layout layout = layout::Layout::current();
  bool unit_changed = false;
  bool first = true;
  for (const InstalledFile& file : files(layout)) {
    KORVAN_TRY(bool changed, write_if_different(file.path, file.text));
    if (changed) out << fmt::format("Installed {}\n", file.path.string());
    if (first) unit_changed = changed;
    first = false;
  }

  const std::optional<korvan::platform::ConsoleUser> user = korvan::platform::console_user();
  const bool someone = user && user->uid != 0;

  if (layout.is_current()) {
    const layout::Layout legacy = layout::Layout::Legacy;
    std::vector<InstalledFile> old = files(legacy);
    const bool present = std::any_of(old.begin(), old.end(), [](const auto& f) { return exists_no_follow(f.path); });
    if (present) {
      if (someone) {
        const std::string unit = layout::unit_name(legacy.host_ui_label(), layout::UnitKind::service);
        if (UserManager(options, user->name).call({"stop", unit})) {
          out << fmt::format("Stopped {} for {}\n", unit, user->name);
        }
      }
      for (const InstalledFile& f : old) {
        if (!exists_no_follow(f.path)) continue;
        if (::unlink(f.path.c_str()) == 0) {
          out << fmt::format("Removed {}\n", f.path.string());
        } else {
          err << fmt::format("Could not remove {}: {}\n", f.path.string(), os_error_text(errno));
        }
      }
    }
  }

  if (!someone) {
    out << "Nobody is signed in; the host window starts at the next login.\n";
    return {};
  }

  const UserManager manager(options, user->name);
  const std::string unit = layout::unit_name(layout.host_ui_label(), layout::UnitKind::service);
  auto sleep = options.sleep ? options.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (unit_changed) {
    (void)manager.call({"daemon-reload"});
    if (manager.call({"is-active", "--quiet", unit})) {
      (void)manager.call({"stop", unit});
      for (int i = 0; i < 10; ++i) {
        if (!manager.call({"is-active", "--quiet", unit})) break;
        sleep(std::chrono::milliseconds(500));
      }
    }
  }
  if (manager.call({"is-active", "--quiet", unit})) {
    if (manager.call({"restart", unit})) out << fmt::format("Restarted {} for {}\n", unit, user->name);
  } else if (manager.call({"start", unit})) {
    out << fmt::format("Started the host window for uid {}\n", user->uid);
  } else {
    out << fmt::format("The host window did not start for {}; it starts at the next login.\n", user->name);
  }
  return {};
}

}  // namespace korvan::host_ui::launch_agent
