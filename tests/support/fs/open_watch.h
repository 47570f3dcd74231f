// Every opening of a file in one directory, seen through fanotify permission events (the process
// must be root): which thread opened which name, and the first opening of a chosen name held
// until the test lets it go, so that a test can look at the process while another thread is stuck
// inside that open().
//
//   OpenWatch watch(dir, [](std::string_view name) { return name.ends_with(".part"); });
//   ... start the work ...
//   ASSERT_TRUE(watch.wait_held(std::chrono::seconds(60)));
//   ... the opener waits; look around ...
//   watch.release();
//   for (const auto& open : watch.opens()) EXPECT_NE(open.tid, io_thread) << open.name;
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvan::testing {

class OpenWatch {
 public:
  struct Open {
    std::string name;  // the file's name in the directory
    pid_t tid;         // the thread that opened it
  };

  // Watches the files directly in `dir`; the first opening of a name `hold` accepts is held.
  OpenWatch(const std::filesystem::path& dir, std::function<bool(std::string_view)> hold);
  // Lets every opening through and stops watching.
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Whether an opening is being held, waiting up to `timeout` for one.
  bool wait_held(std::chrono::milliseconds timeout);
  // Lets the held opening through (and every later one).
  void release();
  std::vector<Open> opens();

 private:
  void run();
  void answer(int event_fd, bool allow);

  int fan_ = -1;
  int stop_[2] = {-1, -1};
  std::function<bool(std::string_view)> hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Open> opens_;
  int held_fd_ = -1;
  bool ever_held_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace korvan::testing
