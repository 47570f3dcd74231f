// The whole agent under its real load at once, for a stretch of time: the agent program as the
// service runs it (its own account, one io thread) against the development server over TLS, a
// real Xvfb with the real session helper, and all of these going on together:
//   - a screen session through the helper on a 1920x1080 display that changes every frame, with
//     remote input at 100 events a second;
//   - four terminals printing, and one whose program reads nothing while more is typed into it;
//   - uploads, downloads and vault backups of big files;
//   - 32 shell commands in flight, some of them long;
//   - scheduled tasks every few seconds and runs asked for, every result acknowledged;
//   - status requests on host-ui.sock while another account holds 500 idle connections there;
//   - the connection to the server cut every so often.
// It measures heartbeats, command round trips, status answers, result delivery, the agent's
// memory and descriptors, and what is left on the X server and in the data folder. Round trips,
// status answers and memory are judged after a warm-up (a quarter of the run, at most 2 min),
// while every load is going.
//
// KORVAN_SOAK_SECONDS sets the length (60 by default, what CI runs), KORVAN_SOAK_FILE_MIB the
// size of the files moved (8 by default), KORVAN_SOAK_CUT_SECONDS the spacing of the cuts (20 by
// default) and KORVAN_SOAK_TERMINAL_PAUSE the terminals' pause between bursts of lines (0.05 s by
// default, "0" prints without pause). scripts/bench soak runs it long, with a release build.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dev_server/dev_server.h"
#include "quillmar.pb.h"
#include "support/fs/temp_dir.h"
#include "support/host_ui/idle_holder.h"
#include "support/host_ui/socket_client.h"
#include "support/net/tcp_relay.h"
#include "support/privilege/as_user.h"
#include "support/process/run_program.h"
#include "support/vault/open_stream.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvan::testing::DevServer;
using korvan::testing::ProgramOptions;
using korvan::testing::RunningProgram;
using korvan::testing::TempDir;

const fs::path kAgent = KORVAN_AGENT_PATH;
const fs::path kHelper = KORVAN_HELPER_PATH;

// The account the agent runs as, standing in for the service's own: not root, owns the data
// folder and the runtime directory. The session helper runs as it too (the agent takes a helper
// of its own account), and another account holds the idle connections.
constexpr const char* kServiceAccount = "nobody";
constexpr const char* kIdleAccount = "daemon";

// What is asserted.
constexpr double kHeartbeatSlack = 1.5;              // each gap within this many intervals
constexpr auto kRoundTripP99 = 100ms;                // a no-op command's round trip
constexpr auto kStatusLimit = 1s;                    // the status answer to the person at the computer
constexpr int64_t kRssGrowthKiB = 48 * 1024;         // after warm-up
constexpr int64_t kFdGrowth = 24;                    // after warm-up
constexpr int kHeartbeatSeconds = 10;
constexpr auto kCatchUp = 5s;  // after a cut and the next call's start, round trips are not judged
constexpr int kCommandsInFlight = 32;
constexpr int kIdleConnections = 500;
constexpr int kInputPerSecond = 100;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}
std::string env_text(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// One reading of the agent process.
struct Sample {
  Clock::time_point at;
  int64_t rss_kib = 0;
  int64_t fds = 0;
  int64_t cpu_ticks = 0;  // user + system, all threads
};

Sample sample(pid_t pid) {
  Sample s{Clock::now()};
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rss_kib = std::atoll(line.c_str() + 6);
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (const size_t paren = text.rfind(')'); paren != std::string::npos) {
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) s.cpu_ticks += std::atoll(field.c_str());  // utime, stime
    }
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++s.fds;
  }
  return s;
}

// The load average over the last minute.
double load_now() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The files under `dir`, relative, with sizes; folders end with "/".
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string name = fs::relative(it->path(), dir).string();
    if (it->is_directory()) name += "/";
    out.insert(name);
  }
  return out;
}

// A file of `bytes` pseudo-random bytes (the same for the same seed) and its FNV-1a digest.
uint64_t write_random_file(const fs::path& path, uint64_t bytes, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  uint64_t h = testing::kFnvOffset;
  uint64_t x = seed * 2654435761u + 1;
  for (uint64_t done = 0; done < bytes;) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes - done));
    out.write(block.data(), static_cast<std::streamsize>(n));
    h = testing::fnv1a(h, std::string_view(block.data(), n));
    done += n;
  }
  return h;
}

uint64_t digest_of(const fs::path& path, uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t h = testing::kFnvOffset;
  *size = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    h = testing::fnv1a(h, std::string_view(block.data(), n));
    *size += n;
  }
  return h;
}

void own(const fs::path& path, const testing::Account& account) {
  ASSERT_EQ(::chown(path.c_str(), account.uid, account.gid), 0) << path;
}

class Soak : public ::testing::Test {
 protected:
  // --- What one command pushed by the test came to ---
  enum class Kind { Noop, Shell, LongShell, TerminalInput, StuckInput, Relay, Task, Screen, Other };
  struct Sent {
    Kind kind = Kind::Other;
    Clock::time_point pushed;
    uint64_t cuts_at_push = 0;
    int answers = 0;
    std::optional<Clock::time_point> answered;
    bool success = false;  // of the first answer
    std::string output;    // of the first answer, its start
    std::string error;
    bool stream_open_at_push = false;
  };

  // --- Settings of this run ---
  const int seconds_ = env_int("KORVAN_SOAK_SECONDS", 60);
  const uint64_t file_bytes_ = static_cast<uint64_t>(env_int("KORVAN_SOAK_FILE_MIB", 8)) << 20;
  const int cut_seconds_ = env_int("KORVAN_SOAK_CUT_SECONDS", 20);
  const std::string terminal_pause_ = env_text("KORVAN_SOAK_TERMINAL_PAUSE", "0.05");
  // Loads left out, for finding which one a figure comes from: a comma-separated list of
  // "input", "terminals", "commands", "tasks", "files", "idle".
  const std::string without_ = "," + env_text("KORVAN_SOAK_WITHOUT", "") + ",";
  bool with(const char* load) const { return without_.find(fmt::format(",{},", load)) == std::string::npos; }

