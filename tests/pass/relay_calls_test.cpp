// The file relays against the development server: the exact chunk layout of uploads and vault
// backups, downloads written through their temporary file, and hostile servers and paths (cut
// streams, error statuses, silence, oversized messages, planted links, FIFOs, the agent's own
// files reached through a link).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "pass/relay_calls.h"
#include "pass/relays.h"
#include "presence/presence.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/process/run_program.h"
#include "support/vault/open_stream.h"

namespace korvan::grpc::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvan::testing::DevServer;
using quillmar::CommandResult;
using quillmar::FileRelayChunk;

constexpr size_t kMiB = 1024 * 1024;
constexpr std::string_view kOwnFiles =
    "That location holds Korvan's own files, which cannot be read or changed remotely.";

std::string pattern(size_t size, int seed = 7) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed + (i >> 11)) & 0xFF);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

FileRelayChunk chunk(std::string data, bool last) {
  FileRelayChunk c;
  c.set_transfer_id("t1");
  c.set_data(std::move(data));
  c.set_is_final(last);
  return c;
}

class Relays : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DevServer::start().value();
    call_ = RelayCall{server_->channel(), "agent-1", std::string("s3cret")};
    own_ = dir_ / "own";
    fs::create_directories(own_);
    options_.protected_paths = {fs::canonical(own_)};
    options_.clock = &clock_;
    options_.silence = 30s;
  }

  template <class T>
  T run(async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  CommandResult upload(const std::string& argument) {
    return run(relay_upload_file(call_, options_, "c1", argument));
  }
  std::expected<uint64_t, std::string> download(const std::string& argument) {
    return run(relay_download_file(call_, options_, argument));
  }

  async::Runtime rt_{async::Runtime::Options{.threads = 2}};
  std::unique_ptr<DevServer> server_;
  RelayCall call_;
  ManualClock clock_;
  RelayOptions options_;
  korvan::testing::TempDir dir_;
  fs::path own_;
};

// --- Upload ---

TEST_F(Relays, UploadsAreSentInWholeChunksThenAnEmptyFinalOne) {
  struct Case {
    size_t size;
    std::vector<size_t> chunk_sizes;  // the final empty chunk included
  };
  const std::vector<Case> cases = {
      {0, {0}},
      {kMiB, {kMiB, 0}},
      {kMiB + 1, {kMiB, 1, 0}},
      {2 * kMiB, {kMiB, kMiB, 0}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const fs::path file = dir_ / ("up" + std::to_string(i));
    const std::string data = pattern(c.size, static_cast<int>(i));
    korvan::testing::write_file(file, data);
    CommandResult r = upload("t" + std::to_string(i) + "|" + file.string());
    EXPECT_TRUE(r.success()) << r.error();
    EXPECT_EQ(r.exit_code(), 0);
    EXPECT_EQ(r.output(), fmt::format("Uploaded {} bytes", c.size));
    EXPECT_EQ(r.command_id(), "c1");
    EXPECT_EQ(r.agent_id(), "agent-1");

    const auto uploads = server_->uploads();
    ASSERT_EQ(uploads.size(), i + 1);
    const auto& up = uploads.back();
    EXPECT_EQ(up.call.header("x-quillmar-agent-id"), "agent-1");
    EXPECT_EQ(up.call.header("x-quillmar-agent-secret"), "s3cret");
    std::vector<size_t> sizes;
    std::string joined;
    for (size_t k = 0; k < up.chunks.size(); ++k) {
      sizes.push_back(up.chunks[k].data().size());
      joined += up.chunks[k].data();
      EXPECT_EQ(up.chunks[k].is_final(), k + 1 == up.chunks.size());
      EXPECT_EQ(up.chunks[k].transfer_id(), "t" + std::to_string(i));
    }
    EXPECT_EQ(sizes, c.chunk_sizes) << c.size;
    EXPECT_TRUE(joined == data);
  }
}

TEST_F(Relays, TheServersAnswerDecidesTheUpload) {
  korvan::testing::write_file(dir_ / "a", "abc");
  struct Case {
    bool success;
    int64_t count;
    std::string message;
    std::string expected;  // output on success, error otherwise
  };
  const std::vector<Case> cases = {
      {true, 99, "", "Uploaded 99 bytes"},  // the server's count, not the agent's
      {false, 0, "", "Upload failed"},
      {false, 0, "quota exceeded", "quota exceeded"},
  };
  for (const auto& c : cases) {
    server_->on_upload([c](const korvan::testing::Upload&) {
      korvan::testing::Reply<quillmar::FileUploadResult> reply;
      reply.message.set_success(c.success);
      reply.message.set_bytes_received(c.count);
      reply.message.set_message(c.message);
      return reply;
    });
    CommandResult r = upload("t1|" + (dir_ / "a").string());
    EXPECT_EQ(r.success(), c.success);
    EXPECT_EQ(c.success ? r.output() : r.error(), c.expected);
    if (!c.success) {
      EXPECT_EQ(r.exit_code(), 1);
      EXPECT_EQ(r.error_output(), c.expected);
    }
  }
  server_->on_upload([](const korvan::testing::Upload&) {
    return korvan::testing::Reply<quillmar::FileUploadResult>{
        ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "no"), {}};
  });
  CommandResult r = upload("t1|" + (dir_ / "a").string());
  EXPECT_FALSE(r.success());
  EXPECT_TRUE(r.error().starts_with("Upload stream failed: status: PermissionDenied")) << r.error();
}

