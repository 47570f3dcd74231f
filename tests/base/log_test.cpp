#include "base/log.h"

#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

namespace korvan::log {
namespace {

TEST(Log, CaptureKeepsLevelsAndOrder) {
  Capture capture;
  spdlog::info("first {}", 1);
  spdlog::warn("second");
  spdlog::error("third");
  spdlog::debug("filtered out");
  EXPECT_EQ(capture.lines(), (std::vector<Line>{{"INFO", "first 1"}, {"WARN", "second"}, {"ERROR", "third"}}));
}

TEST(Log, DailyFileNameUsesUtcDate) {
  using namespace std::chrono;
  // 2026-12-14T23:59:59Z
  auto t = system_clock::time_point(seconds(1797292799));
  EXPECT_EQ(daily_file_name("agent.log", t), "agent.log.2026-12-14");
  EXPECT_EQ(daily_file_name("agent.log", t + seconds(1)), "agent.log.2026-12-15");
}

}  // namespace
}  // namespace korvan::log