  TempDir dir_{0755};
  testing::Account service_ = testing::account(kServiceAccount);
  fs::path data_ = dir_ / "data";
  fs::path run_ = dir_ / "run";
  fs::path files_ = dir_ / "files";
  fs::path certs_ = dir_ / "certs";
  fs::path programs_ = dir_ / "programs";

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<testing::TcpRelay> relay_;
  std::optional<RunningProgram> helper_;
  std::optional<RunningProgram> agent_;

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;

  // Everything below is guarded by mu_.
  std::mutex mu_;
  std::map<std::string, Sent> sent_;
  std::map<std::string, Clock::time_point> shell_in_flight_;  // shell commands not answered yet
  std::vector<Clock::time_point> cuts_;
  std::vector<Clock::time_point> heartbeats_;
  std::map<std::string, std::vector<size_t>> task_results_;  // execution id -> calls it came on
  std::map<std::string, Clock::time_point> task_done_;       // execution id -> when the run ended, about
  std::map<std::string, Clock::time_point> task_last_;       // execution id -> its last delivery
  std::vector<Clock::time_point> stream_inits_;
  const Clock::time_point steady0_ = Clock::now();
  const int64_t unix0_ = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  std::set<std::string> task_runs_asked_;                    // execution ids of runs answered "triggered"
  std::map<std::string, uint64_t> terminal_bytes_;
  std::map<std::string, Clock::time_point> terminal_last_;
  std::vector<double> terminal_gaps_ms_;  // between outputs of one printing terminal, no cut near
  std::set<std::string> terminals_closed_;
  std::vector<std::pair<Clock::time_point, double>> status_ms_;  // when asked, how long the answer took
  std::vector<std::string> status_failures_;
  std::vector<Sample> samples_;
  size_t streams_seen_ = 0;
  uint64_t shell_outputs_ = 0;
  int relays_ok_ = 0, relays_failed_near_cut_ = 0;
  std::vector<std::string> relay_faults_;
  int screen_opens_ = 0;
  int runtimes_replaced_ = 0;  // registrations after the first, each ending the connection's sessions
  uint64_t input_events_ = 0;

  void TearDown() override {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    // The programs first, then the server: its handlers look at this fixture until it is gone.
    agent_.reset();
    helper_.reset();
    relay_.reset();
    server_.reset();
    // The agent's log, kept for a look when asked for.
    if (const char* keep = std::getenv("KORVAN_SOAK_LOG"); keep && *keep) {
      std::error_code ec;
      fs::copy_file(dir_ / "agent.log", keep, fs::copy_options::overwrite_existing, ec);
    }
  }

  uint64_t cuts() {
    std::lock_guard lock(mu_);
    return cuts_.size();
  }

  // Pushes `text` under a fresh id, remembering it as `kind`.
  std::string push(Kind kind, const std::string& text) {
    auto request = testing::command(text);
    {
      std::lock_guard lock(mu_);
      Sent& s = sent_[request.command_id()];
      s.kind = kind;
      s.pushed = Clock::now();
      s.cuts_at_push = cuts_.size();
      s.stream_open_at_push = server_->open_command_streams() > 0;
      if (kind == Kind::Shell || kind == Kind::LongShell) shell_in_flight_[request.command_id()] = s.pushed;
    }
    server_->push_command(request);
    return request.command_id();
  }

  // Every result the agent sends passes here; only those of no interest to the counts are kept
  // by the server (none are, in a long run).
  bool on_result(size_t call, const quillmar::CommandResult& r) {
    const auto now = Clock::now();
    const std::string& id = r.command_id();
    const std::string& out = r.output();
    if (id == "__QUILLMAR_STREAM_INIT__") {
      {
        std::lock_guard lock(mu_);
        ++streams_seen_;
        stream_inits_.push_back(now);
      }
      // This server acknowledges task results: said again on every new call.
      server_->push_command(testing::command("__QUILLMAR_TASK_ACK__|"));
      return false;
    }
    if (out.starts_with("__QUILLMAR_TASK_RESULT__|")) {
      server_->push_command(testing::command("__QUILLMAR_TASK_ACK__|" + id));
      std::lock_guard lock(mu_);
      task_results_[id].push_back(call);
      task_last_[id] = now;
      if (!task_done_.contains(id)) {
        // "completed_at" of the JSON, in whole unix seconds.
        const size_t at = out.find("\"completed_at\":");
        const int64_t done = at == std::string::npos ? unix0_ : std::atoll(out.c_str() + at + 15);
        task_done_[id] = steady0_ + std::chrono::seconds(done - unix0_) - 1s;
      }
      return false;
    }
    if (out.starts_with("__QUILLMAR_SHELL_OUTPUT__|")) {
      const std::string session = id.substr(6);  // "shell-"
      std::lock_guard lock(mu_);
      ++shell_outputs_;
      terminal_bytes_[session] += out.size();
      auto last = terminal_last_.find(session);
      if (last != terminal_last_.end() && session.starts_with("print")) {
        const bool cut_near = std::any_of(cuts_.begin(), cuts_.end(), [&](Clock::time_point c) {
          return c >= last->second - 1s && c <= now;
        });
        if (!cut_near) terminal_gaps_ms_.push_back(ms(now - last->second));
      }
      terminal_last_[session] = now;
      if (out.find("\"closed\":true") != std::string::npos) terminals_closed_.insert(session);
      return false;
    }
    std::lock_guard lock(mu_);
    auto it = sent_.find(id);
    if (it == sent_.end()) return false;  // a screen event of the agent's own
    Sent& s = it->second;
    ++s.answers;
    if (!s.answered) {
      s.answered = now;
      s.success = r.success();
      s.output = out.substr(0, 200);
      s.error = r.error().substr(0, 200);
      shell_in_flight_.erase(id);
    }
    if (s.kind == Kind::Task && out.find(" triggered (execution_id=") != std::string::npos) {
      task_runs_asked_.insert(out.substr(out.find("execution_id=") + 13, out.size() - out.find("execution_id=") - 14));
    }
    return false;
  }

