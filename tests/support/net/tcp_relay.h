// A TCP relay on loopback that passes bytes both ways between its clients and one target port,
// and can cut every connection it carries at once: the network going away under a long-lived
// client, as both ends see it (TLS and HTTP/2 pass through untouched).
//
//   auto relay = testing::TcpRelay::start(server->port()).value();
//   ... point the client at relay->port() ...
//   relay->cut();   // every connection reset; new ones are carried again at once
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace korvan::testing {

class TcpRelay {
 public:
  static Result<std::unique_ptr<TcpRelay>> start(uint16_t target_port);
  ~TcpRelay();  // stops accepting and closes every connection
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  // Resets every connection carried now (the client sees ECONNRESET, the target a closed socket).
  void cut();
  // Connections carried since the start, and cuts made.
  uint64_t connections() const { return connections_.load(); }
  uint64_t cuts() const { return cuts_.load(); }

 private:
  struct Pair;
  TcpRelay() = default;
  void accept_loop();
  void carry(std::shared_ptr<Pair> pair);

  uint16_t target_ = 0;
  uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> cuts_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<Pair>> pairs_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace korvan::testing
