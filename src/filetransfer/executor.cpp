#include "filetransfer/executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <expected>

#include <spdlog/spdlog.h>

#include "async/task.h"
#include "base/text.h"
#include "filetransfer/handles.h"
#include "filetransfer/paths.h"
#include "filetransfer/protected.h"

namespace korvan::filetransfer::executor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kList = "__QUILLMAR_FILE_LIST__";
constexpr std::string_view kMkdir = "__QUILLMAR_FILE_MKDIR__";
constexpr std::string_view kDelete = "__QUILLMAR_FILE_DELETE__";
constexpr std::string_view kRename = "__QUILLMAR_FILE_RENAME__";
constexpr std::string_view kCancel = "__QUILLMAR_FILE_CANCEL__";

constexpr std::string_view kBackgroundFailed = "background task failed";

constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string shown(std::string_view path) { return text::lossy_utf8(path); }
std::string quote_path(std::string_view path) { return text::debug_quoted(path); }

FileOperationResult failed(std::string message) { return FileOperationResult::failed(std::move(message)); }

// The system error text of the root's operations: the root can be neither removed nor moved.
std::string busy() { return os_error_text(EBUSY); }

// Awaits `work` (a job on the blocking pool); when the pool cannot deliver its answer, `fallback`
// (the operation's failure as if its system call had failed with "background task failed").
// The jobs are made by plain functions and handed over as they are made: g++ 12 mishandles a
// capturing lambda passed on from one coroutine's parameters to another's.
async::Task<FileOperationResult> guarded(async::Task<FileOperationResult> work, std::string fallback) {
  std::exception_ptr error;
  try {
    co_return co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
  if (async::is_cancellation(error)) std::rethrow_exception(error);
  co_return failed(std::move(fallback));
}

// The jobs hold a copy of the executor (its shared configuration) so that they may outlive a
// cancelled command.
auto list_job(const FileTransferExecutor& files, std::string path, bool recursive, uint64_t depth) {
  return [self = files, path = std::move(path), recursive, depth] {
    return self.list_files_blocking(path, recursive, depth);
  };
}
auto create_job(const FileTransferExecutor& files, std::string path) {
  return [self = files, path = std::move(path)] { return self.create_dir_blocking(path); };
}
auto delete_job(const FileTransferExecutor& files, std::string path, bool recursive) {
  return [self = files, path = std::move(path), recursive] { return self.delete_file_blocking(path, recursive); };
}
auto rename_job(const FileTransferExecutor& files, std::string from, std::string to) {
  return [self = files, from = std::move(from), to = std::move(to)] { return self.rename_path_blocking(from, to); };
}

int64_t seconds_or_zero(int64_t seconds) { return seconds < 0 ? 0 : seconds; }

// `bytes` as JSON text: kept as it is when it is UTF-8 already (the common case, without a
// copy), else with each invalid sequence replaced by U+FFFD.
std::string as_text(std::string bytes) {
  if (text::is_valid_utf8(bytes)) return bytes;
  return text::lossy_utf8(bytes);
}

// The entry of a listing for `name` in the directory `dir`, from its status with links
// followed; the status failure's errno when there is none. A listing may hold a great many
// entries, so each is built straight into its member list, in the ascending byte order of the
// keys that the server's readers have always seen.
std::expected<json::Value, int> describe(int dir, const char* name, std::string_view entry_name,
                                         std::string entry_path) {
  struct statx st;
  if (::statx(dir, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::unexpected(errno);
  }
  const uint32_t mode = st.stx_mode;
  const bool regular = (mode & 0xF000) == 0x8000;
  std::optional<std::string_view> mime;
  if (regular) mime = guess_mime_type(entry_name);
  json::Value entry(json::Value::value_t::object);
  auto& members = entry.get_ref<json::Value::object_t&>();
  members.reserve(8);
  members.emplace_back("created_at", (st.stx_mask & STATX_BTIME) != 0 ? seconds_or_zero(st.stx_btime.tv_sec) : 0);
  members.emplace_back("is_directory", (mode & 0xF000) == 0x4000);
  members.emplace_back("mime_type", mime ? json::Value(*mime) : json::Value(nullptr));
  members.emplace_back("modified_at", seconds_or_zero(st.stx_mtime.tv_sec));
  members.emplace_back("name", as_text(std::string(entry_name)));
  members.emplace_back("path", as_text(std::move(entry_path)));
  members.emplace_back("permissions", mode & 0xFFFF);
  members.emplace_back("size", static_cast<uint64_t>(st.stx_size));
  return entry;
}

// The path of an entry as the walk forms it: the directory's path joined with the name.
std::string child_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// A depth-first walk below an open directory, listing entries at most `max_depth` levels down
// in the order the file system gives them, each directory before its contents. It descends by
// handle without following links, leaves out what it cannot read, and never shows an entry that
// lies in a protected location (nor anything below one).
class Walk {
 public:
  Walk(const FileTransferConfig& config, const fs::path& resolved, uint64_t max_depth, json::Value& out)
      : config_(config), resolved_(resolved), max_depth_(max_depth), out_(out) {
    for (const fs::path& location : config.protected_paths) {
      auto p = protected_::parts(location);
      if (!p.empty()) locations_.push_back(std::move(p));
    }
    parts_ = protected_::parts(resolved);
  }

  void run(int start_fd, const std::string& start_path) {
    if (max_depth_ == 0) {
      ::close(start_fd);
      return;
    }
    if (!push(start_fd, start_path, "")) return;
    while (!stack_.empty()) {
      Level& level = stack_.back();
      errno = 0;
      const dirent* entry = ::readdir(level.entries);
      if (entry == nullptr) {
        pop();
        continue;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      visit(::dirfd(level.entries), name, entry->d_type, level.path);
    }
  }

 private:
  struct Level {
    DIR* entries;
    std::string path;  // as the walk formed it
    // The protected locations that name an entry of this directory (most often none).
    std::vector<const std::vector<std::string>*> near;
  };

  bool push(int fd, std::string path, std::string_view name) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return false;
    }
    if (!stack_.empty()) {
      parts_.push_back(text::lossy_utf8(name));
      raw_names_.emplace_back(name);
    }
    std::vector<const std::vector<std::string>*> near;
    for (const auto& location : locations_) {
      if (location.size() == parts_.size() + 1 && std::equal(parts_.begin(), parts_.end(), location.begin())) {
        near.push_back(&location);
      }
    }
    stack_.push_back(Level{d, std::move(path), std::move(near)});
    return true;
  }

  void pop() {
    ::closedir(stack_.back().entries);
    stack_.pop_back();
    if (!stack_.empty()) {
      parts_.pop_back();
      raw_names_.pop_back();
    }
  }

  // Whether the entry `name` of the directory being read lies in a protected location. Every
  // directory the walk reads lies outside them, so only a location naming the entry itself can
  // match; a link is judged by where it leads.
  bool is_protected(std::string_view name, bool is_link) {
    if (is_link) {
      fs::path real = resolved_;
      for (const std::string& n : raw_names_) real /= n;
      real /= name;
      return protected_::is_protected(real, config_.protected_paths);
    }
    const auto& near = stack_.back().near;
    if (near.empty()) return false;
    const std::string part = text::lossy_utf8(name);
    return std::any_of(near.begin(), near.end(), [&](const auto* location) { return location->back() == part; });
  }

  void visit(int dir, const char* name, unsigned char type, const std::string& dir_path) {
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (is_protected(name, type == DT_LNK)) return;
    std::string path = child_path(dir_path, name);
    // The entry's own level is the number of directories open; it is read only when its
    // contents still lie within the depth.
    const bool descend = type == DT_DIR && stack_.size() < max_depth_;
    auto entry = describe(dir, name, name, descend ? path : std::move(path));
    if (entry) {
      out_.push_back(std::move(*entry));
    } else {
      spdlog::warn("Failed to get metadata for {}: {}", quote_path(child_path(dir_path, name)),
                   os_error_text(entry.error()));
    }
    if (!descend) return;
    const int fd = ::openat(dir, name, kReadFlags);
    if (fd < 0) return;  // unreadable, or no longer a directory: left out without a message
    push(fd, std::move(path), name);
  }

  const FileTransferConfig& config_;
  const fs::path& resolved_;
  uint64_t max_depth_;
  json::Value& out_;
  std::vector<std::vector<std::string>> locations_;
  std::vector<Level> stack_;
  std::vector<std::string> parts_;      // comparison form of the directory being read
  std::vector<std::string> raw_names_;  // its names below the start
};

}  // namespace

