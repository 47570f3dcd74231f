#include "support/x11/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "support/fs/temp_dir.h"

namespace korvan::testing {
namespace {

// Descriptor number Xvfb writes its display number to.
constexpr int kDisplayFd = 3;

std::string read_all(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Waits up to `timeout` for the child to end; true when it did (and was reaped).
bool reap_within(pid_t pid, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status check_extensions(const std::string& display, const std::vector<std::string>& disabled,
                        const std::optional<std::string>& cookie) {
  xcb_connection_t* c = nullptr;
  if (cookie) {
    std::string name = "MIT-MAGIC-COOKIE-1", data = *cookie;
    xcb_auth_info_t auth{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data()};
    c = xcb_connect_to_display_with_auth_info(display.c_str(), &auth, nullptr);
  } else {
    c = xcb_connect(display.c_str(), nullptr);
  }
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(c, xcb_disconnect);
  if (xcb_connection_has_error(c)) return failf("could not connect to the new Xvfb on {}", display);
  const char* wanted[] = {"DAMAGE", "XFIXES", "MIT-SHM", "RANDR", "XTEST", "MIT-SCREEN-SAVER",
                          "XInputExtension"};
  for (const char* name : wanted) {
    if (std::find(disabled.begin(), disabled.end(), name) != disabled.end()) continue;
    auto* reply = xcb_query_extension_reply(c, xcb_query_extension(c, std::strlen(name), name), nullptr);
    const bool present = reply && reply->present;
    std::free(reply);
    if (!present) return failf("Xvfb on {} lacks {}", display, name);
  }
  if (std::find(disabled.begin(), disabled.end(), "RANDR") == disabled.end()) {
    auto* v = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr);
    const bool ok = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    std::free(v);
    if (!ok) return failf("Xvfb on {} lacks RANDR 1.5", display);
  }
  auto* xi = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 4), nullptr);
  const bool xi_ok = xi && xi->major_version >= 2;
  std::free(xi);
  if (!xi_ok) return failf("Xvfb on {} lacks XInputExtension 2", display);
  return {};
}

}  // namespace

Result<std::unique_ptr<Xvfb>> Xvfb::start(XvfbOptions options) {
  if (options.number) return start_once(std::move(options));
  // Left to itself Xvfb takes the lowest free number, so a test that kills its server would
  // soon find another test's server on the same number. Numbers are drawn from a wide range far
  // above those instead, so that one freed is not taken again while its test runs.
  static std::atomic<unsigned> drawn{0};
  for (int tries = 0; tries < 5; ++tries) {
    XvfbOptions numbered = options;
    numbered.number = 20000 + static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u + drawn++ * 104729u) % 20000u);
    auto started = start_once(std::move(numbered));
    if (started) return started;
  }
  return start_once(std::move(options));
}

Result<std::unique_ptr<Xvfb>> Xvfb::start_once(XvfbOptions options) {
  std::unique_ptr<Xvfb> server(new Xvfb());
  if (options.cookie) {
    char dir[] = "/tmp/korvan-xvfb-XXXXXX";
    if (!::mkdtemp(dir)) return fail(errno_error("making a directory for the X authority file"));
    server->auth_dir_ = dir;
    write_xauthority(*server->auth_dir_ / "server", 0, *options.cookie);
    options.extra_args.insert(options.extra_args.begin(), {"-auth", (*server->auth_dir_ / "server").string()});
  }
  std::vector<std::string> args = {"Xvfb",
                                   "-displayfd",
                                   std::to_string(kDisplayFd),
                                   "-screen",
                                   "0",
                                   fmt::format("{}x{}x{}", options.width, options.height, options.depth),
                                   "-nolisten",
                                   "tcp",
                                   "-noreset"};
  if (options.number) args.insert(args.begin() + 1, fmt::format(":{}", *options.number));
  for (const auto& name : options.disabled_extensions) {
    args.push_back("-extension");
    args.push_back(name);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno_error("making the pipe for -displayfd"));
  Fd read_end(ends[0]), write_end(ends[1]);
  Fd errors(::memfd_create("xvfb-stderr", MFD_CLOEXEC));
  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!errors.ok() || !null.ok()) return fail(errno_error("preparing Xvfb's output"));

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_error("starting Xvfb"));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::dup2(null.get(), 0);
    ::dup2(null.get(), 1);
    ::dup2(errors.get(), 2);
    ::dup2(write_end.get(), kDisplayFd);
    ::execvp(argv[0], argv.data());
    static const char kNotRun[] = "could not run Xvfb (scripts/setup installs the xvfb package)\n";
    [[maybe_unused]] ssize_t written = ::write(2, kNotRun, sizeof kNotRun - 1);
    ::_exit(127);
  }
  write_end.reset();
  server->pid_ = pid;

  // Xvfb writes the display number and a line end once it accepts connections.
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answer.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    char buffer[64];
    ssize_t n = ready > 0 ? ::read(read_end.get(), buffer, sizeof buffer) : -1;
    if (n <= 0) {
      server->kill_now();
      return failf("Xvfb did not start ({}): {}", ready == 0 ? "no display number within 20 s" : "it ended",
                   read_all(errors.get()));
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  server->number_ = std::atoi(answer.c_str());
  server->display_ = fmt::format(":{}", server->number_);
  if (Status checked = check_extensions(server->display(), options.disabled_extensions, options.cookie); !checked) {
    return fail(std::move(checked.error()));
  }
  return server;
}

Xvfb::~Xvfb() {
  stop();
  if (auth_dir_) {
    std::error_code ignored;
    std::filesystem::remove_all(*auth_dir_, ignored);
  }
}

void Xvfb::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap_within(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

void Xvfb::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap_within(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    reap_within(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
}

void write_xauthority(const std::filesystem::path& path, int number, std::string_view cookie) {
  std::string out;
  auto field = [&](std::string_view bytes) {
    out.push_back(static_cast<char>(bytes.size() >> 8));
    out.push_back(static_cast<char>(bytes.size() & 0xff));
    out.append(bytes);
  };
  out.append("\xff\xff", 2);  // FamilyWild: any address
  field("");
  field(std::to_string(number));
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  write_file(path, out);
}

}  // namespace korvan::testing
