#include "support/log/capture.h"

#include <mutex>

#include <spdlog/spdlog.h>

namespace korvan::log {

namespace {
// Before main, while no thread logs: captures made later, while a runtime's threads log, only
// touch the observers' own locked list.
[[maybe_unused]] const bool g_observers_ready = (prepare_observers(), true);
}  // namespace

class Capture::Lines final : public Sink {
 public:
  void write(const Line& line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  std::vector<Line> get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

Capture::Capture() : lines_(std::make_shared<Lines>()) {
  attach(lines_);
  // A test that closed the filter above INFO would otherwise capture nothing.
  auto logger = spdlog::default_logger();
  if (logger->level() > spdlog::level::info) logger->set_level(spdlog::level::info);
}

Capture::~Capture() { detach(lines_); }

std::vector<Line> Capture::lines() const { return lines_->get(); }

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& l : lines()) out.push_back(l.message);
  return out;
}

bool Capture::contains(std::string_view level, std::string_view message) const {
  for (auto& l : lines()) {
    if (l.level == level && l.message == message) return true;
  }
  return false;
}

size_t Capture::count(std::string_view message) const {
  size_t n = 0;
  for (auto& l : lines()) n += l.message == message;
  return n;
}

void Capture::clear() { lines_->clear(); }

}  // namespace korvan::log