FileTransferExecutor::FileTransferExecutor(FileTransferConfig config)
    : config_(std::make_shared<const FileTransferConfig>(std::move(config))),
      active_transfers_(std::make_shared<TransferTable>()) {}

uint64_t parse_depth(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 1;
  return value;
}

async::Task<FileOperationResult> FileTransferExecutor::handle_command(std::string command) {
  const std::vector<std::string_view> fields = text::split(command, '|');
  const std::string_view marker = fields.front();
  const auto field = [&](size_t i) { return std::string(fields[i]); };
  if (marker == kList) {
    if (fields.size() < 2) co_return failed("Missing path parameter");
    const bool recursive = fields.size() > 2 && fields[2] == "true";
    const uint64_t depth = fields.size() > 3 ? parse_depth(fields[3]) : 1;
    co_return co_await list_files(field(1), recursive, depth);
  }
  if (marker == kMkdir) {
    if (fields.size() < 2) co_return failed("Missing path parameter");
    co_return co_await create_dir(field(1));
  }
  if (marker == kDelete) {
    if (fields.size() < 2) co_return failed("Missing path parameter");
    // Decided before the co_await: g++ 12 does not short-circuit && among its operands.
    const bool recursive = fields.size() > 2 && fields[2] == "true";
    co_return co_await delete_file(field(1), recursive);
  }
  if (marker == kRename) {
    if (fields.size() < 3) co_return failed("Missing rename parameters");
    co_return co_await rename_path(field(1), field(2));
  }
  if (marker == kCancel) {
    if (fields.size() < 2) co_return failed("Missing transfer ID");
    co_return co_await cancel_transfer(field(1));
  }
  co_return failed(fmt::format("Unknown file command: {}", text::lossy_utf8(marker)));
}

