#include "shell/manager.h"

#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/task.h"
#include "async/time.h"
#include "base/text.h"
#include "presence/names.h"

namespace korvan::shell::session {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWaitingLine = "[Waiting for the person at this computer to allow this terminal...]\r\n";
constexpr std::string_view kEndedLine = "\r\n\r\n[The person at this computer ended this session.]\r\n";

std::vector<std::string_view> split_bars(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t bar = s.find('|');
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) return out;
    s.remove_prefix(bar + 1);
  }
}

// The failure of an input that was cut short: how much of it the terminal took, and why.
Error cut_short(size_t written, size_t total, Error why) {
  return std::move(why).context(fmt::format("input cut short after {} of {} bytes", written, total));
}

// Writes all of `data` to the terminal's input, waiting at most `wait` on `clock` for room and
// giving up as soon as the session is closed. A cut reports how many bytes went in: those stay
// typed.
Status write_all(int fd, std::string_view data, const std::atomic<bool>& closed, const std::string& id,
                 const Clock& clock, std::chrono::nanoseconds wait) {
  const auto deadline = clock.steady_now() + wait;
  const size_t total = data.size();
  while (!data.empty()) {
    if (closed.load()) return fail(cut_short(total - data.size(), total, Error(fmt::format("Session {} is closed", id))));
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(cut_short(total - data.size(), total, errno_error("writing to the terminal")));
    if (clock.steady_now() >= deadline) {
      return fail(cut_short(total - data.size(), total, Error("the terminal is not taking input")));
    }
    struct pollfd p {fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return {};
}

// The blocking write of one input, holding its own handle, copy of the data and closed flag so
// that it may outlive a cancelled command.
auto write_job(Fd fd, std::string data, std::shared_ptr<std::atomic<bool>> closed, std::string id,
               const Clock& clock, std::chrono::nanoseconds wait) {
  return [fd = std::make_shared<Fd>(std::move(fd)), data = std::move(data), closed = std::move(closed),
          id = std::move(id), &clock, wait] { return write_all(fd->get(), data, *closed, id, clock, wait); };
}

// A shell started for an open, until the open takes it: one that nobody takes (the open was
// given up while the shell started) is killed, and its exit watcher reaps it.
class StartedShell {
 public:
  explicit StartedShell(OpenedPty opened) : opened_(std::move(opened)) {}
  StartedShell(StartedShell&& other) noexcept : opened_(std::exchange(other.opened_, std::nullopt)) {}
  StartedShell& operator=(StartedShell&&) = delete;
  ~StartedShell() {
    if (opened_) (void)opened_->backend.kill();
  }
  OpenedPty take() { return *std::exchange(opened_, std::nullopt); }

 private:
  std::optional<OpenedPty> opened_;
};

// Releases what an open session holds without killing its shell (after the shell's own exit).
async::Task<void> release_session(std::shared_ptr<ShellSession> session) {
  auto guard = co_await session->mu.lock();
  session->writer.reset();
  session->pty.reset();
  session->presence.reset();
}

// Awaits the shell's exit (waited for on a thread of its own), then removes this session, and
// only this one, from the table 250 ms later.
async::Task<void> watch_exit(async::WatchedBool exited, std::shared_ptr<ExitCell> cell,
                             std::shared_ptr<SessionTable> table, std::string id,
                             std::weak_ptr<ShellSession> self) {
  co_await exited.wait_for(true);
  const int32_t code = cell->get().value_or(-1);
  co_await async::sleep(real_clock(), 250ms);
  std::shared_ptr<ShellSession> removed;
  {
    auto guard = co_await table->mu.write();
    auto it = table->sessions.find(id);
    auto mine = self.lock();
    if (it != table->sessions.end() && mine && it->second == mine) {
      removed = std::move(it->second);
      table->sessions.erase(it);
    }
  }
  if (!removed) co_return;
  spdlog::info("Shell session {} exited (code {})", text::printable(id, 256), code);
  co_await release_session(std::move(removed));
}

}  // namespace

uint16_t parse_u16(std::string_view field, uint16_t fallback) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return fallback;
  uint32_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return fallback;
  }
  return static_cast<uint16_t>(v);
}

async::Task<bool> close_session(std::shared_ptr<SessionTable> table, std::string id) {
  std::shared_ptr<ShellSession> session;
  {
    auto guard = co_await table->mu.write();
    auto it = table->sessions.find(id);
    if (it == table->sessions.end()) co_return false;
    session = std::move(it->second);
    table->sessions.erase(it);
  }
  // Set before the mutex is awaited: an input stuck on a terminal that takes nothing sees it
  // and lets go, and the output reader stops.
  session->closed_flag->store(true);
  auto guard = co_await session->mu.lock();
  session->closed = true;
  if (session->pty) (void)session->pty->kill();  // it may have ended on its own already
  session->writer.reset();
  session->pty.reset();
  async::WatchedBool done = session->reader_done;
  (void)co_await async::with_timeout(real_clock(), 2s, done.wait_for(true));
  spdlog::info("Shell session {} closed", text::printable(id, 256));
  session->presence.reset();
  co_return true;
}