TEST_F(Relays, UploadArgumentsAndSourcesThatCannotBeSent) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  korvan::testing::write_file(own_ / "secret", "agent key");
  fs::create_symlink(own_ / "secret", dir_ / "innocent");
  korvan::testing::write_file(dir_ / "a|b", "pipe in the name");

  struct Case {
    std::string argument;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"", "Malformed relay-upload command"},
      {"t1", "Malformed relay-upload command"},
      {"/tmp/a", "Malformed relay-upload command"},
      {"t1|", "Malformed relay-upload command"},
      {"|/tmp/a", "Malformed relay-upload command"},
      {"t1|" + (dir_ / "missing").string(),
       "Cannot open " + (dir_ / "missing").string() + ": No such file or directory (os error 2)"},
      // A FIFO is refused at once instead of waiting for a writer that never comes.
      {"t1|" + fifo.string(), "Cannot open " + fifo.string() + ": not a regular file"},
      // A link planted after the gate looked at the path does not reach the agent's own files.
      {"t1|" + (dir_ / "innocent").string(), std::string(kOwnFiles)},
      {"t1|" + (dir_ / "a|b").string(), ""},
  };
  for (const auto& c : cases) {
    CommandResult r = upload(c.argument);
    if (c.error.empty()) {
      EXPECT_TRUE(r.success()) << c.argument << ": " << r.error();
    } else {
      EXPECT_FALSE(r.success()) << c.argument;
      EXPECT_EQ(r.error(), c.error) << c.argument;
    }
  }
  for (const auto& up : server_->uploads()) {
    for (const auto& ch : up.chunks) EXPECT_NE(ch.data(), "agent key");
  }
}

TEST_F(Relays, AnUnreadableSourceEndsTheStreamWithoutAFinalChunk) {
  server_->on_upload([](const korvan::testing::Upload& up) {
    korvan::testing::Reply<quillmar::FileUploadResult> reply;
    const bool complete = !up.chunks.empty() && up.chunks.back().is_final();
    reply.message.set_success(complete);
    reply.message.set_message(complete ? "" : "incomplete");
    return reply;
  });
  fs::create_directory(dir_ / "plain");
  CommandResult r = upload("t1|" + (dir_ / "plain").string());  // a directory opens, then fails to read
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error(), "incomplete");
  ASSERT_EQ(server_->uploads().size(), 1u);
  EXPECT_TRUE(server_->uploads()[0].chunks.empty());
}

// --- Download ---

TEST_F(Relays, DownloadsAreWrittenWholeThroughTheTemporaryFile) {
  const std::string big = pattern(3 * kMiB + 5);
  server_->serve_download("t1", {big.substr(0, kMiB), big.substr(kMiB, 2 * kMiB), big.substr(3 * kMiB)});
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "old contents");
  auto written = download("t1|" + dest.string());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, big.size());
  EXPECT_TRUE(read_file(dest) == big);
  EXPECT_FALSE(fs::exists(dest.string() + ".korvan-part"));
  ASSERT_EQ(server_->downloads().size(), 1u);
  EXPECT_EQ(server_->downloads()[0].message.transfer_id(), "t1");
  EXPECT_EQ(server_->downloads()[0].call.header("x-quillmar-agent-secret"), "s3cret");

  // Chunks after the final one are ignored; a stream that ends without one still counts.
  server_->script_download("t2", {.chunks = {chunk("ab", false), chunk("c", true), chunk("IGNORED", false)}});
  ASSERT_TRUE(download("t2|" + dest.string()));
  EXPECT_EQ(read_file(dest), "abc");
  server_->script_download("t3", {.chunks = {chunk("xy", false), chunk("", false)}});
  auto unfinished = download("t3|" + dest.string());
  ASSERT_TRUE(unfinished);
  EXPECT_EQ(*unfinished, 2u);
  EXPECT_EQ(read_file(dest), "xy");
}

