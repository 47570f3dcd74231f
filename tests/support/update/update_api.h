// A loopback update API (cpp-httplib), plain HTTP on 127.0.0.1 or HTTPS for "localhost" under a
// CA made for it: the update check answers as the test says, release files are served from a
// table in the ways a server can misbehave, and every request is kept.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "certs/test_ca.h"
#include "fs/temp_dir.h"
#include "update/offer_fixture.h"

namespace korvan::update::testing {

// How a file is served.
enum class Serve {
  Exact,         // with its length declared
  Chunked,       // without a length
  Endless,       // chunks that never end
  StallHalfway,  // half of it, then nothing until the test ends
  CutShort,      // its whole length declared, half of it sent, then the connection closed
};

// The update API: the check answers as the test says; files are served from a table. Every
// request is kept.
class UpdateApi {
 public:
  explicit UpdateApi(bool tls = false) : tls_(tls) {
    if (tls) {
      auto pair = ca_.issue_server("localhost");
      korvan::testing::write_file(dir_ / "cert.pem", pair.certificate_pem);
      korvan::testing::write_file(dir_ / "key.pem", pair.key_pem);
      server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    auto& s = *server_;
    // Kept before the answer goes out (the logger runs after it, when the client may have gone
    // on to look already).
    s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    });
    s.Get("/api/v1/agent/update", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&)> hook;
      {
        std::lock_guard lock(mu_);
        if (!redirect_.empty()) {
          res.set_redirect(redirect_, 302);
          return;
        }
        res.status = status_;
        if (!body_.empty()) res.set_content(body_, "application/json");
        hook = on_check_;
      }
      if (hook) hook(req);
    });
    s.Get("/moved/update", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = status_;
      if (!body_.empty()) res.set_content(body_, "application/json");
    });
    s.Get(R"(/files/redirect/(.+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/files/" + std::string(req.matches[1]), 302);
    });
    s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string bytes;
      Serve how;
      {
        std::lock_guard lock(mu_);
        ++file_requests_[req.matches[1]];
        auto it = files_.find(req.matches[1]);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        bytes = it->second.first;
        how = it->second.second;
      }
      switch (how) {
        case Serve::Exact:
          res.set_content(bytes, "application/octet-stream");
          break;
        case Serve::Chunked:
          res.set_chunked_content_provider("application/octet-stream", [bytes](size_t offset, httplib::DataSink& sink) {
            const size_t n = std::min<size_t>(7, bytes.size() - offset);
            if (n > 0) sink.write(bytes.data() + offset, n);
            if (offset + n == bytes.size()) sink.done();
            return true;
          });
          break;
        case Serve::Endless:
          res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            const std::string piece(4096, 'e');
            return sink.write(piece.data(), piece.size()) && !stopping_;
          });
          break;
        case Serve::CutShort:
          res.set_content_provider(bytes.size(), "application/octet-stream",
                                   [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(bytes.data(), bytes.size() / 2);
                                     return false;
                                   });
          break;
        case Serve::StallHalfway:
          res.set_chunked_content_provider("application/octet-stream",
                                           [this, bytes](size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0) return sink.write(bytes.data(), bytes.size() / 2);
                                             hold();
                                             return false;
                                           });
          break;
      }
    });
    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ~UpdateApi() {
    stopping_ = true;
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    hold_cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  std::string base() const {
    return std::string(tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  const std::string& ca_pem() const { return ca_.certificate_pem(); }

  void answer(int status, std::string body = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void offer(const AvailableUpdate& offer) { answer(200, manifest_of(offer)); }
  void serve(const std::string& name, std::string bytes, Serve how = Serve::Exact) {
    std::lock_guard lock(mu_);
    files_[name] = {std::move(bytes), how};
  }
  void redirect_check_to(std::string path) {
    std::lock_guard lock(mu_);
    redirect_ = std::move(path);
  }
  void on_check(std::function<void(const httplib::Request&)> hook) {
    std::lock_guard lock(mu_);
    on_check_ = std::move(hook);
  }

  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Requests for the file served as `name`, counted as they arrive (a request still being
  // answered, or never answered whole, included).
  size_t file_requests(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = file_requests_.find(name);
    return it == file_requests_.end() ? 0 : it->second;
  }
  // Forgets the requests seen so far.
  void forget_requests() {
    std::lock_guard lock(mu_);
    seen_.clear();
    file_requests_.clear();
  }
  size_t count(std::string_view prefix) {
    size_t n = 0;
    for (const auto& r : seen()) n += r.path.starts_with(prefix) ? 1 : 0;
    return n;
  }
  bool wait_for_hold() {
    std::unique_lock lock(mu_);
    return entered_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_ > 0; });
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    ++holding_;
    entered_cv_.notify_all();
    hold_cv_.wait(lock, [this] { return released_; });
  }

  bool tls_;
  korvan::testing::TempDir dir_;
  korvan::testing::certs::TestCa ca_{"Update API Test CA"};
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable hold_cv_;
  std::condition_variable entered_cv_;
  int holding_ = 0;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  int status_ = 204;
  std::string body_;
  std::string redirect_;
  std::map<std::string, std::pair<std::string, Serve>> files_;
  std::function<void(const httplib::Request&)> on_check_;
  std::vector<httplib::Request> seen_;
  std::map<std::string, size_t> file_requests_;
};

}  // namespace korvan::update::testing