async::Task<FileOperationResult> FileTransferExecutor::list_files(std::string path, bool recursive, uint64_t depth) {
  std::string fallback = "Path does not exist: " + shown(path);
  co_return co_await guarded(async::blocking(list_job(*this, std::move(path), recursive, depth)), std::move(fallback));
}

async::Task<FileOperationResult> FileTransferExecutor::create_dir(std::string path) {
  co_return co_await guarded(async::blocking(create_job(*this, std::move(path))),
                             fmt::format("Failed to create folder: {}", kBackgroundFailed));
}

async::Task<FileOperationResult> FileTransferExecutor::delete_file(std::string path, bool recursive) {
  co_return co_await guarded(async::blocking(delete_job(*this, std::move(path), recursive)),
                             fmt::format("Failed to delete file: {}", kBackgroundFailed));
}

async::Task<FileOperationResult> FileTransferExecutor::rename_path(std::string from, std::string to) {
  co_return co_await guarded(async::blocking(rename_job(*this, std::move(from), std::move(to))),
                             fmt::format("Failed to rename: {}", kBackgroundFailed));
}

async::Task<FileOperationResult> FileTransferExecutor::cancel_transfer(std::string id) {
  auto table = active_transfers_;
  auto guard = co_await table->mu.lock();
  auto it = table->transfers.find(id);
  if (it == table->transfers.end()) co_return failed(fmt::format("Transfer {} not found", shown(id)));
  it->second.cancel_flag.set(true);
  it->second.status = TransferStatus::Cancelled;
  spdlog::info("Transfer {} cancelled", text::printable(id, 256));
  co_return FileOperationResult::ok(fmt::format("Transfer {} cancelled", shown(id)));
}

FileOperationResult FileTransferExecutor::list_files_blocking(const std::string& path, bool recursive,
                                                              uint64_t depth) const {
  auto resolved = validate_path(path);
  if (!resolved) return failed(resolved.error().message());
  const std::string missing = "Path does not exist: " + shown(path);
  auto place = handles::place_of(*resolved);
  if (!place) return failed(missing);
  const char* name = place->name.empty() ? "." : place->name.c_str();
  struct stat st;
  if (::fstatat(place->dir.get(), name, &st, 0) != 0) return failed(missing);

  json::Value files = json::Value::array();
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(place->dir.get(), name, kReadFlags);
    if (fd < 0) return failed(fmt::format("Cannot read directory {}: {}", shown(path), os_error_text(errno)));
    Walk(*config_, *resolved, recursive ? depth : 1, files).run(fd, path);
  } else {
    const std::string entry_name = paths::file_name(paths::components(path)).value_or("");
    auto entry = describe(place->dir.get(), name, entry_name, path);
    if (entry) {
      files.push_back(std::move(*entry));
    } else {
      spdlog::warn("Failed to get metadata for {}: {}", quote_path(path), os_error_text(entry.error()));
    }
  }
  const size_t count = files.size();
  spdlog::info("Listed {} files in {}", count, quote_path(path));
  // Members placed in a list reserved up front: growing it would copy the whole listing, its
  // pairs (with their const keys) being copied rather than moved.
  json::Value data(json::Value::value_t::object);
  auto& members = data.get_ref<json::Value::object_t&>();
  members.reserve(2);
  members.emplace_back("files", std::move(files));
  members.emplace_back("path", shown(path));
  return FileOperationResult::ok(fmt::format("Found {} files", count), std::move(data));
}

