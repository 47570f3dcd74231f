#include "pass/relay_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "async/queue.h"
#include "async/runtime.h"
#include "async/time.h"
#include "base/fd.h"
#include "filetransfer/protected.h"
#include "grpc/call.h"
#include "grpc/stubs.h"
#include "grpc/wire.h"
#include "vault/stream.h"
#include "base/text.h"

namespace korvan::grpc::client {

using quillmar::CommandResult;
using quillmar::FileRelayChunk;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnFiles =
    "That location holds Korvan's own files, which cannot be read or changed remotely.";

std::string errno_text(int code) { return os_error_text(code); }

// The call's metadata: the credentials when both values can travel, else nothing.
CallMetadata relay_metadata(const RelayCall& call) {
  auto metadata = credential_metadata(call.agent_id, call.agent_secret);
  return metadata ? std::move(*metadata) : CallMetadata{};
}

// The real name of an open descriptor, as the kernel resolved it.
std::optional<fs::path> real_name(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::nullopt;
  return p;
}

// Whether the file behind `fd` is one of the agent's own, looked at after opening so that a path
// swapped for a link between the gate and the open cannot reach them. A name the kernel cannot
// give counts as the agent's own.
bool opened_protected(int fd, const std::vector<fs::path>& protected_paths) {
  if (protected_paths.empty()) return false;
  auto name = real_name(fd);
  return !name || filetransfer::protected_::touches_protected(*name, protected_paths);
}

// Opens a relay's source for reading: a regular file, or a directory (whose first read fails,
// as for any unreadable file). FIFOs, devices and sockets are refused: reading one could block
// the relay for good or never end. Opening never waits for a FIFO's writer.
std::expected<Fd, std::string> open_source(const std::string& path, std::string_view failure,
                                           const std::vector<fs::path>& protected_paths) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(fmt::format("{} {}: {}", failure, path, errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("{} {}: {}", failure, path, errno_text(errno)));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} {}: not a regular file", failure, path));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (opened_protected(fd.get(), protected_paths)) return std::unexpected(std::string(kOwnFiles));
  return fd;
}

struct ReadResult {
  std::string data;
  int error = 0;
};

// One read of at most `max` bytes, through interruptions.
ReadResult read_once(int fd, size_t max) {
  ReadResult r;
  r.data.resize(max);
  for (;;) {
    const ssize_t n = ::read(fd, r.data.data(), max);
    if (n >= 0) {
      r.data.resize(static_cast<size_t>(n));
      return r;
    }
    if (errno == EINTR) continue;
    r.error = errno;
    r.data.clear();
    return r;
  }
}

