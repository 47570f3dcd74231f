#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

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


// Logging is installed once per process, so each set-up runs in a child process (the death
// test's fork) with its standard output sent to a file that the test then reads.
void in_child(const std::filesystem::path& stdout_file, const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(3);
        body();
        spdlog::shutdown();
        std::fflush(stdout);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// Today's (UTC) log file name; a run that crosses midnight may have used yesterday's.
std::vector<std::string> todays_names() {
  auto now = std::chrono::system_clock::now();
  return {daily_file_name("agent.log", now), daily_file_name("agent.log", now - std::chrono::minutes(1))};
}

std::string read_daily_file(const std::filesystem::path& dir) {
  for (const auto& name : todays_names()) {
    if (std::filesystem::exists(dir / name)) return testing::read_file(dir / name);
  }
  ADD_FAILURE() << "no daily log file in " << dir;
  return "";
}

// True when `text` is exactly the two lines logged by the tests below, each with its UTC time:
// "2026-12-14T10:00:00.123456Z  INFO hello 1" and "...Z  WARN careful".
bool is_plain_pair(std::string_view text) {
  auto timed = [](std::string_view line, std::string_view rest) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
    if (line.size() != shape.size() + rest.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
      if (!ok) return false;
    }
    return line.substr(shape.size()) == rest;
  };
  size_t first = text.find('\n');
  if (first == std::string_view::npos || text.empty() || text.back() != '\n') return false;
  return timed(text.substr(0, first), "  INFO hello 1") &&
         timed(text.substr(first + 1, text.size() - first - 2), "  WARN careful");
}

// The text after the WARN line that says why no file is written (which must come first).
std::string without_refusal(const std::string& printed) {
  const size_t nl = printed.find('\n');
  if (nl == std::string::npos || printed.find(" WARN Not logging to a file: ") > nl) return "<no refusal line>";
  return printed.substr(nl + 1);
}

TEST(LogSetup, DirectoryGetsTheDailyFileAndStandardOutputTheSameLines) {
  testing::TempDir tmp;
  auto dir = tmp / "var" / "log" / "korvan";  // created with its parents
  auto out = tmp / "stdout";
  in_child(out, [&] {
    set_env("QUILLMAR_LOG_DIR", dir.c_str());
    set_env("NO_COLOR", "1");
    setup(options_from_env());
    spdlog::info("hello {}", 1);
    spdlog::debug("not admitted");
    spdlog::warn("careful");
  });
  std::string file = read_daily_file(dir);
  EXPECT_TRUE(is_plain_pair(file)) << file;
  std::string printed = testing::read_file(out);
  EXPECT_TRUE(is_plain_pair(printed)) << printed;
}

TEST(LogSetup, DirectoryThatCannotBeCreatedFallsBackToStandardOutput) {
  testing::TempDir tmp;
  testing::write_file(tmp / "file", "not a directory");
  auto out = tmp / "stdout";
  in_child(out, [&] {
    set_env("QUILLMAR_LOG_DIR", (tmp / "file" / "logs").c_str());
    set_env("NO_COLOR", "1");
    setup(options_from_env());
    spdlog::info("hello {}", 1);
    spdlog::warn("careful");
  });
  EXPECT_FALSE(std::filesystem::exists(tmp / "file" / "logs"));
  std::string printed = testing::read_file(out);
  EXPECT_TRUE(is_plain_pair(without_refusal(printed))) << printed;
}

TEST(LogSetup, FileThatCannotBeOpenedFallsBackToStandardOutput) {
  testing::TempDir tmp;
  for (const auto& name : todays_names()) std::filesystem::create_directories(tmp / "logs" / name);
  auto out = tmp / "stdout";
  in_child(out, [&] {
    setup(Options{.dir = tmp / "logs", .file_name = "agent.log", .to_stdout = false, .color = false});
    spdlog::info("hello {}", 1);
    spdlog::warn("careful");
  });
  std::string printed = testing::read_file(out);
  EXPECT_TRUE(is_plain_pair(printed)) << printed;
}

TEST(LogSetup, EmptyDirectoryMeansTheWorkingDirectory) {
  testing::TempDir tmp;
  auto out = tmp / "stdout";
  in_child(out, [&] {
    if (::chdir(tmp.path().c_str()) != 0) std::_Exit(4);
    set_env("QUILLMAR_LOG_DIR", "");
    set_env("NO_COLOR", "1");
    setup(options_from_env());
    spdlog::info("hello {}", 1);
    spdlog::warn("careful");
  });
  std::string file = read_daily_file(tmp.path());
  EXPECT_TRUE(is_plain_pair(file)) << file;
}

TEST(LogSetup, ColourOnStandardOutputUnlessNoColorIsSet) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    testing::TempDir tmp;
    auto out = tmp / "stdout";
    in_child(out, [&] {
      set_env("QUILLMAR_LOG_DIR", nullptr);
      set_env("NO_COLOR", c.no_color);
      setup(options_from_env());
      spdlog::info("hello");
    });
    std::string printed = testing::read_file(out);
    EXPECT_EQ(printed.find('\x1b') != std::string::npos, c.coloured) << (c.no_color ? c.no_color : "(unset)");
    EXPECT_THAT(printed, ::testing::HasSubstr("hello\n"));
  }
}