class ShellManager::Waiting {
 public:
  Waiting(ShellManager* manager, std::string id) : manager_(manager), id_(std::move(id)) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    std::optional<async::OneshotSender<bool>> dropped;
    std::lock_guard lock(manager_->waiting_mu_);
    auto it = manager_->waiting_.find(id_);
    if (it != manager_->waiting_.end()) {
      dropped.emplace(std::move(it->second));
      manager_->waiting_.erase(it);
    }
  }

 private:
  ShellManager* manager_;
  std::string id_;
};

// An open of one id from the start of its shell until the open is through, whatever its end.
class ShellManager::Opening {
 public:
  Opening(ShellManager* manager, std::string id) : manager_(manager), id_(std::move(id)) {
    std::lock_guard lock(manager_->waiting_mu_);
    manager_->starting_.emplace(id_, done_);  // a second open of the id waits behind the first
  }
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  ~Opening() {
    {
      std::lock_guard lock(manager_->waiting_mu_);
      auto it = manager_->starting_.find(id_);
      if (it != manager_->starting_.end() && it->second.same(done_)) manager_->starting_.erase(it);
    }
    done_.set(true);
  }

 private:
  ShellManager* manager_;
  std::string id_;
  async::WatchedBool done_;
};

async::Task<void> ShellManager::until_started(const std::string& id) {
  std::optional<async::WatchedBool> done;
  {
    std::lock_guard lock(waiting_mu_);
    if (auto it = starting_.find(id); it != starting_.end()) done = it->second;
  }
  if (done) co_await done->wait_for(true);
}

std::shared_ptr<ShellManager> ShellManager::create(OutputSender output, Clock& clock,
                                                   std::shared_ptr<presence::Presence> presence) {
  return std::make_shared<ShellManager>(std::move(output), clock, std::move(presence));
}

ShellManager::ShellManager(OutputSender output, Clock& clock, std::shared_ptr<presence::Presence> presence)
    : output_(std::move(output)), clock_(clock), presence_(std::move(presence)) {}

async::Task<Result<std::string>> ShellManager::handle_command(std::string text) {
  std::string_view t = text;
  if (t.starts_with(kOpen)) co_return co_await handle_open(t.substr(kOpen.size()));
  if (t.starts_with(kInput)) co_return co_await handle_input(t.substr(kInput.size()));
  if (t.starts_with(kResize)) co_return co_await handle_resize(t.substr(kResize.size()));
  if (t.starts_with(kClose)) {
    std::string id(t.substr(kClose.size()));
    co_return co_await handle_close(std::move(id));
  }
  co_return failf("Unknown shell command: {}", text);
}

async::Task<std::optional<Result<std::string>>> ShellManager::allowed_at_the_computer(
    const std::string& id, std::optional<std::string> who) {
  std::optional<async::OneshotReceiver<bool>> closed_rx;
  {
    std::lock_guard lock(waiting_mu_);
    if (waiting_.contains(id)) {
      co_return Result<std::string>(failf("Shell session {} is already waiting to open", id));
    }
    auto [tx, rx] = async::oneshot<bool>();
    waiting_.emplace(id, std::move(tx));
    closed_rx.emplace(std::move(rx));
  }
  Waiting guard(this, id);
  output_.send(ShellOutput{id, std::string(kWaitingLine), false, 0, std::nullopt});

  approval::AskFirst gate = *ask;
  auto outcome = co_await async::race(gate.allow(presence::Activity::terminal, std::move(who), std::nullopt),
                                      closed_rx->receive());
  if (outcome.index() == 0) {
    Status allowed = std::move(std::get<0>(outcome));
    if (allowed) co_return std::nullopt;
    const approval::Refused* why = allowed.error().find<approval::Refused>();
    std::string sentence =
        why != nullptr ? std::string(approval::sentence(*why)) : allowed.error().message();
    output_.send(ShellOutput{id, fmt::format("\r\n[{}]\r\n", sentence), false, 0, std::nullopt});
    output_.send(ShellOutput{id, "", true, -1, std::string("not_allowed")});
    co_return Result<std::string>(fail(std::move(allowed.error())));
  }
  spdlog::info("Shell session {} was closed while the person at the computer was asked about it",
               text::printable(id, 256));
  co_return Result<std::string>(fmt::format("Shell session {} was closed before it was allowed", id));
}

