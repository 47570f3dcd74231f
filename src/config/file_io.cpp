#include "config/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvan::config {

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_not_found(const Error& e) {
  const OsError* os = e.find<OsError>();
  return os != nullptr && os->code == ENOENT;
}

}  // namespace korvan::config