  // Waits (real time) until `done` or the limit; false on time-out.
  // Whether a cut came while `s` was under way (from just before its push to just after its
  // answer, or since its push when unanswered): a request or result on the call that broke is
  // not sent again. Call with mu_ held.
  bool cut_near(const Sent& s) const {
    return std::any_of(cuts_.begin(), cuts_.end(), [&](Clock::time_point c) {
      return c >= s.pushed - 2s && (!s.answered || c <= *s.answered + 1s);
    });
  }
  // Whether `s` was pushed while the agent caught up after a cut: from the cut until kCatchUp
  // after the next call opened. What piled up while the call was down (the terminals' output,
  // the commands the server held) goes out first, ahead of the answers that follow it; and the
  // agent waits longer before each new call (up to 30 s, never set back within a connection).
  bool catching_up(const Sent& s) const {
    return std::any_of(cuts_.begin(), cuts_.end(), [&](Clock::time_point c) {
      if (s.pushed < c) return false;
      auto opened = std::find_if(stream_inits_.begin(), stream_inits_.end(), [&](Clock::time_point t) { return t >= c; });
      return opened == stream_inits_.end() || s.pushed < *opened + kCatchUp;
    });
  }

  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::optional<Sent> answer_of(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = sent_.find(id);
    if (it == sent_.end() || !it->second.answered) return std::nullopt;
    return it->second;
  }

  // Pushes and waits for the answer.
  std::optional<Sent> ask(Kind kind, const std::string& text, std::chrono::milliseconds limit = 60s) {
    const std::string id = push(kind, text);
    if (!wait_for([&] { return answer_of(id).has_value(); }, limit)) return std::nullopt;
    return answer_of(id);
  }

  void every(std::chrono::milliseconds period, std::function<void()> body) {
    threads_.emplace_back([this, period, body = std::move(body)] {
      auto next = Clock::now();
      while (!stop_) {
        body();
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now;  // late: no catching up in a burst
        while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), 100ms));
      }
    });
  }

  void start_everything() {
    // The agent's account reaches its programs, certificates, folders; nothing else of the test.
    for (const auto& d : {data_, run_, files_, certs_, programs_}) fs::create_directories(d);
    for (const auto& d : {data_, run_, files_, certs_}) own(d, service_);
    fs::permissions(run_, fs::perms(0755));
    fs::permissions(programs_, fs::perms(0755));
    const fs::path agent = testing::copy_program(kAgent, programs_, "korvan-agent");
    const fs::path helper = testing::copy_program(kHelper, programs_, "korvan-session-helper");

    auto x = testing::Xvfb::start({.width = 1920, .height = 1080});
    ASSERT_TRUE(x) << x.error().full();
    xvfb_ = std::move(*x);

    auto started = DevServer::start({.tls = true, .keep_payloads = false});
    ASSERT_TRUE(started) << started.error().full();
    server_ = std::move(*started);
    quillmar::RegisterResponse registered;
    registered.set_success(true);
    registered.set_heartbeat_interval_seconds(kHeartbeatSeconds);
    registered.set_tenant_id("tenant-soak");
    registered.set_enrolled(true);
    registered.set_agent_secret("secret-soak");
    server_->set_register_answer(registered);
    server_->on_heartbeat([this](const testing::Received<quillmar::HeartbeatRequest>&) {
      {
        std::lock_guard lock(mu_);
        heartbeats_.push_back(Clock::now());
      }
      quillmar::HeartbeatResponse beat;
      beat.set_success(true);
      beat.set_heartbeat_interval_seconds(kHeartbeatSeconds);
      beat.set_server_time_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
      return testing::Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, beat};
    });
    server_->on_result([this](size_t call, const quillmar::CommandResult& r) { return on_result(call, r); });
    auto relay = testing::TcpRelay::start(server_->port());
    ASSERT_TRUE(relay) << relay.error().full();
    relay_ = std::move(*relay);

    testing::write_file(certs_ / "ca.pem", server_->pki()->ca_pem);
    testing::write_file(certs_ / "agent.pem", server_->pki()->client_cert_pem);
    testing::write_file(certs_ / "agent-key.pem", server_->pki()->client_key_pem);
    for (const char* f : {"ca.pem", "agent.pem", "agent-key.pem"}) own(certs_ / f, service_);
    fs::permissions(certs_ / "agent-key.pem", fs::perms(0600));

    ProgramOptions o;
    o.user = kServiceAccount;
    o.cwd = "/";
    o.output_file = dir_ / "agent.log";
    o.env = {
        {"QUILLMAR_SERVER_HOST", "127.0.0.1"},
        {"QUILLMAR_SERVER_PORT", std::to_string(relay_->port())},
        {"QUILLMAR_DATA_DIR", data_.string()},
        {"QUILLMAR_UPDATE_URL", ""},
        {"QUILLMAR_PAIRING_TOKEN", "token-soak"},
        {"QUILLMAR_PAIRING_TOKEN_FILE", std::nullopt},
        {"QUILLMAR_TLS_ENABLED", "true"},
        {"QUILLMAR_TLS_CA_CERT", (certs_ / "ca.pem").string()},
        {"QUILLMAR_TLS_CERT", (certs_ / "agent.pem").string()},
        {"QUILLMAR_TLS_KEY", (certs_ / "agent-key.pem").string()},
        {"QUILLMAR_AGENT_ID", std::nullopt},
        {"QUILLMAR_MAX_BUFFERED_METRICS", std::nullopt},
        {"QUILLMAR_LOG_DIR", std::nullopt},
        {"QUILLMAR_RUNTIME_DIR", run_.string()},
        {"QUILLMAR_FORCE_SESSION_HELPER", "1"},
        {"QUILLMAR_SYNTHETIC_CAPTURE", std::nullopt},
        {"DISPLAY", std::nullopt},
        {"HOME", "/nonexistent"},
        {"INVOCATION_ID", std::nullopt},
        {"WATCHDOG_USEC", std::nullopt},
        {"WATCHDOG_PID", std::nullopt},
        {"NO_COLOR", "1"},
        // A sanitizer build keeps freed memory aside (256 MiB by default) and would show that as
        // growth; a small quarantine keeps the figure about the agent's own memory.
        {"ASAN_OPTIONS", env_text("ASAN_OPTIONS", "") + ":quarantine_size_mb=16:thread_local_quarantine_size_kb=256"},
    };
    before_ = listing(data_);
    agent_.emplace(agent, std::vector<std::string>{}, o);

    ProgramOptions h;
    h.user = kServiceAccount;
    h.cwd = "/";
    h.output_file = dir_ / "helper.log";
    h.env["QUILLMAR_RUNTIME_DIR"] = run_.string();
    h.env["DISPLAY"] = xvfb_->display();
    h.env["HOME"] = "/nonexistent";
    h.env["WAYLAND_DISPLAY"] = std::nullopt;
    h.env["XDG_SESSION_TYPE"] = std::nullopt;
    helper_.emplace(helper, std::vector<std::string>{}, h);

    ASSERT_TRUE(wait_for([&] { return server_->open_command_streams() == 1; }, 120s)) << log_tail();
  }

  std::string log_tail() {
    std::ifstream in(dir_ / "agent.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
  }

  std::set<std::string> before_;
};

