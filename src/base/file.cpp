#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace korvan::files {

namespace fs = std::filesystem;

Result<Opened> open_regular(const fs::path& path, Links links, int dir_fd) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  Opened out{Fd(::openat(dir_fd, path.c_str(), flags)), {}};
  if (!out.fd.ok()) return fail(os_error(errno));
  if (::fstat(out.fd.get(), &out.st) != 0) return fail(os_error(errno));
  if (S_ISDIR(out.st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(out.st.st_mode)) {
    return fail(Error::typed(NotRegular{static_cast<mode_t>(out.st.st_mode & S_IFMT)}, "it is not a regular file"));
  }
  return out;
}

Result<Fd> open_own_dir(const fs::path& path, mode_t mode, bool set_mode) {
  const fs::path shown = path.empty() ? fs::path(".") : path;
  const fs::path leaf = shown.filename();
  // "." and "/" name a folder that is there already: opened as it is, relative to nothing.
  const bool named = !leaf.empty() && leaf != "." && leaf != "..";
  const fs::path parent = named ? shown.parent_path() : shown;
  std::error_code ec;
  if (named && !parent.empty() && !fs::is_directory(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return fail(Error(ec.message()).context("making " + parent.string()));
  }
  Fd parent_fd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.ok()) return fail(os_error(errno).context("opening " + shown.string()));
  const char* name = named ? leaf.c_str() : ".";
  if (named && ::mkdirat(parent_fd.get(), name, mode) != 0 && errno != EEXIST) {
    return fail(os_error(errno).context("making " + shown.string()));
  }
  Fd dir(::openat(parent_fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) {
    const int code = errno;
    struct stat st{};
    if (::fstatat(parent_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return fail(shown.string() + " is a link");
      if (!S_ISDIR(st.st_mode)) return fail(shown.string() + " is not a folder");
    }
    return fail(os_error(code).context("opening " + shown.string()));
  }
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return fail(os_error(errno).context("opening " + shown.string()));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to uid {}, not to uid {}", shown.string(), st.st_uid, ::geteuid()));
  }
  if (set_mode) {
    if ((st.st_mode & 07777) != mode && ::fchmod(dir.get(), mode) != 0) {
      return fail(os_error(errno).context("setting the mode of " + shown.string()));
    }
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(shown.string() + " is writable by other users");
  }
  return dir;
}

namespace {

Error too_large(size_t limit) { return Error::typed(TooLarge{limit}, fmt::format("it is larger than {} bytes", limit)); }

}  // namespace

Result<std::string> read_all(int fd, size_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the cap is asked for, so a file of exactly the cap is taken and a longer one
    // is caught.
    size_t room = max_bytes - std::min(max_bytes, out.size()) + 1;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return fail(too_large(max_bytes));
  }
}

Result<std::string> read_opened(const Opened& file, size_t max_bytes) {
  // The size is looked at first so that a huge (or sparse) file is refused without reading a
  // byte of it; read_all still stops at the cap should the file grow meanwhile.
  if (static_cast<unsigned long long>(file.st.st_size) > max_bytes) return fail(too_large(max_bytes));
  return read_all(file.fd.get(), max_bytes);
}

Result<std::string> read(const fs::path& path, size_t max_bytes, Links links) {
  KORVAN_TRY(Opened file, open_regular(path, links));
  return read_opened(file, max_bytes);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // A write of nothing for a non-empty buffer would repeat for ever.
    if (n == 0) return fail(os_error(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status replace(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
  const std::string temp_name = options.temp.filename().string();
  const std::string target_name = target.filename().string();
  const ReplacePhrases& given = options.phrases;
  // The cause is taken before the fallback phrase is formatted, which may change errno.
  auto failed = [](Error cause, const std::string& phrase, std::string fallback) -> std::unexpected<Error> {
    return fail(std::move(cause).context(phrase.empty() ? std::move(fallback) : phrase));
  };
  auto create_failed = [&](int code) {
    return failed(os_error(code), given.create, fmt::format("creating {}", options.temp.string()));
  };
  auto write_failed = [&](Error cause) {
    return failed(std::move(cause), given.write, fmt::format("writing {}", options.temp.string()));
  };

  Fd own_dir;
  int dir = options.dir_fd;
  if (dir < 0) {
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = ".";
    own_dir = Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own_dir.ok()) return create_failed(errno);
    dir = own_dir.get();
  }

  // Whatever sits at the temporary name is ours to clear, but only by unlinking the name: a link
  // is removed, never followed, and a directory is left for the exclusive create to refuse.
  struct stat stale {};
  if (::fstatat(dir, temp_name.c_str(), &stale, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(stale.st_mode)) {
    ::unlinkat(dir, temp_name.c_str(), 0);
  }
  Fd out(::openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
  if (!out.ok()) return create_failed(errno);

  auto written = [&]() -> Status {
    if (auto w = write_all(out.get(), bytes); !w) return write_failed(std::move(w.error()));
    if (options.exact_mode && ::fchmod(out.get(), options.mode) != 0) {
      Error cause = os_error(errno);
      return failed(std::move(cause), given.mode, fmt::format("setting the mode of {}", options.temp.string()));
    }
    if (options.before_rename) KORVAN_TRY_STATUS(options.before_rename(out.get()));
    if (::fsync(out.get()) != 0) return write_failed(os_error(errno));
    if (int err = out.close(); err != 0) return write_failed(os_error(err));
    if (::renameat(dir, temp_name.c_str(), dir, target_name.c_str()) != 0) {
      Error cause = os_error(errno);
      return failed(std::move(cause), given.rename, fmt::format("moving {} into place", target.string()));
    }
    return {};
  }();
  if (!written) {
    if (options.remove_temp_on_failure) ::unlinkat(dir, temp_name.c_str(), 0);
    return written;
  }
  if (::fsync(dir) != 0) {
    Error cause = os_error(errno);
    return failed(std::move(cause), given.sync_dir, fmt::format("syncing the directory of {}", target.string()));
  }
  return {};
}

bool is_not_found(const Error& e) {
  const OsError* os = e.find<OsError>();
  return os != nullptr && os->code == ENOENT;
}

bool is_not_regular(const Error& e) {
  if (e.has<NotRegular>()) return true;
  const OsError* os = e.find<OsError>();
  return os != nullptr && os->code == EISDIR;
}

}  // namespace korvan::files
