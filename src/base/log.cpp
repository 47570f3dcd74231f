#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/fd.h"
#include "base/file.h"

namespace korvan::log {

namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "ERROR";
    default: return "";
  }
}

// The level as five columns, right aligned, as "%L" would print it with our names.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto text = level_text(msg.level);
    for (size_t i = text.size(); i < 5; ++i) dest.push_back(' ');
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool color) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  f->set_pattern(color ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v" : "%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  return f;
}

std::string utc_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A file per UTC day, named "{base}.{date}"; files of earlier days are kept. Each file is opened
// relative to the folder's handle and without following a link, and only a regular file is
// written: a link or FIFO planted under the day's name is never followed or waited on.
class DailyUtcSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DailyUtcSink(Fd dir, std::string base) : dir_(std::move(dir)), base_(std::move(base)) {}

  bool open_for(std::chrono::system_clock::time_point t) {
    std::string date = utc_date(t);
    if (file_ && date == date_) return true;
    if (file_) std::fclose(file_);
    file_ = nullptr;
    date_ = date;
    const std::string name = daily_file_name(base_, t);
    Fd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   0644));
    struct stat st{};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    file_ = ::fdopen(fd.get(), "a");
    if (file_) (void)fd.release();
    return file_ != nullptr;
  }
  ~DailyUtcSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!open_for(msg.time)) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), file_);
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  Fd dir_;
  std::string base_;
  std::string date_;
  std::FILE* file_ = nullptr;
};

std::once_flag g_setup_once;

// Passes lines to the attached log::Sinks: the one spdlog sink type that setup carries over. Its
// list is its own and locked, so observers come and go while other threads log.
class ObserverSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void add(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(mutex_);
    sinks_.push_back(std::move(sink));
  }
  void remove(const Sink* sink) {
    std::lock_guard lock(mutex_);
    std::erase_if(sinks_, [&](const std::shared_ptr<Sink>& s) { return s.get() == sink; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (sinks_.empty()) return;
    const Line line{std::string(level_text(msg.level)), std::string(msg.payload.data(), msg.payload.size())};
    for (auto& s : sinks_) s->write(line);
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// The process's one ObserverSink, in the default logger's destinations from the first call on.
ObserverSink& observers() {
  static const std::shared_ptr<ObserverSink> hub = [] {
    auto made = std::make_shared<ObserverSink>();
    spdlog::default_logger()->sinks().push_back(made);
    return made;
  }();
  return *hub;
}

}  // namespace

std::string daily_file_name(const std::string& base, std::chrono::system_clock::time_point t) {
  return base + "." + utc_date(t);
}

Options options_from_env(std::string file_name) {
  Options o;
  o.file_name = std::move(file_name);
  if (const char* dir = std::getenv("QUILLMAR_LOG_DIR")) o.dir = std::filesystem::path(dir);
  const char* no_color = std::getenv("NO_COLOR");
  o.color = !(no_color && *no_color);
  return o;
}

void setup(const Options& options) {
  std::call_once(g_setup_once, [&] {
    std::vector<spdlog::sink_ptr> sinks;
    std::optional<std::string> refused;
    if (options.dir) {
      // A folder another account owns or may write would let it choose what the agent's files
      // become (a link planted under the day's name, say), and the agent often runs as root.
      Result<Fd> dir = files::open_own_dir(*options.dir, 0755, false);
      if (!dir) {
        refused = dir.error().full();
      } else {
        auto file = std::make_shared<DailyUtcSink>(std::move(*dir), options.file_name);
        if (file->open_for(std::chrono::system_clock::now())) {
          file->set_formatter(make_formatter(false));
          sinks.push_back(file);
        }
      }
    }
    if (options.to_stdout || sinks.empty()) {
      spdlog::sink_ptr out;
      if (options.color) {
        // Colour codes go out whether or not standard output is a terminal (launchd sends it to
        // a file); NO_COLOR is the one way to turn them off.
        auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
        out = s;
      } else {
        out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      }
      out->set_formatter(make_formatter(options.color));
      sinks.push_back(out);
    }
    auto logger = std::make_shared<spdlog::logger>("korvan", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    // Observers attached before set-up stay attached.
    for (auto& s : spdlog::default_logger()->sinks()) {
      if (std::dynamic_pointer_cast<ObserverSink>(s)) logger->sinks().push_back(s);
    }
    spdlog::set_default_logger(logger);
    if (refused) spdlog::warn("Not logging to a file: {}", *refused);
  });
}

void prepare_observers() { (void)observers(); }

void attach(std::shared_ptr<Sink> sink) { observers().add(std::move(sink)); }

void detach(const std::shared_ptr<Sink>& sink) { observers().remove(sink.get()); }

}  // namespace korvan::log