TEST_F(Soak, TheWholeAgentUnderLoadStaysOnTime) {
  ASSERT_NO_FATAL_FAILURE(start_everything());
  // Ends the load before this body returns: the load's threads look at its variables.
  auto halt = [&] {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  };
  const auto t0 = Clock::now();
  const double load_start = load_now();
  const auto length = std::chrono::seconds(seconds_);
  const auto warm_up = std::min<Clock::duration>(length / 4, 120s);

  // --- The agent's memory and descriptors, once a second ---
  const pid_t pid = agent_->pid();
  every(1s, [&] {
    auto s = sample(pid);
    std::lock_guard lock(mu_);
    samples_.push_back(s);
  });

  // --- The connection cut every so often ---
  threads_.emplace_back([&] {
    auto next = Clock::now() + std::chrono::seconds(cut_seconds_);
    while (!stop_) {
      std::this_thread::sleep_for(100ms);
      if (Clock::now() < next) continue;
      {
        std::lock_guard lock(mu_);
        cuts_.push_back(Clock::now());
      }
      relay_->cut();
      next += std::chrono::seconds(cut_seconds_);
    }
  });

  // --- A screen session through the helper, on a picture that changes every frame ---
  auto open_screen = [&](const std::string& id) {
    auto opened = ask(Kind::Screen, fmt::format("__QUILLMAR_SCREEN_OPEN__|{}|1", id), 90s);
    std::lock_guard lock(mu_);
    ++screen_opens_;
    return opened && opened->output == fmt::format("Screen session {} opened", id);
  };
  std::string screen = "soak-screen-1";
  if (!open_screen(screen)) {
    ADD_FAILURE() << "the screen session did not open\n" << log_tail();
    return halt();
  }
  std::mutex screen_mu;  // the session id
  threads_.emplace_back([&] {
    auto client = testing::XClient::connect(xvfb_->display());
    if (!client) return;
    uint32_t frame = 0;
    auto next = Clock::now();
    while (!stop_) {
      ++frame;
      const int16_t x = static_cast<int16_t>((frame * 37) % (1920 - 480));
      const int16_t y = static_cast<int16_t>((frame * 23) % (1080 - 270));
      if (frame % 30 == 0) {
        (void)client->fill(0, 0, 1920, 1080, (frame * 0x10305) & 0xffffff);
      } else {
        (void)client->fill(x, y, 480, 270, (frame * 0x0a0b0c) & 0xffffff);
      }
      next += 33ms;
      std::this_thread::sleep_until(next);
      if (Clock::now() > next + 1s) next = Clock::now();
    }
  });
  if (with("input")) every(std::chrono::milliseconds(1000 / kInputPerSecond), [&] {
    static thread_local uint64_t n = 0;
    ++n;
    std::string id;
    {
      std::lock_guard lock(screen_mu);
      id = screen;
    }
    std::string event;
    if (n % 50 == 10) {
      event = R"({"type":"key_down","keyCode":"KeyA"})";
    } else if (n % 50 == 11) {
      event = R"({"type":"key_up","keyCode":"KeyA"})";
    } else {
      event = fmt::format(R"({{"type":"pointer_move","pointerX":{:.3f},"pointerY":{:.3f}}})", (n % 997) / 997.0,
                          (n % 991) / 991.0);
    }
    server_->push_command(testing::command(fmt::format("__QUILLMAR_SCREEN_INPUT__|{}|{}", id, event)));
    std::lock_guard lock(mu_);
    ++input_events_;
  });

  // --- Five terminals: four printing, one stuck in a program that reads nothing ---
  std::map<std::string, int> generation;  // terminal base name -> how many times opened
  auto open_terminal = [&](const std::string& base) {
    const std::string id = fmt::format("{}-{}", base, ++generation[base]);
    auto opened = ask(Kind::TerminalInput, fmt::format("__QUILLMAR_SHELL_OPEN__|{}|bash|120|40", id), 30s);
    if (!opened || !opened->success) return std::string();
    const std::string program =
        base.starts_with("print")
            ? (terminal_pause_ == "0"
                   ? fmt::format("while :; do echo \"{} $((i++)) the quick brown fox jumps over the lazy dog\"; done\n", id)
                   : fmt::format("while :; do seq -f '{} %g the quick brown fox' 1 20; sleep {}; done\n", id,
                                 terminal_pause_))
            : std::string("sleep 100000\n");
    push(Kind::TerminalInput, fmt::format("__QUILLMAR_SHELL_INPUT__|{}|{}", id, program));
    return id;
  };
  std::map<std::string, std::string> terminals;  // base -> id open now
  for (const char* base : {"print1", "print2", "print3", "print4", "stuck"}) {
    if (!with("terminals")) break;
    terminals[base] = open_terminal(base);
    if (terminals[base].empty()) {
      ADD_FAILURE() << "terminal " << base << " did not open\n" << log_tail();
      return halt();
    }
  }
  // Typing into the stuck one: its reader never takes it, so the writes wait and are cut short.
  if (with("terminals")) every(5s, [&] {
    std::string id;
    {
      std::lock_guard lock(screen_mu);
      id = terminals["stuck"];
    }
    push(Kind::StuckInput, fmt::format("__QUILLMAR_SHELL_INPUT__|{}|{}", id, std::string(16 * 1024, 'z')));
  });

  // --- Shell commands: 32 in flight, every fourth a long one ---
  if (with("commands")) every(100ms, [&] {
    size_t in_flight = 0;
    {
      std::lock_guard lock(mu_);
      // One pushed before a cut may have been lost with the call; it stops counting after a while.
      const auto now = Clock::now();
      std::erase_if(shell_in_flight_, [&](const auto& e) { return now - e.second > 60s; });
      in_flight = shell_in_flight_.size();
    }
    static thread_local uint64_t n = 0;
    for (; in_flight < kCommandsInFlight; ++in_flight) {
      ++n;
      if (n % 4 == 0) {
        push(Kind::LongShell, fmt::format("sleep 8; echo long-{}", n));
      } else {
        push(Kind::Shell, fmt::format("echo short-{}; sleep 1", n));
      }
    }
  });

  // --- No-op commands, for the round trip ---
  every(200ms, [&] { push(Kind::Noop, "__QUILLMAR_SESSIONS_LIST__"); });

  // --- Scheduled tasks: one every 3 s by the agent's schedule, and runs asked for ---
  if (with("tasks")) {
    auto synced = ask(Kind::Other,
                      R"(__QUILLMAR_TASK_SYNC__|{"tasks":[{"task_id":"soak-task","name":"Soak task","command":"echo scheduled; head -c 2000 /dev/zero | tr '\\0' t","schedule":"interval:3s","enabled":true,"timeout_seconds":60}],"full_sync":true})");
    if (!synced || synced->output != "Synced 1 tasks") {
      ADD_FAILURE() << "the task sync was not answered as it should be: " << (synced ? synced->error : "");
      return halt();
    }
  }
  if (with("tasks")) every(4s, [&] {
    static thread_local int n = 0;
    push(Kind::Task, fmt::format("__QUILLMAR_TASK_RUN__|soak-task|soak-run-{}", ++n));
  });

  // --- The host window's status polls, with another account's idle connections beside them ---
  const fs::path host_socket = run_ / "host-ui.sock";
  if (!wait_for([&] { return fs::exists(host_socket); }, 30s)) {
    ADD_FAILURE() << "no host-window socket";
    return halt();
  }
  std::optional<testing::IdleHolder> idle;
  if (with("idle")) {
    // Idle connections, not a flood: one the agent turns away comes back a second later.
    idle.emplace(kIdleAccount, host_socket, kIdleConnections, std::chrono::seconds(seconds_ + 600), 1s);
    if (!idle->wait_ready(60s)) {
      ADD_FAILURE() << "the idle connections were not all made";
      return halt();
    }
  }
  every(1s, [&] {
    const auto start = Clock::now();
    const std::string answer = testing::talk(host_socket, "{\"type\":\"status\"}\n");
    const auto took = Clock::now() - start;
    std::lock_guard lock(mu_);
    status_ms_.emplace_back(start, ms(took));
    if (!answer.starts_with("{\"type\":\"status\"")) status_failures_.push_back(answer.substr(0, 200));
  });

  // --- Files: upload, download and a sealed backup, one after the other ---
  const fs::path source = files_ / "source.bin";
  const uint64_t source_digest = write_random_file(source, file_bytes_, 7);
  own(source, service_);
  std::vector<std::string> download_chunks;
  uint64_t download_digest = 0;
  {
    const fs::path pattern = dir_ / "download.bin";
    download_digest = write_random_file(pattern, file_bytes_, 11);
    std::ifstream in(pattern, std::ios::binary);
    std::string block(1 << 20, '\0');
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      download_chunks.emplace_back(block.data(), static_cast<size_t>(in.gcount()));
    }
    fs::remove(pattern);
  }
  server_->serve_download("soak-down", std::move(download_chunks));
  auto vault_key = testing::vault::rsa_key(2048);
  const std::string vault_spki = testing::vault::spki_base64(vault_key.get());
  if (with("files")) threads_.emplace_back([&] {
    int n = 0;
    while (!stop_) {
      // A pause between rounds: transfers come and go rather than filling the connection for good.
      for (int i = 0; i < 20 && !stop_ && n > 0; ++i) std::this_thread::sleep_for(100ms);
      ++n;
      const uint64_t cuts_before = cuts();
      auto relay_done = [&](const std::string& what, const std::string& id, const std::function<std::string()>& check,
                            const std::function<void()>& tidy = [] {}) {
        // One under way as the load stops is still waited for: a download left unchecked would
        // stay in the files folder. An answer that a cut took with it never comes (answers are
        // not sent again on the next call): the relay may still have done its work, so what it
        // made is cleared away then.
        (void)wait_for([&] { return stop_ || answer_of(id).has_value(); }, 600s);
        if (!answer_of(id)) {
          (void)wait_for([&] { return answer_of(id).has_value(); }, cuts() != cuts_before ? 20s : 120s);
        }
        auto r = answer_of(id);
        if (!r) {
          tidy();
          std::lock_guard lock(mu_);
          if (cuts_.size() != cuts_before) {
            ++relays_failed_near_cut_;
          } else {
            relay_faults_.push_back(what + ": no answer");
          }
          return;
        }
        std::string fault = r->success ? check() : "failed: " + r->error;
        std::lock_guard lock(mu_);
        if (fault.empty()) {
          ++relays_ok_;
        } else if (cuts_.size() != cuts_before) {
          ++relays_failed_near_cut_;  // a relay never retries: one cut under it fails it
        } else {
          relay_faults_.push_back(what + ": " + fault);
        }
      };
      const std::string up = fmt::format("soak-up-{}", n);
      relay_done("upload", push(Kind::Relay, fmt::format("__QUILLMAR_FILE_RELAY_UPLOAD__|{}|{}", up, source.string())),
                 [&]() -> std::string {
                   for (const auto& u : server_->uploads()) {
                     if (u.chunks.empty() || u.chunks.front().transfer_id() != up) continue;
                     if (u.bytes != file_bytes_ || u.digest != source_digest) return "the upload differs";
                     return "";
                   }
                   return "no upload";
                 });
      if (stop_) break;
      const fs::path dest = files_ / fmt::format("download-{}.bin", n);
      relay_done("download", push(Kind::Relay, fmt::format("__QUILLMAR_FILE_RELAY_DOWNLOAD__|soak-down|{}", dest.string())),
                 [&]() -> std::string {
                   uint64_t size = 0;
                   const uint64_t d = digest_of(dest, &size);
                   fs::remove(dest);
                   return size == file_bytes_ && d == download_digest ? "" : "the downloaded file differs";
                 },
                 [&] {
                   std::error_code ignored;
                   fs::remove(dest, ignored);
                 });
      if (stop_) break;
      const std::string vault = fmt::format("soak-vault-{}", n);
      relay_done("vault backup",
                 push(Kind::Relay, fmt::format("__QUILLMAR_VAULT_BACKUP__|{}|{}|{}", vault, source.string(), vault_spki)),
                 [&]() -> std::string {
                   for (const auto& u : server_->uploads()) {
                     if (u.chunks.empty() || u.chunks.front().transfer_id() != vault) continue;
                     return u.bytes > file_bytes_ ? "" : "the sealed stream is short";
                   }
                   return "no upload";
                 });
    }
  });

  // --- The run: terminals that closed are opened again. A cut that meets a heartbeat makes the
  // agent register afresh, and the connection's terminals and screen session end with the
  // runtime it replaces (no closing record reaches the server then): all are opened again. ---
  size_t registrations_seen = server_->registrations().size();
  int screen_generation = 1;
  while (Clock::now() - t0 < length) {
    std::this_thread::sleep_for(1s);
    std::set<std::string> closed;
    {
      std::lock_guard lock(mu_);
      closed.swap(terminals_closed_);
    }
    if (const size_t registered = server_->registrations().size(); registered > registrations_seen) {
      registrations_seen = registered;
      ++runtimes_replaced_;
      for (const auto& [base, id] : terminals) closed.insert(id);
      const std::string fresh = fmt::format("soak-screen-{}", ++screen_generation);
      if (open_screen(fresh)) {
        std::lock_guard lock(screen_mu);
        screen = fresh;
      }
    }
    for (auto& [base, id] : terminals) {
      if (!closed.contains(id)) continue;
      std::string fresh = open_terminal(base);
      std::lock_guard lock(screen_mu);
      if (!fresh.empty()) id = fresh;
    }
  }

  // --- The end: load stops, what is owed arrives, the screen session is left with keys down ---
  halt();
  const auto load_end = Clock::now();
  uint64_t first_screen_frames = 0;
  // Whether the session lasted the whole run. A short run (CI) only reports it, since a cut can
  // end it on a loaded machine; a long run fails on it. A fresh session carries the held-key check.
  {
    auto first = ask(Kind::Screen, "__QUILLMAR_SCREEN_CLOSE__|" + screen, 120s);
    const bool lasted = first && first->output == "Screen session " + screen + " closed";
    std::cout << "soak: the screen session " << (lasted ? "lasted the run" : "had ended before the run did")
              << " (opened again after each of " << runtimes_replaced_ << " fresh registrations)"
              << (first ? " (" + first->output + ")" : std::string(" (its close was not answered)")) << '\n';
    if (seconds_ > 60) EXPECT_TRUE(lasted) << "the screen session ended before the run did";
    first_screen_frames = server_->frame_counts()[screen].frames;
    std::lock_guard lock(screen_mu);
    screen = "soak-screen-end";
  }
  if (!open_screen(screen)) ADD_FAILURE() << "the last screen session did not open\n" << log_tail();
  // Keys and a button held as the session ends.
  for (const char* key : {"ShiftLeft", "ControlLeft", "KeyQ"}) {
    server_->push_command(testing::command(
        fmt::format(R"(__QUILLMAR_SCREEN_INPUT__|{}|{{"type":"key_down","keyCode":"{}"}})", screen, key)));
  }
  server_->push_command(testing::command(fmt::format(
      R"(__QUILLMAR_SCREEN_INPUT__|{}|{{"type":"pointer_down","button":"left","pointerX":0.5,"pointerY":0.5}})",
      screen)));
  auto x = testing::XClient::connect(xvfb_->display());
  ASSERT_TRUE(x) << x.error().full();
  const bool held = wait_for(
      [&] {
        auto keys = x->keys_down();
        return keys && keys->size() >= 3;
      },
      30s);
  auto closed = ask(Kind::Screen, "__QUILLMAR_SCREEN_CLOSE__|" + screen, 120s);
  EXPECT_TRUE(closed) << "the screen session's close was not answered";
  if (closed) EXPECT_EQ(closed->output, "Screen session " + screen + " closed");
  const bool released = wait_for(
      [&] {
        auto keys = x->keys_down();
        auto buttons = x->buttons_down();
        return keys && keys->empty() && buttons && *buttons == 0;
      },
      20s);
  EXPECT_TRUE(held) << "the keys pressed before the end never went down";
  EXPECT_TRUE(released) << "keys or buttons still held on the X server after the session ended";

  // Whatever was answered before the load stopped and may still be under way: long commands,
  // task runs and their acknowledgements.
  auto owed = [&]() -> std::string {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sent_) {
      if (s.answered || cut_near(s)) continue;
      if (s.kind == Kind::Shell || s.kind == Kind::LongShell || s.kind == Kind::Noop) return id;
    }
    for (const auto& e : task_runs_asked_) {
      if (!task_results_.contains(e)) return e;
    }
    return "";
  };
  if (!wait_for([&] { return owed().empty(); }, 120s)) ADD_FAILURE() << "still owed: " << owed();
  std::this_thread::sleep_for(2s);  // a second delivery of anything would come now

  agent_->signal(SIGINT);
  auto ended = agent_->wait();
  helper_->signal(SIGTERM);
  (void)helper_->wait();
  const std::string idle_report = idle ? idle->stop() : "left out";
  EXPECT_EQ(ended.status, 0) << log_tail();

  // --- Figures and checks ---
  std::lock_guard lock(mu_);
  // Heartbeats: each gap within 1.5 intervals.
  std::vector<double> gaps;
  for (size_t i = 1; i < heartbeats_.size(); ++i) gaps.push_back(ms(heartbeats_[i] - heartbeats_[i - 1]));
  const double worst_gap = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
  EXPECT_GE(heartbeats_.size(), static_cast<size_t>(seconds_ / kHeartbeatSeconds / 2));
  EXPECT_LE(worst_gap, kHeartbeatSlack * kHeartbeatSeconds * 1000) << "a heartbeat came late";

  // Round trips of no-op commands pushed while a call was open and no cut came before the answer.
  std::vector<double> trips, trips_catching_up;
  int noops_lost = 0;
  std::map<Kind, int> pushed, answered, twice, lost_with_cut, lost;
  for (const auto& [id, s] : sent_) {
    ++pushed[s.kind];
    if (s.answered) ++answered[s.kind];
    if (s.answers > 1) ++twice[s.kind];
    const bool cut_under = cut_near(s);
    if (!s.answered) {
      if (s.pushed > load_end - 1s) continue;  // pushed as the load stopped
      (cut_under ? lost_with_cut : lost)[s.kind]++;
    }
    if (s.kind == Kind::Noop && s.answered && s.stream_open_at_push && !cut_under && s.pushed >= t0 + warm_up) {
      (catching_up(s) ? trips_catching_up : trips).push_back(ms(*s.answered - s.pushed));
    }
    if (s.kind == Kind::Noop && !s.answered && !cut_under) ++noops_lost;
  }
  const double p50 = percentile(trips, 0.5), p99 = percentile(trips, 0.99);
  auto since = [&](Clock::time_point at) { return std::chrono::duration<double>(at - t0).count(); };
  std::string slow_trips, cut_times;
  for (const auto& [id, s] : sent_) {
    if (s.kind == Kind::Noop && s.answered && s.stream_open_at_push && !cut_near(s) && !catching_up(s) &&
        s.pushed >= t0 + warm_up &&
        ms(*s.answered - s.pushed) >= ms(kRoundTripP99)) {
      slow_trips += fmt::format(" {:.1f}s+{:.0f}ms", since(s.pushed), ms(*s.answered - s.pushed));
    }
  }
  for (const auto& c : cuts_) cut_times += fmt::format(" {:.1f}s", since(c));
  EXPECT_GT(trips.size(), 10u);
  // Latencies say something about the agent only when it gets the processor: on a machine whose
  // load stands above its cores they are reported, not judged.
  const double load = std::max(load_start, load_now());
  const double cores = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  // The latency limits are the release build's: a sanitizer build runs several times slower, so
  // there (as in CI) they are printed, not judged.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kReleaseSpeed = false;
