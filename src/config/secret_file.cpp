#include "config/secret_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/fd.h"
#include "base/file.h"

namespace korvan::config::secret_file {

namespace {

namespace fs = std::filesystem;

// The user and group a root-written file must carry to stay readable by the directory's owner:
// the owner's own user and primary group (the directory's group when the owner has no account
// entry).
std::pair<uid_t, gid_t> owner_of(const struct stat& dir) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(dir.st_uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return {dir.st_uid, found->pw_gid};
  }
  return {dir.st_uid, dir.st_gid};
}

}  // namespace

fs::path temporary_name(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_secret(const fs::path& target, std::string_view contents) {
  fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec.value()).context(fmt::format("failed to create {}", parent.string())));
  }

  // The directory is examined and closed through one descriptor, and the temporary file made in
  // it through the same one, so a directory swapped in by name between the steps cannot receive
  // the credential or have its mode changed. A directory this process may enter and write but
  // not list is examined by name; its temporary file then cannot be made either, and that is the
  // error reported.
  Fd dir_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dir{};
  const bool by_name = !dir_fd.ok() && errno == EACCES;
  if (by_name ? ::stat(parent.c_str(), &dir) != 0 : (!dir_fd.ok() || ::fstat(dir_fd.get(), &dir) != 0)) {
    return std::unexpected(errno_error(fmt::format("failed to read permissions of {}", parent.string())));
  }
  if ((dir.st_mode & 077) != 0) {
    int rc = by_name ? ::chmod(parent.c_str(), dir.st_mode & 0700) : ::fchmod(dir_fd.get(), dir.st_mode & 0700);
    if (rc != 0) return std::unexpected(errno_error(fmt::format("failed to restrict {}", parent.string())));
  }

  const fs::path tmp = temporary_name(target);
  // Created 0600 from the start: the directory is already closed, and this keeps the file closed
  // even to a process that shares the directory's owner's group under a permissive umask.
  files::ReplaceOptions options{.temp = tmp, .mode = 0600, .dir_fd = dir_fd.get()};
  if (::geteuid() == 0 && dir.st_uid != 0) {
    options.before_rename = [&](int fd) -> Status {
      auto [uid, gid] = owner_of(dir);
      if (::fchown(fd, uid, gid) != 0) {
        return fail(os_error(errno).context(
            fmt::format("failed to give {} to the owner of {}", tmp.string(), parent.string())));
      }
      return {};
    };
  }
  const std::string failed_write = fmt::format("failed to write {}", tmp.string());
  options.phrases = {.create = failed_write,
                     .write = failed_write,
                     .mode = fmt::format("failed to restrict permissions on {}", tmp.string()),
                     .rename = fmt::format("failed to move {} into place", target.string()),
                     .sync_dir = fmt::format("failed to sync {}", parent.string())};
  return files::replace(target, contents, options);
}

void tighten_open(int fd, const struct stat& st, const fs::path& shown) {
  if (!S_ISREG(st.st_mode)) return;
  unsigned bits = st.st_mode & 0777;
  if ((bits & 077) == 0) return;
  if (::fchmod(fd, 0600) == 0) {
    spdlog::info("Tightened permissions on {} from {:o} to 600; it holds a credential", shown.string(), bits);
  } else {
    spdlog::warn("Could not tighten permissions on {} (currently {:o}): {}", shown.string(), bits, os_error_text(errno));
  }
}

void tighten_existing(const fs::path& file) {
  // Opened without following a link and without blocking: a link planted at the name (to a
  // system file, say) or a FIFO is left alone, never changed through.
  auto opened = files::open_regular(file, files::Links::refuse);
  if (!opened) return;
  tighten_open(opened->fd.get(), opened->st, file);
}

Result<std::string> read_tightened(const fs::path& file, size_t max_bytes) {
  KORVAN_TRY(files::Opened opened, files::open_regular(file, files::Links::refuse));
  tighten_open(opened.fd.get(), opened.st, file);
  return files::read_opened(opened, max_bytes);
}

void restrict_new_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st{};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
    auto err = errno_error(fmt::format("failed to read permissions of {}", dir.string()));
    spdlog::warn("Could not restrict {}: {:#}", dir.string(), err);
    return;
  }
  if ((st.st_mode & 077) == 0) return;
  if (::fchmod(fd.get(), st.st_mode & 0700) != 0) {
    auto err = errno_error(fmt::format("failed to restrict {}", dir.string()));
    spdlog::warn("Could not restrict {}: {:#}", dir.string(), err);
  }
}

}  // namespace korvan::config::secret_file