TEST_F(Relays, AFailedDownloadLeavesTheDestinationAsItWasAndNoTemporaryFile) {
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "keep me");
  const std::string temporary = dest.string() + ".korvan-part";
  server_->script_download("broken", {.chunks = {chunk(pattern(1000), false)},
                                      .end = ::grpc::Status(::grpc::StatusCode::DATA_LOSS, "disk gone")});
  // A message over the 4 MiB receive limit ends the stream with an error status.
  server_->script_download("flood", {.chunks = {chunk("a", false), chunk(std::string(5 * kMiB, 'x'), true)}});
  struct Case {
    std::string transfer;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"broken", "Download stream error: status: DataLoss, message: \"disk gone\""},
      {"flood", "Download stream error: status: ResourceExhausted"},
      {"unknown", "Download stream error: status: NotFound"},
  };
  for (const auto& c : cases) {
    auto r = download(c.transfer + "|" + dest.string());
    ASSERT_FALSE(r) << c.transfer;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(read_file(dest), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << c.transfer;
  }
}

TEST_F(Relays, DownloadDestinationsThatAreRefused) {
  server_->serve_download("t1", {"payload"});
  // Refused before any call is made. (A refused temporary file comes after the call has started,
  // so the checks that make calls come last.)
  for (const std::string& bad : std::vector<std::string>{"a/../b", "a\\..\\b", "..", std::string("a\0b", 3)}) {
    auto r = download("t1|" + bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid destination path");
  }
  EXPECT_TRUE(server_->downloads().empty()) << "no call for a refused destination";
  for (const std::string malformed : std::vector<std::string>{"", "t1", "t1|", "|/tmp/x"}) {
    auto r = download(malformed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Malformed relay-download command");
  }
  const fs::path dest = dir_ / "dest";
  // A link planted at the temporary name is neither followed nor replaced.
  const fs::path victim = dir_ / "victim";
  korvan::testing::write_file(victim, "victim");
  fs::create_symlink(victim, dest.string() + ".korvan-part");
  auto planted = download("t1|" + dest.string());
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "Cannot create " + dest.string() + ".korvan-part: File exists (os error 17)");
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_FALSE(fs::exists(dest));

  // A folder on the way that links into the agent's own files.
  fs::create_directory_symlink(own_, dir_ / "via");
  auto via = download("t1|" + (dir_ / "via" / "planted").string());
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error(), kOwnFiles);
  EXPECT_TRUE(fs::is_empty(own_));

  auto missing_dir = download("t1|" + (dir_ / "no" / "such").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(),
            "Cannot create " + (dir_ / "no" / "such").string() + ".korvan-part: No such file or directory (os error 2)");
}

TEST_F(Relays, ASilentServerEndsTheDownloadAndASecondOneToThePathIsRefusedMeanwhile) {
  const fs::path dest = dir_ / "dest";
  server_->script_download("slow", {.chunks = {chunk("part", false)}, .hang = true});
  server_->serve_download("t2", {"other"});
  auto first = async::spawn(rt_.executor(), relay_download_file(call_, options_, "slow|" + dest.string()));
  // "part" is written: the relay now waits on its second read, whose deadline is the only one.
  ASSERT_TRUE(server_->wait_until([&] {
    std::error_code ec;
    return fs::file_size(dest.string() + ".korvan-part", ec) == 4;
  }));
  ASSERT_TRUE(clock_.wait_for_deadlines(1));

  auto second = download("t2|" + dest.string());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Cannot create " + dest.string() + ".korvan-part: a download to this path is already running");

  clock_.advance(29s);
  EXPECT_EQ(clock_.fired_deadlines(), 0u);
  clock_.advance(1s);
  auto joined = rt_.block_on(first.join());
  ASSERT_TRUE(joined);
  auto r = std::move(*joined);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download stream error: the server sent nothing for 30 s");
  EXPECT_FALSE(fs::exists(dest.string() + ".korvan-part"));
  EXPECT_FALSE(fs::exists(dest));
  // The path is free again.
  ASSERT_TRUE(download("t2|" + dest.string()));
  EXPECT_EQ(read_file(dest), "other");
}