TEST(LogSetup, ObserversAttachedBeforeSetUpKeepTheirLines) {
  testing::TempDir tmp;
  auto out = tmp / "stdout";
  in_child(out, [&] {
    Capture capture;
    spdlog::info("before");
    setup(Options{.dir = std::nullopt, .file_name = "agent.log", .to_stdout = true, .color = false});
    spdlog::warn("after");
    if (capture.lines() != std::vector<Line>{{"INFO", "before"}, {"WARN", "after"}}) std::_Exit(5);
  });
}

TEST(Log, DetachedSinkSeesNoLaterLines) {
  struct Counting final : Sink {
    std::vector<Line> seen;
    void write(const Line& line) override { seen.push_back(line); }
  };
  auto sink = std::make_shared<Counting>();
  attach(sink);
  spdlog::error("seen");
  detach(sink);
  spdlog::error("not seen");
  EXPECT_EQ(sink->seen, (std::vector<Line>{{"ERROR", "seen"}}));
}

// Captures come and go while other threads log, as a test's capture does while a runtime it
// made still says its last lines: no line goes to a capture that has gone, none is torn. (In a
// child, whose standard output goes to a file.)
TEST(Log, ObserversComeAndGoWhileOtherThreadsLog) {
  testing::TempDir tmp;
  in_child(tmp / "stdout", [] {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
      loggers.emplace_back([&stop, t] {
        while (!stop.load()) spdlog::warn("from thread {}", t);
      });
    }
    bool torn = false;
    for (int i = 0; i < 300; ++i) {
      Capture capture;
      for (const Line& line : capture.lines()) {
        if (line.level != "WARN" || !line.message.starts_with("from thread ")) torn = true;
      }
    }
    stop = true;
    for (auto& t : loggers) t.join();
    if (torn) std::_Exit(4);
  });
}

TEST(LogSetup, SecondSetUpChangesNothing) {
  testing::TempDir tmp;
  auto out = tmp / "stdout";
  in_child(out, [&] {
    setup(Options{.dir = std::nullopt, .file_name = "agent.log", .to_stdout = true, .color = false});
    setup(Options{.dir = tmp / "logs", .file_name = "agent.log", .to_stdout = false, .color = false});
    spdlog::info("hello {}", 1);
    spdlog::warn("careful");
  });
  EXPECT_FALSE(std::filesystem::exists(tmp / "logs"));
  std::string printed = testing::read_file(out);
  EXPECT_TRUE(is_plain_pair(printed)) << printed;
}

// Root (these tests run as root) logging into a folder another account can steer: the folder is
// refused, or the planted day's file is neither followed nor waited on; the lines still reach
// standard output and nothing is made where the plant points.
TEST(LogSetup, FoldersAndFilesAnotherAccountCanSteerAreNotWritten) {
  const auto user = testing::account("nobody");
  auto day_names = [] {
    const auto names = todays_names();
    return std::set<std::string>(names.begin(), names.end());
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& logs, const std::filesystem::path& target)> plant;
    std::string refusal;  // the WARN's reason; empty when the folder is taken but the file is not
  };
  const Case cases[] = {
      {"folder owned by another account",
       [&](const auto& logs, const auto&) {
         std::filesystem::create_directory(logs);
         ASSERT_EQ(::chown(logs.c_str(), user.uid, user.gid), 0);
       },
       fmt::format(" belongs to uid {}, not to uid 0", user.uid)},
      {"folder writable by others",
       [](const auto& logs, const auto&) {
         std::filesystem::create_directory(logs);
         std::filesystem::permissions(logs, std::filesystem::perms(0777));
       },
       " is writable by other users"},
      {"folder is a link",
       [](const auto& logs, const auto& target) {
         std::filesystem::create_directory(target);
         std::filesystem::create_directory_symlink(target, logs);
       },
       " is a link"},
      {"day's file is a link",
       [&](const auto& logs, const auto& target) {
         std::filesystem::create_directory(logs);
         for (const auto& name : day_names()) std::filesystem::create_symlink(target / name, logs / name);
       },
       ""},
      {"day's file is a FIFO",
       [&](const auto& logs, const auto&) {
         std::filesystem::create_directory(logs);
         for (const auto& name : day_names()) ASSERT_EQ(::mkfifo((logs / name).c_str(), 0644), 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp(0755);
    // The folders sit in one the other account owns, as a temporary directory's would.
    const auto theirs = tmp / "theirs";
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), user.uid, user.gid), 0);
    const auto logs = theirs / "logs";
    const auto target = tmp / "target";
    c.plant(logs, target);
    auto out = tmp / "stdout";
    in_child(out, [&] {
      setup(Options{.dir = logs, .file_name = "agent.log", .to_stdout = false, .color = false});
      spdlog::info("hello {}", 1);
      spdlog::warn("careful");
    });
    std::string printed = testing::read_file(out);
    if (!c.refusal.empty()) {
      EXPECT_THAT(printed, ::testing::HasSubstr(c.refusal));
      printed = without_refusal(printed);
    }
    EXPECT_TRUE(is_plain_pair(printed)) << printed;
    for (const auto& name : todays_names()) EXPECT_FALSE(std::filesystem::exists(target / name)) << name;
  }
}

}  // namespace
}  // namespace korvan::log