async::Task<Result<std::string>> ShellManager::handle_open(std::string_view rest) {
  std::vector<std::string_view> fields = split_bars(rest);
  if (fields.size() < 4) co_return fail("Invalid shell open format, expected sessionID|shellType|cols|rows");
  const std::string id(fields[0]);
  const std::string type(fields[1]);
  const uint16_t cols = parse_u16(fields[2], 80);
  const uint16_t rows = parse_u16(fields[3], 24);
  const bool user_mode = fields.size() > 4 && text::ascii_lower(fields[4]) == "user";
  std::optional<std::string> who;
  if (fields.size() > 5) who = presence::name_from_field(fields[5]);

  {
    auto guard = co_await table_->mu.read();
    const size_t open = table_->sessions.size();
    if (open >= max_sessions) co_return failf("Maximum sessions reached ({}/{})", open, max_sessions);
    if (table_->sessions.contains(id)) co_return failf("Shell session {} is already open", id);
  }

  if (ask && ask->asks()) {
    std::optional<Result<std::string>> ended = co_await allowed_at_the_computer(id, who);
    if (ended) co_return std::move(*ended);
  }

  spdlog::info("Opening shell session: id={}, type={}, cols={}, rows={}", text::printable(id, 256),
               text::printable(type, 256), cols, rows);
  // Starting the shell forks this process and waits for the shell's exec: on the blocking pool.
  // Its exit watcher starts there too, so that a shell whose open is given up meanwhile (the
  // command cancelled) is still killed and reaped.
  Opening opening(this, id);
  auto cell = std::make_shared<ExitCell>();
  async::WatchedBool exited;
  auto start = [open = open_terminal, type, cols, rows, user_mode, cell, exited]() -> Result<StartedShell> {
    Result<OpenedPty> opened = open(type, cols, rows, user_mode);
    if (!opened) return fail(std::move(opened.error()));
    std::thread([process = opened->process, cell, exited]() mutable {
      async::set_thread_name("korvan-shellwait");
      cell->set(ShellExit::wait(process));
      exited.set(true);
    }).detach();
    return StartedShell(std::move(*opened));
  };
  Result<StartedShell> started = co_await async::blocking(std::move(start));
  if (!started) co_return fail(std::move(started.error()));
  OpenedPty opened = started->take();

  auto session = std::make_shared<ShellSession>();
  session->writer = std::move(opened.writer);
  session->pty.emplace(std::move(opened.backend));
  session->last_activity.store(clock_.steady_now());

  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, watch_exit(exited, cell, table_, id, session));
  std::thread([id, closed = session->closed_flag, reader = std::move(opened.reader), out = output_, cell,
               done = session->reader_done]() mutable {
    async::set_thread_name("korvan-shellread");
    read_output(id, closed, std::move(reader), std::move(out), cell);
    done.set(true);
  }).detach();

  session->presence.emplace(presence_->begin(presence::Activity::terminal, who).with_end(ender(ex, id)));

  bool inserted = false;
  {
    auto guard = co_await table_->mu.write();
    inserted = table_->sessions.emplace(id, session).second;
  }
  if (!inserted) {
    // Another open of the same id got in first while this one was asked or started: this
    // terminal is closed again rather than replacing (and leaking) that one.
    auto other = std::make_shared<SessionTable>();
    other->sessions.emplace(id, session);
    co_await close_session(other, id);
    co_return failf("Shell session {} is already open", id);
  }
  spdlog::info("Shell session {} opened successfully ({})", text::printable(id, 256), text::printable(type, 256));
  co_return fmt::format("Shell session {} opened", id);
}

async::Task<Result<std::string>> ShellManager::handle_input(std::string_view rest) {
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) co_return fail("Invalid shell input format, expected sessionID|data");
  const std::string id(rest.substr(0, bar));
  const std::string data(rest.substr(bar + 1));
  co_await until_started(id);
  std::shared_ptr<ShellSession> session = co_await find(id);
  if (!session) co_return failf("Session {} not found", id);
  auto session_guard = co_await session->mu.lock();
  if (session->closed) co_return failf("Session {} is closed", id);
  session->last_activity.store(clock_.steady_now());
  if (data.empty()) co_return std::string("OK");
  // The write runs on a handle of its own: a cancelled command lets go of the session while the
  // write may still be under way, and a close must not hand its descriptor number to a stranger.
  Fd fd(::fcntl(session->writer.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.ok()) co_return fail(errno_error("writing to the terminal"));
  auto job = write_job(std::move(fd), data, session->closed_flag, id, clock_, input_wait);
  Status written = co_await async::blocking(std::move(job));
  if (!written) co_return fail(std::move(written.error()));
  co_return std::string("OK");
}

