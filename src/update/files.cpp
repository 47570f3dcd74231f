#include "update/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"

namespace korvan::update::files {

Result<std::string> read_up_to(const std::filesystem::path& path, size_t limit) {
  KORVAN_TRY(auto opened, korvan::files::open_regular(path, korvan::files::Links::follow));
  size_t want = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  std::string out;
  // Room for what the file holds now (within the limit), so a large file is not copied as the
  // text grows.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(opened.st.st_size) + 1)));
  char buf[65536];
  while (out.size() < want) {
    size_t ask = std::min(sizeof buf, want - out.size());
    ssize_t n = ::read(opened.fd.get(), buf, ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_capped(const std::filesystem::path& path, size_t cap) {
  KORVAN_TRY(auto bytes, read_up_to(path, cap));
  if (bytes.size() > cap) {
    return fail(Error::typed(TooLarge{cap}, fmt::format("{} is larger than {} bytes", path.string(), cap)));
  }
  return bytes;
}

std::filesystem::path part_path(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return path / ".part";
  std::filesystem::path out = path;
  out.replace_filename(name.string() + ".part");
  return out;
}

namespace {

Result<Fd> create_exclusive(const std::filesystem::path& temp, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), kFlags, mode & 07777);
  if (fd < 0 && errno == EEXIST) {
    // A left-over of an interrupted write (or anything planted at the name): remove and retry.
    if (::unlink(temp.c_str()) != 0) return fail(os_error(errno));
    fd = ::open(temp.c_str(), kFlags, mode & 07777);
  }
  if (fd < 0) return fail(os_error(errno));
  return Fd(fd);
}

Status fill(Fd fd, std::string_view bytes, mode_t mode) {
  KORVAN_TRY_STATUS(korvan::files::write_all(fd.get(), bytes));
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail(os_error(errno));
  if (::fdatasync(fd.get()) != 0) return fail(os_error(errno));
  if (::close(fd.release()) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Status write_replacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  std::filesystem::path temp = part_path(path);
  KORVAN_TRY(Fd fd, create_exclusive(temp, mode));
  Status done = fill(std::move(fd), bytes, mode);
  if (done && ::rename(temp.c_str(), path.c_str()) != 0) done = fail(os_error(errno));
  if (!done) {
    ::unlink(temp.c_str());
    return done;
  }
  // The rename is durable only once the directory is synced; the target is already replaced, so
  // a failure here is not the caller's to undo.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace korvan::update::files