// Fills up to `max` bytes, reading until full or the end of the file.
ReadResult read_full(int fd, size_t max) {
  ReadResult r;
  r.data.resize(max);
  size_t filled = 0;
  while (filled < max) {
    const ssize_t n = ::read(fd, r.data.data() + filled, max - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      r.data.clear();
      return r;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  r.data.resize(filled);
  return r;
}

FileRelayChunk chunk(const std::string& transfer_id, std::string data, bool last) {
  FileRelayChunk c;
  c.set_transfer_id(transfer_id);
  c.set_data(std::move(data));
  c.set_is_final(last);
  return c;
}

// The upload's file reader: chunks of what each read returns, then an empty final chunk; on a
// read error an ERROR line and no final chunk. Stops when the call no longer takes chunks.
async::Task<void> upload_reader(std::shared_ptr<Fd> file, async::Sender<FileRelayChunk> tx, std::string transfer_id) {
  for (;;) {
    const int fd = file->get();
    ReadResult r = co_await async::blocking([fd] { return read_once(fd, kUploadChunkBytes); });
    if (r.error != 0) {
      spdlog::error("Relay upload read error for {}: {}", text::printable(transfer_id, 256), errno_text(r.error));
      co_return;
    }
    if (r.data.empty()) {
      (void)co_await tx.send(chunk(transfer_id, {}, true));
      co_return;
    }
    if (!co_await tx.send(chunk(transfer_id, std::move(r.data), false))) co_return;
  }
}

// The vault's sealing reader: the header chunk, then each sealed segment; the segment that is
// not full is the last. A read or sealing error ends the stream without a final chunk.
async::Task<void> sealing_reader(std::shared_ptr<Fd> file, std::shared_ptr<vault::StreamEncryptor> encryptor,
                                 std::vector<uint8_t> header, async::Sender<FileRelayChunk> tx,
                                 std::string transfer_id) {
  if (!co_await tx.send(chunk(transfer_id, std::string(header.begin(), header.end()), false))) co_return;
  for (;;) {
    const int fd = file->get();
    struct Sealed {
      std::string bytes;
      bool last = false;
      bool ok = false;
    };
    // Reading and sealing happen together off the async threads; the encryptor is used by this
    // task alone, one segment at a time, in file order.
    Sealed s = co_await async::blocking([fd, enc = encryptor.get()] {
      Sealed out;
      ReadResult r = read_full(fd, kVaultSegmentBytes);
      if (r.error != 0) return out;
      out.last = r.data.size() < kVaultSegmentBytes;
      std::vector<uint8_t> sealed;
      auto plain = std::span(reinterpret_cast<const uint8_t*>(r.data.data()), r.data.size());
      if (!enc->seal_into(plain, out.last, sealed)) return out;
      out.bytes.assign(sealed.begin(), sealed.end());
      out.ok = true;
      return out;
    });
    if (!s.ok) co_return;
    if (!co_await tx.send(chunk(transfer_id, std::move(s.bytes), s.last))) co_return;
    if (s.last) co_return;
  }
}

// Streams the queue's chunks to an UploadFile call and gives its answer; a server silent for
// longer than the options allow ends the call with an error.
async::Task<Result<quillmar::FileUploadResult>> stream_upload(const RelayCall& call, const RelayOptions& options,
                                                              async::Receiver<FileRelayChunk> rx) {
  AgentServiceClient client(call.channel);
  auto writer = call::upload_file(client, relay_metadata(call));
  for (;;) {
    auto next = co_await rx.receive();
    if (!next) break;
    auto wrote = co_await async::with_timeout(*options.clock, options.silence, writer.write(std::move(*next)));
    if (!wrote) {
      writer.cancel();
      co_return failf("the server took no data for {} s", std::chrono::duration_cast<std::chrono::seconds>(options.silence).count());
    }
    if (!*wrote) break;  // the call has ended; finish() tells how
  }
  rx.close();
  auto answer = co_await async::with_timeout(*options.clock, options.silence, writer.finish());
  if (!answer) {
    writer.cancel();
    co_return failf("the server sent no answer for {} s", std::chrono::duration_cast<std::chrono::seconds>(options.silence).count());
  }
  co_return std::move(*answer);
}

std::optional<std::pair<std::string, std::string>> split_once(std::string_view argument) {
  const size_t bar = argument.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string id(argument.substr(0, bar));
  std::string path(argument.substr(bar + 1));
  if (id.empty() || path.empty()) return std::nullopt;
  return std::pair{std::move(id), std::move(path)};
}

// Destinations that a download is writing now, by their folder's identity and their name, so
// that two downloads never share a temporary file however each spells the path.
class Destinations {
 public:
  bool claim(const std::string& key) {
    std::lock_guard lock(mu_);
    return busy_.insert(key).second;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    busy_.erase(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> busy_;
};

Destinations& destinations() {
  static Destinations d;
  return d;
}

// The permission bits a new file gets from 0666 under the process's file-creation mask. The mask
// is read, never set: umask(2) can only be read by setting it, which would change it for every
// thread meanwhile.
mode_t created_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Umask:")) {
        mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
        break;
      }
    }
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The destination's folder, opened once, and the names inside it. Everything a download does to
// the file system goes through this handle, so a folder on the way that is swapped for a link
// while the download runs cannot send the temporary file, its removal or the final rename
// anywhere else.
struct Place {
  Fd folder;
  std::string name;       // the destination's name in the folder
  std::string temporary;  // name + ".korvan-part"
  std::string claim;      // the key the download holds in destinations()
};

std::expected<Place, std::string> open_place(const std::string& destination, const std::string& temporary,
                                             const std::vector<fs::path>& protected_paths) {
  auto cannot_create = [&](std::string_view why) {
    return std::unexpected(fmt::format("Cannot create {}: {}", temporary, why));
  };
  const size_t slash = destination.rfind('/');
  std::string folder = slash == std::string::npos ? "." : destination.substr(0, slash == 0 ? 1 : slash);
  Place place;
  place.name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  // A destination that names a folder ("x/", "x/.") has no file name to write.
  if (place.name.empty() || place.name == ".") return cannot_create(errno_text(EISDIR));
  place.temporary = place.name + std::string(kTemporarySuffix);
  place.folder = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.folder.ok()) return cannot_create(errno_text(errno));
  struct stat st {};
  if (::fstat(place.folder.get(), &st) != 0) return cannot_create(errno_text(errno));
  // The folder as the kernel opened it, links on the way resolved: what the gate saw by name may
  // have been swapped since.
  if (!protected_paths.empty()) {
    auto real = real_name(place.folder.get());
    if (!real || filetransfer::protected_::touches_protected(*real / place.name, protected_paths) ||
        filetransfer::protected_::touches_protected(*real / place.temporary, protected_paths)) {
      return std::unexpected(std::string(kOwnFiles));
    }
  }
  place.claim = fmt::format("{}:{}/{}", st.st_dev, st.st_ino, place.name);
  return place;
}

// Creates the temporary file afresh (0600 while it is written). A regular file left there by an
// earlier download (killed, or whose rename failed) is replaced; a link or anything else there is
// refused, never followed.
std::expected<Fd, int> create_temporary(const Place& place) {
  for (int attempt = 0;; ++attempt) {
    Fd file(::openat(place.folder.get(), place.temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (file.ok()) return file;
    const int error = errno;
    struct stat st {};
    if (error != EEXIST || attempt > 0 ||
        ::fstatat(place.folder.get(), place.temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || ::unlinkat(place.folder.get(), place.temporary.c_str(), 0) != 0) {
      return std::unexpected(error);
    }
  }
}

// Removes the temporary file, but only while the name still holds the file this download wrote.
void remove_temporary(const Place& place, const struct stat& mine) {
  struct stat now {};
  if (::fstatat(place.folder.get(), place.temporary.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (now.st_dev != mine.st_dev || now.st_ino != mine.st_ino) return;
  (void)::unlinkat(place.folder.get(), place.temporary.c_str(), 0);
}

bool valid_destination(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

Status write_everything(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(os_error(EIO));  // a write that takes nothing would loop for ever
    done += static_cast<size_t>(n);
  }
  return {};
}

// Asks the kernel to start writing `size` bytes at `offset` to the disk now, without waiting for
// it: the disk then works while the network does, and the final fsync finds little left. Only a
// hint; a failure here is left for that fsync to report.
void start_writeback(int fd, off_t offset, size_t size) {
  (void)::sync_file_range(fd, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

// Asks the disk to make what was written to `file` so far lasting, through a descriptor of its
// own: a virtual disk with a write cache holds what the kernel wrote until it is told to flush,
// and a download that flushes only at its end waits there for all of it. The result is ignored:
// a write-back error is still reported once to every descriptor that was open before it
// happened, so the download's own final fsync sees it.
async::Task<void> flush_so_far(std::shared_ptr<Fd> file) {
  auto job = [file] {
    Fd again(::open(fmt::format("/proc/self/fd/{}", file->get()).c_str(), O_RDONLY | O_CLOEXEC));
    if (again.ok()) (void)::fdatasync(again.get());
  };
  co_await async::blocking(std::move(job));
}

// Rung by the relay after each chunk it queues and once it queues no more, so that a writer job
// waiting on its pool thread for the next chunk takes it at once.
class Doorbell {
 public:
  void ring() { wake_.release(); }
  // Forgets the rings nobody waited for, before the writer looks at the queue.
  void forget() {
    while (wake_.try_acquire()) {
    }
  }
  // Waits until the bell rings, or `deadline` passes (false).
  bool wait_until(std::chrono::steady_clock::time_point deadline) { return wake_.try_acquire_until(deadline); }

 private:
  async::ThreadWake wake_;
};

// Writes the queued chunks to `file` in order on the blocking pool. One job writes the chunk it
// was given and then every chunk that arrives while it runs, waiting up to kDownloadWriterLinger
// for the next, so chunks coming at network speed cost no hand-off between threads each; a
// network that stalls longer gets the pool thread back. A job also ends where a flush is due,
// which is started between jobs. A failed write ends it: the queue is closed, so the reader's
// next send is refused, and the failure is the result. The jobs share the file, so a relay that
// is aborted while one runs cannot close the descriptor under it.
async::Task<Status> chunk_writer(std::shared_ptr<Fd> file, std::shared_ptr<async::Receiver<std::string>> chunks,
                                 async::UnboundedSender<std::string> give_back, std::shared_ptr<Doorbell> bell) {
  off_t offset = 0;
  // One flush at a time runs beside the writes, started after every kDownloadFlushBytes; none
  // outlives the writer.
  std::optional<async::JoinHandle<void>> flushing;
  off_t flushed_at = 0;
  auto flushes_done = [&]() -> async::Task<void> {
    if (flushing) (void)co_await flushing->join();
    flushing.reset();
  };
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (offset - flushed_at >= static_cast<off_t>(kDownloadFlushBytes) && (!flushing || flushing->is_finished())) {
      co_await flushes_done();
      flushed_at = offset;
      flushing = async::spawn(ex, flush_so_far(file));
    }
    std::optional<std::string> first = co_await chunks->receive();
    if (!first) break;
    struct Wrote {
      Status status;
      size_t bytes = 0;
    };
    // Where this job stops for the next flush: the interval's end, or, while the last flush still
    // runs, another eighth of an interval on.
    constexpr off_t kFlushEvery = static_cast<off_t>(kDownloadFlushBytes);
    const off_t stop_at = offset - flushed_at >= kFlushEvery ? offset + kFlushEvery / 8 : flushed_at + kFlushEvery;
    // A named job: a capture with a destructor in a temporary of the co_await expression is
    // destroyed twice by this compiler.
    auto job = [file, chunks, give_back, bell, offset, stop_at, data = std::move(*first)]() mutable {
      Wrote wrote;
      for (;;) {
        wrote.status = write_everything(file->get(), data);
        if (!wrote.status) return wrote;
        start_writeback(file->get(), offset + static_cast<off_t>(wrote.bytes), data.size());
        wrote.bytes += data.size();
        // The buffer goes back to the reader with its capacity, for a later chunk.
        data.clear();
        (void)give_back.send(std::move(data));
        if (offset + static_cast<off_t>(wrote.bytes) >= stop_at) return wrote;
        bell->forget();
        auto next = chunks->try_receive();
        const auto linger_until = std::chrono::steady_clock::now() + kDownloadWriterLinger;
        while (!next && next.error() == async::ReceiveError::Empty && bell->wait_until(linger_until)) {
          next = chunks->try_receive();
        }
        if (!next) return wrote;
        data = std::move(*next);
      }
    };
    Wrote wrote = co_await async::blocking(std::move(job));
    if (!wrote.status) {
      chunks->close();
      co_await flushes_done();
      co_return std::move(wrote.status);
    }
    offset += static_cast<off_t>(wrote.bytes);
  }
  co_await flushes_done();
  co_return Status{};
}

}  // namespace

CommandResult relay_success(std::string_view agent_id, std::string_view command_id, std::string output) {
  CommandResult r;
  r.set_command_id(wire_text(command_id));
  r.set_agent_id(wire_text(agent_id));
  r.set_success(true);
  r.set_exit_code(0);
  r.set_output(wire_text(output));
  return r;
}

CommandResult relay_failure(std::string_view agent_id, std::string_view command_id, std::string error) {
  CommandResult r;
  r.set_command_id(wire_text(command_id));
  r.set_agent_id(wire_text(agent_id));
  r.set_success(false);
  r.set_exit_code(1);
  r.set_error_output(wire_text(error));
  r.set_error(wire_text(error));
  return r;
}

async::Task<CommandResult> relay_upload_file(RelayCall call, RelayOptions options, std::string command_id,
                                             std::string argument) {
  auto failure = [&](std::string text) { return relay_failure(call.agent_id, command_id, std::move(text)); };
  auto parts = split_once(argument);
  if (!parts) co_return failure("Malformed relay-upload command");
  auto& [transfer_id, path] = *parts;
  auto opened = open_source(path, "Cannot open", options.protected_paths);
  if (!opened) co_return failure(std::move(opened.error()));

  auto [tx, rx] = async::bounded<FileRelayChunk>(kRelayChunkQueue);
  const auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, upload_reader(std::make_shared<Fd>(std::move(*opened)), std::move(tx), transfer_id));
  auto answer = co_await stream_upload(call, options, std::move(rx));
  if (!answer) co_return failure(fmt::format("Upload stream failed: {:#}", answer.error()));
  if (answer->success()) {
    co_return relay_success(call.agent_id, command_id, fmt::format("Uploaded {} bytes", answer->bytes_received()));
  }
  co_return failure(answer->message().empty() ? std::string("Upload failed") : answer->message());
}

async::Task<std::expected<uint64_t, std::string>> relay_download_file(RelayCall call, RelayOptions options,
                                                                      std::string argument) {
  auto parts = split_once(argument);
  if (!parts) co_return std::unexpected(std::string("Malformed relay-download command"));
  auto& [transfer_id, destination] = *parts;
  if (!valid_destination(destination)) co_return std::unexpected(std::string("Invalid destination path"));

  AgentServiceClient client(call.channel);
  quillmar::FileDownloadRequest request;
  request.set_transfer_id(transfer_id);
  auto stream = call::download_file(client, Request<quillmar::FileDownloadRequest>{std::move(request), relay_metadata(call)},
                                   call::Options{.read_ahead = kDownloadReadAhead, .read_ahead_bytes = kDownloadReadAheadBytes});
  co_return co_await do_relay_download(stream, destination, options);
}

async::Task<std::expected<uint64_t, std::string>> do_relay_download(call::Reader<FileRelayChunk>& stream,
                                                                    std::string destination,
                                                                    const RelayOptions& options) {
  const std::string temporary = destination + std::string(kTemporarySuffix);
  auto opened = open_place(destination, temporary, options.protected_paths);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Place place = std::move(*opened);
  if (!destinations().claim(place.claim)) {
    co_return std::unexpected(fmt::format("Cannot create {}: a download to this path is already running", temporary));
  }
  struct Unclaim {
    std::string key;
    ~Unclaim() { destinations().release(key); }
  } unclaim{place.claim};

  auto created = create_temporary(place);
  if (!created) co_return std::unexpected(fmt::format("Cannot create {}: {}", temporary, errno_text(created.error())));
  // Shared with the blocking jobs that write it: the last of them to go closes it, unless the
  // relay has (after they all ended).
  auto file = std::make_shared<Fd>(std::move(*created));
  struct stat mine {};
  (void)::fstat(file->get(), &mine);
  // Closing and removing the file wait for the disk: the last close or the unlink of a file waits
  // for the write-back started on it. The job holds what it uses: a relay aborted meanwhile does
  // not wait for it.
  auto where = std::make_shared<Place>(std::move(place));
  auto discard = [&](std::string text) -> async::Task<std::unexpected<std::string>> {
    auto job = [file, where, mine] {
      file->reset();
      remove_temporary(*where, mine);
    };
    co_await async::blocking(std::move(job));
    co_return std::unexpected(std::move(text));
  };

  // The chunks are written in order by a writer task of their own while the next ones are read,
  // so that the network and the disk work at the same time; the queue between them holds at
  // most kDownloadQueue chunks. Every way out joins the writer before the file is touched again,
  // and a failed write, which came earlier in the stream, wins over anything read after it.
  auto [chunks_tx, chunks_rx] = async::bounded<std::string>(kDownloadQueue);
  std::optional<async::Sender<std::string>> chunks(std::move(chunks_tx));
  auto [give_back, given_back] = async::unbounded<std::string>();
  auto bell = std::make_shared<Doorbell>();
  const auto ex = co_await asio::this_coro::executor;
  auto writer = async::spawn(ex, chunk_writer(file, std::make_shared<async::Receiver<std::string>>(std::move(chunks_rx)),
                                              std::move(give_back), bell));
  auto writes_done = [&]() -> async::Task<Status> {
    chunks.reset();
    bell->ring();
    auto joined = co_await writer.join();
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    co_return std::move(*joined);
  };
  auto write_error = [](const Status& wrote) { return fmt::format("Write error: {}", wrote.error().message()); };

  uint64_t written = 0;
  // Every chunk is parsed into `c`, and its bytes leave in exchange for a buffer the writer has
  // given back, so that `c` parses the next chunk into storage it already has: a few buffers go
  // round instead of a fresh one (fresh pages to touch) for every chunk.
  FileRelayChunk c;
  for (;;) {
    auto next = co_await async::with_timeout(*options.clock, options.silence, stream.read_into(c));
    if (!next) {
      stream.cancel();
      Status wrote = co_await writes_done();
      if (!wrote) co_return co_await discard(write_error(wrote));
      co_return co_await discard(fmt::format("Download stream error: the server sent nothing for {} s",
                                    std::chrono::duration_cast<std::chrono::seconds>(options.silence).count()));
    }
    if (!*next) {
      Status wrote = co_await writes_done();
      if (!wrote) co_return co_await discard(write_error(wrote));
      co_return co_await discard(fmt::format("Download stream error: {:#}", next->error()));
    }
    if (!**next) break;  // the server ended the call
    if (!c.data().empty()) {
      const size_t size = c.data().size();
      auto spare = given_back.try_receive();
      std::string data = spare ? std::move(*spare) : std::string();
      data.swap(*c.mutable_data());
      // Refused only once the writer has stopped on a failed write.
      if (!co_await chunks->send(std::move(data))) break;
      bell->ring();
      written += size;
      // Chunks that arrived meanwhile are read without a pause; each MiB parsed is reason enough
      // to let the io thread's other work run first.
      co_await asio::post(asio::use_awaitable);
    }
    if (c.is_final()) break;
  }
  if (Status wrote = co_await writes_done(); !wrote) co_return co_await discard(write_error(wrote));
  // The finished file gets the mode of any new file, so that whoever it was delivered for can
  // read it; it stays 0600 while it is incomplete.
  struct Finished {
    int flush_error = 0;
    int rename_error = 0;
  };
  auto finish = [file, where] {
    Finished f;
    if (::fchmod(file->get(), created_file_mode()) != 0 || ::fsync(file->get()) != 0) {
      f.flush_error = errno;
    } else if (const int closed = file->close(); closed != 0) {
      f.flush_error = closed;
    } else if (::renameat(where->folder.get(), where->temporary.c_str(), where->folder.get(), where->name.c_str()) != 0) {
      f.rename_error = errno;
    }
    return f;
  };
  const Finished finished = co_await async::blocking(std::move(finish));
  if (finished.flush_error != 0) co_return co_await discard(fmt::format("Flush error: {}", errno_text(finished.flush_error)));
  if (finished.rename_error != 0) {
    co_return std::unexpected(fmt::format("Cannot move into place: {}", errno_text(finished.rename_error)));
  }
  co_return written;
}

async::Task<CommandResult> relay_backup_file(RelayCall call, RelayOptions options, std::string command_id,
                                             std::string argument) {
  auto failure = [&](std::string text) { return relay_failure(call.agent_id, command_id, std::move(text)); };
  const size_t first = argument.find('|');
  const size_t second = first == std::string::npos ? first : argument.find('|', first + 1);
  if (second == std::string::npos) co_return failure("Malformed vault-backup command");
  std::string transfer_id = argument.substr(0, first);
  std::string path = argument.substr(first + 1, second - first - 1);
  std::string key = argument.substr(second + 1);
  if (transfer_id.empty() || path.empty() || key.empty()) co_return failure("Malformed vault-backup command");

  // The file first, so that an unreadable file is reported even with a bad key.
  auto opened = open_source(path, "Cannot read", options.protected_paths);
  if (!opened) co_return failure(std::move(opened.error()));
  auto made = vault::StreamEncryptor::make(key, kVaultSegmentBytes);
  if (!made) co_return failure(fmt::format("Encrypt init failed: {:#}", made.error()));

  auto [tx, rx] = async::bounded<FileRelayChunk>(kRelayChunkQueue);
  const auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, sealing_reader(std::make_shared<Fd>(std::move(*opened)),
                                  std::make_shared<vault::StreamEncryptor>(std::move(made->encryptor)),
                                  std::move(made->header), std::move(tx), transfer_id));
  auto answer = co_await stream_upload(call, options, std::move(rx));
  if (!answer) co_return failure(fmt::format("Backup stream failed: {:#}", answer.error()));
  if (answer->success()) {
    co_return relay_success(call.agent_id, command_id,
                            fmt::format("Backed up {} encrypted bytes", answer->bytes_received()));
  }
  co_return failure(answer->message().empty() ? std::string("Vault backup failed") : answer->message());
}

}  // namespace korvan::grpc::client