TEST_F(Relays, AFullDiskOrAKilledWriterLeavesTheDestinationAsItWas) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "korvan-relay-download";
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "keep me");
  server_->serve_download("big", {pattern(3000), pattern(3000)});
  // The process may write files of at most 4,000 bytes: the second chunk fails part-way.
  auto r = korvan::testing::run_program(program, {server_->address(), "big", dest.string(), "4000"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "error Write error: File too large (os error 27)\n");
  EXPECT_EQ(read_file(dest), "keep me");
  EXPECT_FALSE(fs::exists(dest.string() + ".korvan-part"));

  // Killed mid-stream: the part written so far stays under the temporary name only.
  server_->script_download("slow", {.chunks = {chunk("partial", false)}, .hang = true});
  korvan::testing::RunningProgram child(program, {server_->address(), "slow", dest.string()});
  ASSERT_TRUE(server_->wait_until([&] {
    std::error_code ec;
    return fs::file_size(dest.string() + ".korvan-part", ec) == 7;
  }));
  child.signal(SIGKILL);
  (void)child.wait();
  EXPECT_EQ(read_file(dest), "keep me");
}

// A leftover temporary file (a killed download, a failed final rename) is replaced by the next
// download to that destination; a link or a folder at that name is refused and left alone.
TEST_F(Relays, ALeftoverTemporaryFileIsReplacedButNothingElseAtThatName) {
  server_->serve_download("t1", {"fresh"});
  const fs::path dest = dir_ / "dest";
  const std::string temporary = dest.string() + ".korvan-part";

  korvan::testing::write_file(temporary, "left by a download that was killed");
  auto after_kill = download("t1|" + dest.string());
  ASSERT_TRUE(after_kill) << after_kill.error();
  EXPECT_EQ(read_file(dest), "fresh");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));

  // A folder as the destination: the rename fails and leaves the temporary file behind, which
  // must not block the destination once the folder is gone.
  const fs::path folder_dest = dir_ / "was-a-folder";
  fs::create_directory(folder_dest);
  auto into_folder = download("t1|" + folder_dest.string());
  ASSERT_FALSE(into_folder);
  EXPECT_EQ(into_folder.error(), "Cannot move into place: Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder_dest.string() + ".korvan-part"), "fresh");
  fs::remove(folder_dest);
  ASSERT_TRUE(download("t1|" + folder_dest.string()));
  EXPECT_EQ(read_file(folder_dest), "fresh");
  EXPECT_FALSE(fs::exists(folder_dest.string() + ".korvan-part"));

  // A folder at the temporary name is not a leftover of ours.
  fs::create_directory(temporary);
  korvan::testing::write_file(fs::path(temporary) / "inside", "x");
  auto blocked = download("t1|" + dest.string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Cannot create " + temporary + ": File exists (os error 17)");
  EXPECT_EQ(read_file(fs::path(temporary) / "inside"), "x");
}

// The file is 0600 while it is written and gets the mode of any new file (0666 under the umask)
// once it is in place, so that the person it was delivered for can read it.
TEST_F(Relays, TheFinishedFileHasTheModeOfANewFileAndIsPrivateWhileWritten) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const fs::path dest = dir_ / "dest";
  const std::string temporary = dest.string() + ".korvan-part";
  server_->script_download("slow", {.chunks = {chunk("part", false)}, .hang = true});
  auto running = async::spawn(rt_.executor(), relay_download_file(call_, options_, "slow|" + dest.string()));
  ASSERT_TRUE(server_->wait_until([&] {
    std::error_code ec;
    return fs::file_size(temporary, ec) == 4;
  }));
  struct stat st {};
  ASSERT_EQ(::stat(temporary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  clock_.advance(30s);
  (void)rt_.block_on(running.join());

  server_->serve_download("t1", {"done"});
  ASSERT_TRUE(download("t1|" + dest.string()));
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  // Replacing a file of another mode gives the same.
  ::chmod(dest.c_str(), 0600);
  ASSERT_TRUE(download("t1|" + dest.string()));
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

using Contents = std::map<std::string, std::pair<std::string, mode_t>>;

// Every file under `root` (names relative to it) with its bytes and mode; links by their target.
Contents contents_of(const fs::path& root) {
  Contents out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string bytes = S_ISLNK(st.st_mode)   ? fs::read_symlink(entry.path()).string()
                        : S_ISREG(st.st_mode) ? read_file(entry.path())
                                              : std::string();
    out[fs::relative(entry.path(), root).string()] = {std::move(bytes), st.st_mode};
  }
  return out;
}

// What differs between two contents_of results, one line per name.
std::vector<std::string> changes(const Contents& before, const Contents& after) {
  std::vector<std::string> out;
  for (const auto& [name, was] : before) {
    auto now = after.find(name);
    if (now == after.end()) {
      out.push_back(name + ": removed");
    } else if (now->second != was) {
      out.push_back(fmt::format("{}: {} bytes, mode {:o} -> {} bytes, mode {:o}", name, was.first.size(), was.second,
                                now->second.first.size(), now->second.second));
    }
  }
  for (const auto& [name, now] : after) {
    if (!before.contains(name)) out.push_back(fmt::format("{}: appeared ({} bytes)", name, now.first.size()));
  }
  return out;
}

// A folder on the way is swapped for a link to the agent's data folder and back, over and over,
// while hundreds of downloads into it run: whenever each swap lands (before the temporary file
// is made, while it is written, before its removal or the final rename), the data folder stays
// byte for byte as it was.
TEST_F(Relays, AFolderSwappedForALinkToTheDataFolderWhileDownloadsRunChangesNothingThere) {
  korvan::testing::write_file(own_ / "identity.json", R"({"agent_id":"agent-1","agent_secret":"s3cret"})");
  korvan::testing::write_file(own_ / "metrics_buffer.db", pattern(4096));
  fs::create_directory(own_ / "logs");
  korvan::testing::write_file(own_ / "logs" / "agent.log", "line\n");
  const auto before = contents_of(own_);

  const fs::path drop = dir_ / "drop";
  const fs::path other = dir_ / "other";
  fs::create_directory(drop);
  fs::create_directory_symlink(own_, other);
  server_->serve_download("t1", {pattern(1000)});
  server_->script_download("broken", {.chunks = {chunk(pattern(500), false)},
                                      .end = ::grpc::Status(::grpc::StatusCode::DATA_LOSS, "cut")});

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // "drop" is the real folder and "other" the link, then the other way round.
      if (::renameat2(AT_FDCWD, drop.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      std::this_thread::yield();
    }
  });
  // Names the data folder holds and names it does not, one download of each at a time; one of
  // them fails part-way, so that its temporary file is removed again.
  const std::vector<std::string> names{"identity.json", "metrics_buffer.db", "metrics_buffer.db-journal", "new"};
  constexpr int kRounds = 75;
  size_t wrote = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<async::JoinHandle<std::expected<uint64_t, std::string>>> running;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string transfer = (static_cast<size_t>(round) + i) % names.size() == 0 ? "broken" : "t1";
      running.push_back(async::spawn(
          rt_.executor(), relay_download_file(call_, options_, transfer + "|" + (drop / names[i]).string())));
    }
    for (auto& r : running) {
      auto done = rt_.block_on(r.join());
      ASSERT_TRUE(done);
      if (*done) ++wrote;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0u);
  EXPECT_GT(wrote, 0u) << "some downloads landed in the real folder";
  EXPECT_EQ(changes(before, contents_of(own_)), std::vector<std::string>{});
}