async::Task<Result<std::string>> ShellManager::handle_resize(std::string_view rest) {
  std::vector<std::string_view> fields = split_bars(rest);
  if (fields.size() < 3) co_return fail("Invalid shell resize format, expected sessionID|cols|rows");
  const std::string id(fields[0]);
  const uint16_t cols = parse_u16(fields[1], 80);
  const uint16_t rows = parse_u16(fields[2], 24);
  co_await until_started(id);
  std::shared_ptr<ShellSession> session = co_await find(id);
  if (!session) co_return failf("Session {} not found", id);
  auto session_guard = co_await session->mu.lock();
  session->last_activity.store(clock_.steady_now());
  if (!session->pty) co_return fail("the shell has exited");
  if (Status st = session->pty->resize(rows, cols); !st) co_return fail(std::move(st.error()));
  spdlog::info("Shell session {} resized: cols={}, rows={}", text::printable(id, 256), cols, rows);
  co_return fmt::format("Resized to {}x{}", cols, rows);
}

async::Task<std::string> ShellManager::handle_close(std::string id) {
  std::optional<async::OneshotSender<bool>> waiter;
  {
    std::lock_guard lock(waiting_mu_);
    auto it = waiting_.find(id);
    if (it != waiting_.end()) {
      waiter.emplace(std::move(it->second));
      waiting_.erase(it);
    }
  }
  if (waiter) {
    (void)waiter->send(true);
    co_return fmt::format("Session {} closed before it opened", id);
  }
  co_await until_started(id);
  if (co_await close_session(table_, id)) co_return fmt::format("Session {} closed", id);
  spdlog::warn("Session {} not found for close", text::printable(id, 256));
  co_return fmt::format("Session {} not found", id);
}

presence::EndAction ShellManager::ender(const async::Executor& ex, std::string id) {
  std::weak_ptr<SessionTable> weak = table_;
  OutputSender out = output_;
  return [ex, weak, out, id] {
    std::shared_ptr<SessionTable> table = weak.lock();
    if (!table) return;
    async::spawn(ex, [table, out, id]() mutable -> async::Task<void> {
      {
        auto guard = co_await table->mu.read();
        if (!table->sessions.contains(id)) co_return;
      }
      spdlog::info("Shell session {} ended by the person at the computer", text::printable(id, 256));
      out.send(ShellOutput{id, std::string(kEndedLine), false, 0, std::nullopt});
      out.send(ShellOutput{id, "", true, -1, std::string("computer")});
      (void)co_await close_session(table, id);
    });
  };
}

async::Task<void> ShellManager::run_cleanup(ShutdownFlag stop) {
  spdlog::info("Shell session cleanup task started");
  for (;;) {
    if (stop.is_set()) break;
    const bool slept = co_await async::sleep_unless(clock_, cleanup_interval, stop);
    if (!slept || stop.is_set()) break;
    co_await cleanup_idle_sessions();
  }
  co_await close_all();
}

async::Task<void> ShellManager::cleanup_idle_sessions() {
  std::vector<std::pair<std::string, std::shared_ptr<ShellSession>>> open;
  {
    auto guard = co_await table_->mu.read();
    open.assign(table_->sessions.begin(), table_->sessions.end());
  }
  std::vector<std::string> idle;
  const auto now = clock_.steady_now();
  for (const auto& [id, session] : open) {
    if (!session->closed_flag->load() && now - session->last_activity.load() > idle_timeout) idle.push_back(id);
  }
  for (const std::string& id : idle) {
    spdlog::info("Closing idle shell session: {}", text::printable(id, 256));
    (void)co_await handle_close(id);
    output_.send(ShellOutput{id, "", true, -2, std::nullopt});
  }
}

async::Task<void> ShellManager::close_all() {
  std::vector<std::string> ids;
  {
    auto guard = co_await table_->mu.read();
    for (const auto& [id, session] : table_->sessions) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    spdlog::info("Closing shell session {} (shutdown)", text::printable(id, 256));
    (void)co_await handle_close(id);
  }
}

async::Task<size_t> ShellManager::session_count() {
  auto guard = co_await table_->mu.read();
  co_return table_->sessions.size();
}

async::Task<std::shared_ptr<ShellSession>> ShellManager::find(const std::string& id) {
  auto guard = co_await table_->mu.read();
  auto it = table_->sessions.find(id);
  co_return it == table_->sessions.end() ? nullptr : it->second;
}

size_t ShellManager::waiting_count() {
  std::lock_guard lock(waiting_mu_);
  return waiting_.size();
}

}  // namespace korvan::shell::session
