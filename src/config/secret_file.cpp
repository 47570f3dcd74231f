#include "config/secret_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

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

  struct stat dir{};
  if (::stat(parent.c_str(), &dir) != 0) {
    return std::unexpected(errno_error(fmt::format("failed to read permissions of {}", parent.string())));
  }
  if ((dir.st_mode & 077) != 0) {
    if (::chmod(parent.c_str(), dir.st_mode & 0700) != 0) {
      return std::unexpected(errno_error(fmt::format("failed to restrict {}", parent.string())));
    }
  }

  const fs::path tmp = temporary_name(target);
  // Created 0600 from the start: the directory is already closed, and this keeps the file closed
  // even to a process that shares the directory's owner's group under a permissive umask.
  files::ReplaceOptions options{.temp = tmp, .mode = 0600};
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

void tighten_existing(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return;
  unsigned bits = st.st_mode & 0777;
  if ((bits & 077) == 0) return;
  if (::chmod(file.c_str(), 0600) == 0) {
    spdlog::info("Tightened permissions on {} from {:o} to 600; it holds a credential", file.string(), bits);
  } else {
    spdlog::warn("Could not tighten permissions on {} (currently {:o}): {}", file.string(), bits, os_error_text(errno));
  }
}

void restrict_new_dir(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    auto err = errno_error(fmt::format("failed to read permissions of {}", dir.string()));
    spdlog::warn("Could not restrict {}: {:#}", dir.string(), err);
    return;
  }
  if ((st.st_mode & 077) == 0) return;
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    auto err = errno_error(fmt::format("failed to restrict {}", dir.string()));
    spdlog::warn("Could not restrict {}: {:#}", dir.string(), err);
  }
}

}  // namespace korvan::config::secret_file