// --- Downloads whose disk lags behind the network ---

// Counts the timers started: each read of a download waits for the server with one (its silence
// limit), so the count tells how many reads have begun.
class CountingClock : public ManualClock {
 public:
  std::unique_ptr<Timer> start_timer(const asio::any_io_executor& ex, SteadyPoint deadline,
                                     std::function<void()> fire) override {
    ++timers;
    return ManualClock::start_timer(ex, deadline, std::move(fire));
  }
  std::atomic<size_t> timers{0};
};

// Keeps a runtime's only blocking thread busy until released: a download's writes then wait
// while its reads go on.
class HeldPool {
 public:
  explicit HeldPool(async::Runtime& rt) : rt_(rt) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    holder_ = async::spawn(rt.executor(), [gate = gate_, started]() -> async::Task<void> {
      auto job = [gate, started] {
        started->set_value();
        gate.wait();
      };
      co_await async::blocking(std::move(job));
    });
    running.wait();
  }
  ~HeldPool() { release(); }
  void release() {
    if (released_) return;
    released_ = true;
    open_.set_value();
  }
  // Returns once every blocking job queued before it has run (the one thread takes them in order).
  void drain() { rt_.block_on(async::blocking([] {})); }

 private:
  async::Runtime& rt_;
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
  async::JoinHandle<void> holder_;
};

class SlowDisk : public Relays {
 protected:
  void SetUp() override {
    Relays::SetUp();
    options_.clock = &counting_;
  }
  // Reads begun by the download (each with its silence limit).
  bool reads_begun(size_t n) {
    return server_->wait_until([&] { return counting_.timers.load() >= n; });
  }

  CountingClock counting_;
  async::Runtime one_writer_{async::Runtime::Options{.threads = 2, .max_blocking_threads = 1}};
};

