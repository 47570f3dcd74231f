#include "policy/watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <asio/error.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "async/time.h"

namespace korvan::policy {

namespace {

// Entry events of the data directory: a policy file created, removed or renamed (in or out),
// and the directory itself going away.
constexpr uint32_t kDirectoryMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Events of a policy file itself: its bytes written or truncated, its mode, owner or link count
// changed. The store never follows a link at the policy paths, so neither do the watches.
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// The inotify side of the watcher: one instance with a watch on the data directory and one on
// each policy file as it is now. Used by the watcher task alone (its strand).
class FileEvents {
 public:
  FileEvents(const async::Executor& ex, const PolicyStore& store)
      : descriptor_(ex),
        dir_(store.json_path().has_parent_path() ? store.json_path().parent_path() : "."),
        json_path_(store.json_path()),
        seal_path_(store.seal_path()),
        json_name_(store.json_path().filename().string()),
        seal_name_(store.seal_path().filename().string()) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    asio::error_code ec;
    descriptor_.assign(fd, ec);
    if (ec) ::close(fd);
  }

  // Watches the directory and the files that the paths name now (a file replaced since the last
  // call is a new inode; the directory too, when a link or a rename above it points the path
  // elsewhere). False when the directory cannot be watched: the caller checks on a timer then.
  bool arm() {
    if (!descriptor_.is_open()) return false;
    const int fd = descriptor_.native_handle();
    const int dir_wd = inotify_add_watch(fd, dir_.c_str(), kDirectoryMask);
    if (dir_wd_ >= 0 && dir_wd_ != dir_wd) inotify_rm_watch(fd, dir_wd_);
    dir_wd_ = dir_wd;
    if (dir_wd_ < 0) return false;
    json_wd_ = watch_file(json_path_, json_wd_, seal_wd_);
    seal_wd_ = watch_file(seal_path_, seal_wd_, json_wd_);
    return true;
  }

  // Reads every event queued so far; true when one concerns the policy files or the watches
  // were lost (the queue overflowed, the directory was removed or moved).
  bool drain() {
    if (!descriptor_.is_open()) return false;
    bool concerned = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(descriptor_.native_handle(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name = buf + at + sizeof(inotify_event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        concerned |= concerns(ev, ev.len > 0 ? std::string_view(name, ::strnlen(name, ev.len)) : "");
      }
    }
    return concerned;
  }

  // True when an event concerning the policy files has been read; false when cancelled. It
  // loses a race against the quiet check once a minute, and then ends with false rather than by
  // an exception unwinding the task (a cancelled task still stops at its next wait).
  async::Task<bool> changed() {
    for (;;) {
      std::error_code ec;
      co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return false;
      if (ec) throw asio::system_error(ec);
      if (drain()) co_return true;
    }
  }

 private:
  // `other_wd`: the other file's watch (both paths may be links of one inode).
  int watch_file(const std::filesystem::path& path, int old_wd, int other_wd) {
    int wd = inotify_add_watch(descriptor_.native_handle(), path.c_str(), kFileMask);
    // A file that was replaced leaves its old inode watched only while something else still
    // holds it; that watch reports nothing about the policy any more.
    if (old_wd >= 0 && old_wd != wd && old_wd != other_wd && old_wd != dir_wd_) {
      inotify_rm_watch(descriptor_.native_handle(), old_wd);
    }
    return wd;  // -1 when the file is missing: the directory's watch reports its creation
  }

  bool concerns(const inotify_event& ev, std::string_view name) {
    if (ev.mask & IN_Q_OVERFLOW) return true;  // events were lost: judge the files again
    if (ev.wd == dir_wd_) {
      // The path may name another directory now; arm() watches it again by its path.
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) return true;
      return name == json_name_ || name == seal_name_;
    }
    if (ev.wd == json_wd_ || ev.wd == seal_wd_) {
      if (ev.mask & IN_IGNORED) {
        if (ev.wd == json_wd_) json_wd_ = -1;
        if (ev.wd == seal_wd_) seal_wd_ = -1;
      }
      return true;
    }
    return false;  // a watch dropped earlier, or another entry of the directory
  }

  asio::posix::stream_descriptor descriptor_;
  std::filesystem::path dir_;
  std::filesystem::path json_path_;
  std::filesystem::path seal_path_;
  std::string json_name_;
  std::string seal_name_;
  int dir_wd_ = -1;
  int json_wd_ = -1;
  int seal_wd_ = -1;
};

async::Task<void> watch(std::shared_ptr<PolicyStore> store, Clock& clock) {
  FileEvents events(co_await asio::this_coro::executor, *store);
  // Watching before the first check: whatever changes after it is reported.
  (void)events.arm();
  co_await async::sleep(clock, kWatchInterval);
  for (;;) {
    // What was reported until now is judged by this check.
    (void)events.drain();
    // The files are a few hundred bytes; reading them on this task's thread is cheap.
    const bool rewrote = store->repair();
    const bool armed = events.arm();
    if (rewrote || !armed) {
      co_await async::sleep(clock, kWatchInterval);
      continue;
    }
    const Clock::SteadyPoint quiet_check = clock.steady_now() + kQuietCheckInterval;
    auto first = co_await async::race(events.changed(), async::sleep_until(clock, quiet_check));
    // The quiet check is due (a cancelled wait for changes reports false).
    if (first.index() == 1 || !std::get<0>(first)) continue;
    // Something changed: the check comes kWatchInterval later (or at the quiet check, when that
    // is due first), so that a file being written is judged once it is whole.
    (void)co_await async::race(async::sleep(clock, kWatchInterval), async::sleep_until(clock, quiet_check));
  }
}

}  // namespace

async::JoinHandle<void> spawn_watcher(std::shared_ptr<PolicyStore> store, const async::Executor& ex,
                                      Clock& clock, PolicyStore::Callback callback) {
  store->install_callback(std::move(callback));
  return async::spawn(ex, watch(std::move(store), clock));
}

}  // namespace korvan::policy