FileOperationResult FileTransferExecutor::create_dir_blocking(const std::string& path) const {
  auto resolved = validate_path(path);
  if (!resolved) return failed(resolved.error().message());
  if (paths::exists(path)) return failed("A file or folder already exists at " + shown(path));
  if (auto made = handles::create_directories(*resolved); !made) {
    return failed("Failed to create folder: " + made.error().message());
  }
  spdlog::info("Created directory: {}", quote_path(path));
  return FileOperationResult::ok("Folder created: " + shown(path));
}

FileOperationResult FileTransferExecutor::delete_file_blocking(const std::string& path, bool recursive) const {
  auto resolved = validate_path(path);
  if (!resolved) return failed(resolved.error().message());
  if (protected_::touches_protected(path, config_->protected_paths)) return failed(std::string(kProtectedRefusal));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return failed("Path does not exist: " + shown(path));

  enum class Case { File, EmptyDirectory, Tree };
  const Case what = !S_ISDIR(st.st_mode) ? Case::File : recursive ? Case::Tree : Case::EmptyDirectory;
  // Nothing is followed from here on: the entry is removed by name inside its parent, reached
  // by handle, so a link planted since the check is at most removed itself.
  const auto act = [&]() -> Status {
    KORVAN_TRY(handles::Place place, handles::place_of(*resolved));
    if (place.name.empty()) return fail(os_error(EBUSY));
    switch (what) {
      case Case::File:
        if (::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) return fail(os_error(errno));
        return {};
      case Case::EmptyDirectory:
        if (::unlinkat(place.dir.get(), place.name.c_str(), AT_REMOVEDIR) != 0) return fail(os_error(errno));
        return {};
      case Case::Tree:
        return handles::remove_tree(place.dir.get(), place.name);
    }
    return {};
  };
  const Status done = act();
  switch (what) {
    case Case::File:
      if (!done) return failed("Failed to delete file: " + done.error().message());
      spdlog::info("Deleted file: {}", quote_path(path));
      return FileOperationResult::ok("File deleted: " + shown(path));
    case Case::EmptyDirectory:
      if (!done) return failed("Failed to delete directory (not empty?): " + done.error().message());
      spdlog::info("Deleted empty directory: {}", quote_path(path));
      return FileOperationResult::ok("Directory deleted: " + shown(path));
    case Case::Tree:
      if (!done) return failed("Failed to delete directory: " + done.error().message());
      spdlog::info("Deleted directory recursively: {}", quote_path(path));
      return FileOperationResult::ok("Directory deleted: " + shown(path));
  }
  return failed(busy());
}

FileOperationResult FileTransferExecutor::rename_path_blocking(const std::string& from, const std::string& to) const {
  auto source = validate_path(from);
  if (!source) return failed(source.error().message());
  auto target = validate_path(to);
  if (!target) return failed(target.error().message());
  if (protected_::touches_protected(from, config_->protected_paths) ||
      protected_::touches_protected(to, config_->protected_paths)) {
    return failed(std::string(kProtectedRefusal));
  }
  if (!paths::exists(from)) return failed("Path does not exist: " + shown(from));
  if (paths::exists(to)) return failed("A file or folder already exists at " + shown(to));

  const auto act = [&]() -> Status {
    KORVAN_TRY(handles::Place a, handles::place_of(*source));
    KORVAN_TRY(handles::Place b, handles::place_of(*target));
    if (a.name.empty() || b.name.empty()) return fail(os_error(EBUSY));
    return handles::rename_no_replace(a.dir.get(), a.name, b.dir.get(), b.name);
  };
  if (auto done = act(); !done) return failed("Failed to rename: " + done.error().message());
  spdlog::info("Renamed {} -> {}", quote_path(from), quote_path(to));
  return FileOperationResult::ok("Renamed to " + shown(to));
}

}  // namespace korvan::filetransfer::executor