TEST_F(SlowDisk, ReadsGoOnWhileTheDiskIsBusyAndTheChunksLandInOrder) {
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "keep me");
  const std::string temporary = dest.string() + ".korvan-part";
  // As many chunks as the writer and its queue hold, each different, then a server gone silent.
  std::vector<FileRelayChunk> chunks;
  std::string whole;
  for (size_t i = 0; i < kDownloadQueue + 1; ++i) {
    chunks.push_back(chunk(pattern(3000 + 1000 * i, static_cast<int>(i)), false));
    whole += chunks.back().data();
  }
  server_->script_download("slow", {.chunks = chunks, .hang = true});
  HeldPool held(one_writer_);
  auto running = async::spawn(one_writer_.executor(), relay_download_file(call_, options_, "slow|" + dest.string()));
  // Every chunk was taken from the stream and the next read has begun, while nothing could be
  // written yet.
  ASSERT_TRUE(reads_begun(kDownloadQueue + 2));
  EXPECT_EQ(fs::file_size(temporary), 0u);

  held.release();
  ASSERT_TRUE(server_->wait_until([&] {
    std::error_code ec;
    return fs::file_size(temporary, ec) == whole.size();
  }));
  EXPECT_TRUE(read_file(temporary) == whole) << "the chunks were written in the order they came";

  // The silence ends it as a failure: the temporary file goes, the destination stays.
  ASSERT_TRUE(counting_.wait_for_deadlines(1));
  counting_.advance(30s);
  auto joined = one_writer_.block_on(running.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), "Download stream error: the server sent nothing for 30 s");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(read_file(dest), "keep me");
}

TEST_F(SlowDisk, AStreamErrorReadWhileChunksWaitForTheDiskRemovesTheTemporaryFileAfterThem) {
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "keep me");
  const std::string temporary = dest.string() + ".korvan-part";
  std::vector<FileRelayChunk> chunks;
  for (size_t i = 0; i < kDownloadQueue + 1; ++i) chunks.push_back(chunk(pattern(2000, static_cast<int>(i)), false));
  server_->script_download("broken", {.chunks = chunks, .end = ::grpc::Status(::grpc::StatusCode::DATA_LOSS, "disk gone")});
  HeldPool held(one_writer_);
  auto running = async::spawn(one_writer_.executor(), relay_download_file(call_, options_, "broken|" + dest.string()));
  ASSERT_TRUE(reads_begun(kDownloadQueue + 2));
  EXPECT_FALSE(running.is_finished()) << "the relay waits for the chunks it took to be written";
  held.release();
  auto joined = one_writer_.block_on(running.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_TRUE(joined->error().starts_with("Download stream error: status: DataLoss, message: \"disk gone\""))
      << joined->error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(read_file(dest), "keep me");
}

// A failed download's file is closed and removed on the blocking pool, not the io thread: the
// last close or the unlink of a file waits for the write-back started on it, which a busy disk
// takes its time over. With the pool's only thread held, the failed relay waits with its file
// still there; once the thread is let go, the file goes and the relay ends.
TEST_F(SlowDisk, RemovingAFailedDownloadsFileLeavesTheIoThreadFree) {
  const fs::path dest = dir_ / "dest";
  const std::string temporary = dest.string() + ".korvan-part";
  server_->script_download("broken", {.chunks = {}, .end = ::grpc::Status(::grpc::StatusCode::DATA_LOSS, "disk gone")});
  HeldPool held(one_writer_);
  auto running = async::spawn(one_writer_.executor(), relay_download_file(call_, options_, "broken|" + dest.string()));
  ASSERT_TRUE(reads_begun(1));
  ASSERT_TRUE(server_->wait_until([&] { return !server_->downloads().empty(); }));
  // Time enough for a removal on the io thread to have ended the relay.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(running.is_finished()) << "the failed download's file was removed on the io thread";
  EXPECT_TRUE(fs::exists(fs::symlink_status(temporary)));
  held.release();
  auto joined = one_writer_.block_on(running.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_TRUE(joined->error().starts_with("Download stream error: status: DataLoss")) << joined->error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_FALSE(fs::exists(dest));
}

// A relay aborted while its chunk waits for the disk: the write that runs later still goes to the
// download's own file, never to whatever file took over the descriptor's number meanwhile.
TEST_F(SlowDisk, AnAbortedDownloadsLateWriteStaysInItsOwnFile) {
  const fs::path dest = dir_ / "dest";
  server_->script_download("slow", {.chunks = {chunk("late bytes", false)}, .hang = true});
  HeldPool held(one_writer_);
  auto running = async::spawn(one_writer_.executor(), relay_download_file(call_, options_, "slow|" + dest.string()));
  ASSERT_TRUE(reads_begun(2));  // the chunk is on its way to the writer
  running.abort();
  (void)one_writer_.block_on(running.join());

  // Opened now, so they get the lowest free descriptor numbers: those the relay held (its folder
  // and its file), had the relay closed them.
  std::vector<fs::path> others;
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    others.push_back(dir_ / ("other-" + std::to_string(i)));
    fds.push_back(::open(others.back().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fds.back(), 0);
  }
  held.release();
  held.drain();
  for (size_t i = 0; i < fds.size(); ++i) {
    ::close(fds[i]);
    EXPECT_EQ(read_file(others[i]), "") << "descriptor " << fds[i];
  }
}

// A write that fails while later chunks are still being read: the failure is the result, whichever
// chunk it hit, and nothing of the download is left behind.
TEST_F(Relays, AWriteThatFailsWhileTheReadsRunAheadEndsTheDownload) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "korvan-relay-download";
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "keep me");
  constexpr size_t kPiece = 256 * 1024;
  std::vector<std::string> pieces;
  for (int i = 0; i < 16; ++i) pieces.push_back(pattern(kPiece, i));
  server_->serve_download("many", pieces);
  // The file-size limit of the relay's process: the write that fails is the first, one in the
  // middle with the reads well ahead of it, or the last.
  for (const size_t limit : {size_t{100}, 5 * kPiece + 10, 16 * kPiece - 1}) {
    auto r = korvan::testing::run_program(program, {server_->address(), "many", dest.string(), std::to_string(limit)});
    EXPECT_EQ(r.status, 1) << limit << r.out << r.err;
    EXPECT_EQ(r.out, "error Write error: File too large (os error 27)\n") << limit;
    EXPECT_EQ(read_file(dest), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + ".korvan-part"))) << limit;
  }
}

