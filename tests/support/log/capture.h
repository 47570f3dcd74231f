// Collects the lines the process logs, for tests that assert what was logged.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace korvan::log {

// Collects every line logged while it lives (in order, thread-safe), on top of whatever
// destination is installed (a log::Sink attached for its lifetime). Create and destroy it while
// no other thread logs (see log::attach).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Line> lines() const;
  std::vector<std::string> messages() const;
  // True when some line has exactly this level and message.
  bool contains(std::string_view level, std::string_view message) const;
  // Number of lines whose message is exactly `message`.
  size_t count(std::string_view message) const;
  void clear();

 private:
  class Lines;
  std::shared_ptr<Lines> lines_;
};

}  // namespace korvan::log
