// A stand-in for the service's host-window socket: "host-ui.sock" in a temporary runtime
// directory (QUILLMAR_RUNTIME_DIR points there while it lives), answering each connection with
// the next scripted bytes and recording the request line it read.
//
//   FakeHostService service;
//   service.answer("{\"type\":\"staged\"}\n");
//   service.stay_silent();                         // the next one gets nothing, never closed
//   EXPECT_TRUE(client::stage_join(" AB-CD \n"));
//   EXPECT_EQ(service.requests(), {"{\"type\":\"stage_join\",\"code\":\"AB-CD\"}\n"});
//
// A connection with no script left is closed without an answer. A silent connection is held
// until the client closes it or the service is dropped. It runs as the test (root), so the
// client's check of the peer accepts it.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"

namespace korvan::testing {

class FakeHostService {
 public:
  FakeHostService();
  ~FakeHostService();
  FakeHostService(const FakeHostService&) = delete;
  FakeHostService& operator=(const FakeHostService&) = delete;

  // The bytes the next unanswered connection is sent, then the connection is closed.
  void answer(std::string bytes);
  // The next unanswered connection is sent nothing and kept open.
  void stay_silent();

  // Answers every connection that finds no script left: the bytes `fn` gives for the request line
  // (without its line feed); an empty answer closes the connection without one. For a client
  // that keeps asking, such as the window's poller. `fn` runs on the service's thread under its
  // lock: it must not call back into the service.
  void respond(std::function<std::string(const std::string& request)> fn);

  // The bytes each connection sent, up to and including its first line feed, in order.
  std::vector<std::string> requests() const;

  const std::filesystem::path& socket_path() const { return path_; }
  const std::filesystem::path& runtime_dir() const { return dir_.path(); }

 private:
  void serve();
  void handle(int fd);

  TempDir dir_{0755};
  std::filesystem::path path_;
  ScopedEnv env_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::deque<std::optional<std::string>> script_;
  std::vector<std::string> requests_;
  std::function<std::string(const std::string&)> responder_;
  std::thread thread_;
};

}  // namespace korvan::testing