// --- Downloads long enough to be flushed to the disk while they run ---

// The descriptors of this process that name `path` (or what was at `path` before it was removed).
std::vector<std::string> open_on(const std::string& path) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(path)) found.push_back(entry.path().filename().string() + " -> " + target);
  }
  return found;
}

TEST_F(Relays, ALongDownloadIsFlushedOnTheWayAndLandsWhole) {
  // Past a flush interval, in pieces whose sum is no multiple of a MiB.
  const std::string whole = pattern(kDownloadFlushBytes + 3 * kMiB + 5);
  std::vector<std::string> pieces;
  for (size_t at = 0; at < whole.size(); at += kMiB) pieces.push_back(whole.substr(at, kMiB));
  server_->serve_download("long", pieces);
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "old contents");
  auto written = download("long|" + dest.string());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, whole.size());
  EXPECT_EQ(fs::file_size(dest), whole.size());
  EXPECT_TRUE(read_file(dest) == whole) << "the bytes landed in order";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + ".korvan-part")));
  EXPECT_EQ(open_on(dest.string()), std::vector<std::string>{}) << "nothing of the download stays open";
}

// A long download that fails after flushes have run: the failure is the result and the temporary
// file goes, as for a short one.
TEST_F(Relays, ALongDownloadThatFailsAfterFlushesLeavesNothingBehind) {
  const fs::path dest = dir_ / "dest";
  korvan::testing::write_file(dest, "keep me");
  const std::string temporary = dest.string() + ".korvan-part";
  std::vector<FileRelayChunk> chunks;
  for (size_t i = 0; i < kDownloadFlushBytes / kMiB + 8; ++i) chunks.push_back(chunk(pattern(kMiB, static_cast<int>(i)), false));
  server_->script_download("broken", {.chunks = chunks, .end = ::grpc::Status(::grpc::StatusCode::DATA_LOSS, "disk gone")});
  auto r = download("broken|" + dest.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Download stream error: status: DataLoss, message: \"disk gone\"")) << r.error();
  EXPECT_EQ(read_file(dest), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_EQ(open_on(temporary), std::vector<std::string>{});

  // A write that fails (the process's file-size limit) once flushes have run.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "korvan-relay-download";
  std::vector<std::string> pieces;
  for (size_t i = 0; i < kDownloadFlushBytes / kMiB + 8; ++i) pieces.push_back(pattern(kMiB, static_cast<int>(i)));
  server_->serve_download("many", pieces);
  const size_t limit = kDownloadFlushBytes + 4 * kMiB + 10;
  auto run = korvan::testing::run_program(program, {server_->address(), "many", dest.string(), std::to_string(limit)});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "error Write error: File too large (os error 27)\n");
  EXPECT_EQ(read_file(dest), "keep me");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
}

// --- Vault backup ---

class VaultRelay : public Relays {
 protected:
  static void SetUpTestSuite() { key_ = korvan::testing::vault::rsa_key(2048).release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }
  static EVP_PKEY* key_;
};
EVP_PKEY* VaultRelay::key_ = nullptr;