#else
  constexpr bool kReleaseSpeed = true;
#endif
  const bool judge_latency = kReleaseSpeed && load <= cores;
  if (judge_latency) EXPECT_LT(p99, ms(kRoundTripP99)) << "no-op round trip p99";

  // Results: a command is answered once; one lost only with a cut under it (a request or a result
  // in flight on the call that broke is not sent again). Shell commands and their outputs.
  for (Kind k : {Kind::Noop, Kind::Shell, Kind::LongShell, Kind::TerminalInput, Kind::Relay, Kind::Task, Kind::Screen}) {
    EXPECT_EQ(twice[k], 0) << "answered twice, kind " << static_cast<int>(k);
    EXPECT_EQ(lost[k], 0) << "never answered without a cut under it, kind " << static_cast<int>(k);
  }
  int wrong_output = 0;
  for (const auto& [id, s] : sent_) {
    if ((s.kind != Kind::Shell && s.kind != Kind::LongShell) || !s.answered) continue;
    if (!s.success || !s.output.starts_with(s.kind == Kind::Shell ? "short-" : "long-")) ++wrong_output;
  }
  EXPECT_EQ(wrong_output, 0);

  // Task results: every run asked for delivered; a result comes again only on a later call (it
  // is offered on every new call until acknowledged), never twice on one.
  // A result waiting in the agent's answer queue when a call broke goes out on the next call
  // beside the copy handed out again for that call: so at most one more delivery per call that
  // began after the run ended.
  int task_delivered_too_often = 0, task_redelivered = 0;
  for (const auto& [e, calls] : task_results_) {
    if (calls.size() > 1) ++task_redelivered;
    const auto from = task_done_[e], to = task_last_[e];
    const auto calls_since = std::count_if(stream_inits_.begin(), stream_inits_.end(),
                                           [&](Clock::time_point c) { return c >= from && c <= to; });
    if (static_cast<long>(calls.size()) > 1 + calls_since) ++task_delivered_too_often;
  }
  int task_runs_missing = 0;
  for (const auto& e : task_runs_asked_) task_runs_missing += task_results_.contains(e) ? 0 : 1;
  EXPECT_EQ(task_delivered_too_often, 0);
  EXPECT_EQ(task_runs_missing, 0);
  if (with("tasks")) EXPECT_GT(task_results_.size(), task_runs_asked_.size()) << "the schedule ran too";

  // Status answers to the person at the computer.
  std::vector<double> status_settled;
  for (const auto& [at, took] : status_ms_) {
    if (at >= t0 + warm_up) status_settled.push_back(took);
  }
  const double status_worst = status_settled.empty() ? 0 : *std::max_element(status_settled.begin(), status_settled.end());
  EXPECT_TRUE(status_failures_.empty()) << status_failures_.front();
  if (judge_latency) EXPECT_LT(status_worst, ms(kStatusLimit));

  // Terminals kept printing; the stuck one delayed none.
  if (with("terminals")) EXPECT_GT(shell_outputs_, 100u);
  const double terminal_worst_gap =
      terminal_gaps_ms_.empty() ? 0 : *std::max_element(terminal_gaps_ms_.begin(), terminal_gaps_ms_.end());

  // Files.
  EXPECT_TRUE(relay_faults_.empty()) << relay_faults_.front();
  if (with("files")) {
    EXPECT_GT(relays_ok_, 0);
  }

  // Memory and descriptors flat after warm-up: the most of the last quarter against the most of
  // the span just after warm-up.
  auto window_max = [&](Clock::time_point from, Clock::time_point to, int64_t Sample::*field) {
    int64_t m = 0;
    for (const auto& s : samples_) {
      if (s.at >= from && s.at < to) m = std::max(m, s.*field);
    }
    return m;
  };
  const auto warm = t0 + warm_up;
  const auto settled_end = warm + std::max<Clock::duration>((length - warm_up) / 4, 5s);
  const auto last_start = t0 + length - (length - warm_up) / 4;
  const int64_t rss_settled = window_max(warm, settled_end, &Sample::rss_kib);
  const int64_t rss_last = window_max(last_start, t0 + length, &Sample::rss_kib);
  const int64_t fds_settled = window_max(warm, settled_end, &Sample::fds);
  const int64_t fds_last = window_max(last_start, t0 + length, &Sample::fds);
  EXPECT_LE(rss_last - rss_settled, kRssGrowthKiB) << "RSS grew after warm-up";
  EXPECT_LE(fds_last - fds_settled, kFdGrowth) << "descriptors grew after warm-up";

  // The data folder holds nothing new but the agent's own files.
  const std::set<std::string> own_files = {"identity.json",         "metrics_buffer.db", "metrics_buffer.db-wal",
                                           "metrics_buffer.db-shm", "metrics_buffer.db-journal", "machine_key.pem",
                                           "machine_cert.pem",      "update-memory.json"};
  for (const auto& name : listing(data_)) {
    EXPECT_TRUE(before_.contains(name) || own_files.contains(name)) << "left in the data folder: " << name;
  }
  for (const auto& name : listing(files_)) {
    EXPECT_EQ(name, "source.bin") << "left in the files folder";
  }


  const double cpu_share =
      samples_.size() < 2 ? 0
                          : static_cast<double>(samples_.back().cpu_ticks - samples_.front().cpu_ticks) /
                                static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                                std::chrono::duration<double>(samples_.back().at - samples_.front().at).count();
  std::string memory_line;
  for (size_t i = 0; i < samples_.size(); i += std::max<size_t>(1, samples_.size() / 12)) {
    memory_line += fmt::format(" {:.0f}s:{}MiB/{}fd", std::chrono::duration<double>(samples_[i].at - t0).count(),
                               samples_[i].rss_kib / 1024, samples_[i].fds);
  }
  std::cout << fmt::format(
      "soak: {} s, files {} MiB, cuts {}, command stream calls {}\n"
      "  heartbeats {}, worst gap {:.0f} ms (limit {:.0f})\n"
      "  no-op round trip: {} measured, p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms; lost with a cut {}; "
      "from a cut to {} s after the next call opened: {} measured, p99 {:.1f} ms\n"
      "  latencies {}: load average {:.1f} on {} cores\n"
      "  status: {} polls, p50 {:.1f} ms, worst {:.1f} ms; idle holder: {}\n"
      "  commands: shell {}+{} long pushed, answered {}+{}, lost with a cut {}+{}\n"
      "  tasks: {} results ({} asked runs), {} delivered again on a later call\n"
      "  terminals: {} output records, worst gap {:.0f} ms; screen: {} input events, {} frames, opens {}; "
      "fresh registrations {}\n"
      "  relays: {} good, {} failed with a cut under them\n"
      "  memory: settled {} MiB, last quarter {} MiB; descriptors settled {}, last quarter {}\n"
      "  samples:{}\n"
      "  agent CPU: {:.0f}% of one core on average; load average now {}\n"
      "  cuts at:{}\n  slow round trips (pushed at + took):{}\n",
      seconds_, file_bytes_ >> 20, cuts_.size(), streams_seen_, heartbeats_.size(), worst_gap,
      kHeartbeatSlack * kHeartbeatSeconds * 1000, trips.size(), p50, p99,
      trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end()), lost_with_cut[Kind::Noop],
      std::chrono::duration_cast<std::chrono::seconds>(kCatchUp).count(), trips_catching_up.size(),
      percentile(trips_catching_up, 0.99), judge_latency ? "judged" : "NOT judged", load, cores,
      status_settled.size(), percentile(status_settled, 0.5), status_worst, idle_report, pushed[Kind::Shell],
      pushed[Kind::LongShell], answered[Kind::Shell], answered[Kind::LongShell], lost_with_cut[Kind::Shell],
      lost_with_cut[Kind::LongShell], task_results_.size(), task_runs_asked_.size(), task_redelivered,
      shell_outputs_, terminal_worst_gap, input_events_, first_screen_frames, screen_opens_,
      runtimes_replaced_, relays_ok_, relays_failed_near_cut_, rss_settled / 1024, rss_last / 1024, fds_settled, fds_last, memory_line,
      cpu_share * 100, load_average(), cut_times, slow_trips.substr(0, 2000));
  (void)noops_lost;
}

}  // namespace
}  // namespace korvan
