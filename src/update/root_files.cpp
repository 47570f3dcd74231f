#include "update/root_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"

namespace korvan::update::root::unix {

namespace fs = std::filesystem;
using release::Refusal;

namespace {

int os_code(const Error& e) {
  const OsError* os = e.find<OsError>();
  return os ? os->code : 0;
}

Error nul_name() { return Error::typed(OsError{EINVAL}, "the name holds a NUL byte"); }

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

std::unexpected<Refusal> refuse(Refusal::Kind kind, std::string text) {
  return std::unexpected(Refusal(kind, std::move(text)));
}

// The components of a path that carry a name ("a//b/" is "a", "b"; the root "/" is kept).
std::vector<fs::path> parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

Result<Fd> openat(int dir_fd, std::string_view name, int flags, mode_t mode) {
  if (has_nul(name)) return fail(nul_name());
  std::string owned(name);
  int fd;
  do {
    fd = ::openat(dir_fd, owned.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  return Fd(fd);
}

std::expected<std::optional<Fd>, Refusal> open_file(int dir_fd, std::string_view name) {
  auto fd = unix::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (fd) return std::optional<Fd>(std::move(*fd));
  switch (os_code(fd.error())) {
    case ENOENT:
      return std::optional<Fd>();
    case ELOOP:
      return refuse(Refusal::StagingUnsafe, fmt::format("{} is a symbolic link", name));
    default:
      return refuse(Refusal::Io, fmt::format("opening {}: {}", name, fd.error()));
  }
}

std::expected<uint64_t, Refusal> regular_single(int fd, std::string_view name) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return refuse(Refusal::Io, fmt::format("inspecting {}: {}", name, os_error(errno)));
  if (!S_ISREG(st.st_mode)) return refuse(Refusal::StagingUnsafe, fmt::format("{} is not a regular file", name));
  if (st.st_nlink != 1) {
    return refuse(Refusal::StagingUnsafe,
                  fmt::format("{} has {} names; a staged file must have exactly one", name, st.st_nlink));
  }
  return static_cast<uint64_t>(st.st_size);
}

std::expected<std::optional<StagedFile>, Refusal> open_staged(int dir_fd, std::string_view name) {
  auto opened = open_file(dir_fd, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<StagedFile>();
  Fd fd = std::move(**opened);
  auto size = regular_single(fd.get(), name);
  if (!size) return std::unexpected(std::move(size.error()));
  return std::optional<StagedFile>(StagedFile{std::move(fd), *size});
}

std::expected<std::string, Refusal> read_capped(Fd fd, uint64_t cap, std::string_view name) {
  const uint64_t want = cap == kNoCap ? kNoCap : cap + 1;
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof buf, want - out.size()));
    ssize_t n = ::read(fd.get(), buf, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The file was opened non-blocking; a regular file never says EAGAIN, anything else that
      // does has no place here.
      return refuse(Refusal::Io, fmt::format("reading {}: {}", name, os_error(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::expected<std::optional<std::string>, Refusal> read_small(int dir_fd, std::string_view name) {
  auto staged = open_staged(dir_fd, name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return std::optional<std::string>();
  auto bytes = read_capped(std::move((*staged)->fd), kSmallFileCap, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::string, Refusal> read_verified(int dir_fd, std::string_view name, const release::FileSpec& entry) {
  auto staged = open_staged(dir_fd, name);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return refuse(Refusal::Io, fmt::format("{} is not in the staging directory", name));
  if ((*staged)->size != entry.size) {
    return refuse(Refusal::SizeMismatch,
                  fmt::format("{} is {} bytes on disk, the statement says {}", name, (*staged)->size, entry.size));
  }
  auto bytes = read_capped(std::move((*staged)->fd), entry.size, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto checked = release::check_bytes(*bytes, entry); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*bytes);
}

std::expected<void, Refusal> write_new(int dir_fd, std::string_view name, std::string_view bytes, mode_t create_mode,
                                       mode_t final_mode) {
  const std::string owned(name);
  if (!has_nul(name)) ::unlinkat(dir_fd, owned.c_str(), 0);
  Fd fd;
  auto failed = [&](const Error& e) -> std::unexpected<Refusal> {
    fd.reset();
    if (!has_nul(name)) ::unlinkat(dir_fd, owned.c_str(), 0);
    return refuse(Refusal::Io, fmt::format("writing {}: {}", name, e));
  };
  auto created = unix::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, create_mode);
  if (!created) {
    // Nothing of ours is at the name when the exclusive create failed: leave what is there.
    return refuse(Refusal::Io, fmt::format("writing {}: {}", name, created.error()));
  }
  fd = std::move(*created);
  if (Status s = korvan::files::write_all(fd.get(), bytes); !s) return failed(s.error());
  if (::fchmod(fd.get(), final_mode) != 0) return failed(os_error(errno));
  if (::fdatasync(fd.get()) != 0) return failed(os_error(errno));
  if (int e = fd.close()) return failed(os_error(e));
  return {};
}

Status rename_within(int dir_fd, std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return fail(nul_name());
  if (::renameat(dir_fd, std::string(from).c_str(), dir_fd, std::string(to).c_str()) != 0) return fail(os_error(errno));
  return {};
}

Status link_within(int dir_fd, std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return fail(nul_name());
  if (::linkat(dir_fd, std::string(from).c_str(), dir_fd, std::string(to).c_str(), 0) != 0) return fail(os_error(errno));
  return {};
}

std::expected<Walked, Refusal> walk(const fs::path& root, const fs::path& target) {
  const std::vector<fs::path> root_parts = parts(root);
  const std::vector<fs::path> target_parts = parts(target);
  if (target_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), target_parts.begin())) {
    return refuse(Refusal::StagingUnsafe, fmt::format("{} is not under {}", target.string(), root.string()));
  }

  Fd current;
  {
    int fd;
    do {
      fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) return Missing{};
      return refuse(Refusal::StagingUnsafe, fmt::format("{}: {}", root.string(), os_error(errno)));
    }
    current = Fd(fd);
  }

  std::vector<Passed> passed;
  fs::path path = root;
  for (size_t i = root_parts.size(); i < target_parts.size(); ++i) {
    const fs::path& part = target_parts[i];
    if (part == "." || part == ".." || part.has_root_name() || part.has_root_directory()) {
      return refuse(Refusal::StagingUnsafe,
                    fmt::format("{} is not a plain path below {}", target.string(), root.string()));
    }
    path /= part;
    auto next = unix::openat(current.get(), part.native(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
    if (!next) {
      const int code = os_code(next.error());
      if (code == ENOENT) return Missing{};
      std::string reason;
      if (code == ENOTDIR || code == ELOOP) {
        // With O_DIRECTORY Linux answers a link with ENOTDIR; ask what the entry is.
        struct stat st{};
        bool link = code == ELOOP || (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                      S_ISLNK(st.st_mode));
        reason = link ? "is a symbolic link" : "is not a directory";
      } else {
        reason = fmt::format("could not be opened: {}", next.error());
      }
      return refuse(Refusal::StagingUnsafe, fmt::format("{} {}", path.string(), reason));
    }
    struct stat st{};
    if (::fstat(next->get(), &st) != 0) {
      return refuse(Refusal::StagingUnsafe, fmt::format("{}: {}", path.string(), os_error(errno)));
    }
    passed.push_back(Passed{path, st});
    current = std::move(*next);
  }
  if (passed.empty()) {
    return refuse(Refusal::StagingUnsafe, fmt::format("{} is {} itself", target.string(), root.string()));
  }
  return Opened{std::move(current), std::move(passed)};
}

std::string mode_text(mode_t mode) { return fmt::format("{:o}", mode & 07777); }

std::expected<Fd, Refusal> open_bin_dir(const RootLayout& layout) {
  auto walked = walk(layout.root, layout.bin_dir);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto* opened = std::get_if<Opened>(&*walked);
  if (!opened) return refuse(Refusal::Io, fmt::format("{} does not exist", layout.bin_dir.string()));
  for (const Passed& dir : opened->passed) {
    if (dir.st.st_uid != layout.owner) {
      return refuse(Refusal::StagingUnsafe,
                    fmt::format("{} belongs to uid {}, not {}", dir.path.string(), dir.st.st_uid, layout.owner));
    }
    if ((dir.st.st_mode & 022) != 0) {
      return refuse(Refusal::StagingUnsafe, fmt::format("{} can be written by its group or by others (mode {})",
                                                        dir.path.string(), mode_text(dir.st.st_mode)));
    }
  }
  return std::move(opened->fd);
}

Status make_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return fail(os_error(errno));
  if (::chmod(path.c_str(), 0750) != 0) return fail(os_error(errno));
  return {};
}

Status write_whole(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path part = fs::path(path.native() + ".part");
  int raw;
  do {
    raw = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(os_error(errno));
  Fd fd(raw);
  KORVAN_TRY_STATUS(korvan::files::write_all(fd.get(), bytes));
  if (::fchmod(fd.get(), mode) != 0) return fail(os_error(errno));
  if (::fdatasync(fd.get()) != 0) return fail(os_error(errno));
  if (int e = fd.close()) return fail(os_error(e));
  if (::rename(part.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<PrivateDir> PrivateDir::create() {
  const char* tmp = ::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  std::string templ = (base / "korvan-rehearsal-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return fail(os_error(errno));
  return PrivateDir(fs::path(templ));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateDir::~PrivateDir() { remove(); }

void PrivateDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace korvan::update::root::unix