TEST_F(VaultRelay, BackupsAreSealedSegmentsThatOpenWithThePrivateKey) {
  const std::string pub = korvan::testing::vault::spki_base64(key_);
  struct Case {
    size_t size;
    std::vector<size_t> chunk_sizes;  // after the 277-byte header chunk
  };
  const std::vector<Case> cases = {
      {0, {16}},
      {kMiB, {kMiB + 16, 16}},
      {kMiB + 1, {kMiB + 16, 17}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const fs::path file = dir_ / ("v" + std::to_string(i));
    const std::string data = pattern(c.size, 3);
    korvan::testing::write_file(file, data);
    CommandResult r = run(relay_backup_file(call_, options_, "c1", "t1|" + file.string() + "|" + pub));
    ASSERT_TRUE(r.success()) << r.error();
    const auto up = server_->uploads().back();
    ASSERT_EQ(up.chunks.size(), c.chunk_sizes.size() + 1);
    EXPECT_EQ(up.chunks[0].data().size(), 277u);
    EXPECT_FALSE(up.chunks[0].is_final());
    korvan::testing::vault::Bytes stream(up.chunks[0].data().begin(), up.chunks[0].data().end());
    for (size_t k = 1; k < up.chunks.size(); ++k) {
      EXPECT_EQ(up.chunks[k].data().size(), c.chunk_sizes[k - 1]);
      EXPECT_EQ(up.chunks[k].is_final(), k + 1 == up.chunks.size());
      stream.insert(stream.end(), up.chunks[k].data().begin(), up.chunks[k].data().end());
    }
    EXPECT_EQ(r.output(), fmt::format("Backed up {} encrypted bytes", stream.size()));
    auto opened = korvan::testing::vault::open_stream(key_, stream);
    ASSERT_TRUE(opened.has_value()) << c.size;
    EXPECT_TRUE(std::string(opened->begin(), opened->end()) == data);
  }
}

TEST_F(VaultRelay, BackupArgumentsKeysAndFilesThatFail) {
  const std::string pub = korvan::testing::vault::spki_base64(key_);
  korvan::testing::write_file(dir_ / "a", "abc");
  const std::string a = (dir_ / "a").string();
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::string argument;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"t1|" + a, "Malformed vault-backup command"},
      {"t1|" + a + "|", "Malformed vault-backup command"},
      {"t1||" + pub, "Malformed vault-backup command"},
      {"|" + a + "|" + pub, "Malformed vault-backup command"},
      // The file is looked at before the key.
      {"t1|" + missing + "|not a key", "Cannot read " + missing + ": No such file or directory (os error 2)"},
      {"t1|" + a + "|not a key", "Encrypt init failed: decode public key base64: invalid symbol"},
      {"t1|" + a + "|" + pub + "|more", "Encrypt init failed: decode public key base64"},
  };
  for (const auto& c : cases) {
    CommandResult r = run(relay_backup_file(call_, options_, "c1", c.argument));
    EXPECT_FALSE(r.success());
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.argument << " -> " << r.error();
  }
  EXPECT_TRUE(server_->uploads().empty());
}

// --- The relay task frame ---

TEST_F(Relays, ARelayIsListedWhileItRunsAndAnswersOnce) {
  auto registry = presence::Presence::create(clock_);
  auto relays = pass::file_relays(rt_.executor(), options_, registry);
  auto [answers, answers_rx] = async::bounded<CommandResult>(64);
  server_->script_download("slow", {.hang = true});
  const fs::path dest = dir_ / "dest";
  relays->start(pass::RelayStart{pass::RelayKind::Download, "agent-1", std::nullopt, server_->channel(), "c9",
                                 "slow|" + dest.string(), answers});
  ASSERT_TRUE(clock_.wait_for_deadlines(1));
  auto listed = registry->all();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].activity, presence::Activity::copying_to);
  // Without a secret the call carries no credentials.
  ASSERT_TRUE(server_->wait_until([&] { return server_->downloads().size() == 1; }));
  EXPECT_EQ(server_->downloads()[0].call.header("x-quillmar-agent-id"), std::nullopt);

  clock_.advance(30s);
  auto answer = rt_.block_on(answers_rx.receive());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command_id(), "c9");
  EXPECT_FALSE(answer->success());
  EXPECT_EQ(answer->exit_code(), 1);
  EXPECT_EQ(answer->started_at(), 0);
  ASSERT_TRUE(server_->wait_until([&] { return registry->all().empty(); }));
}

}  // namespace
}  // namespace korvan::grpc::client
