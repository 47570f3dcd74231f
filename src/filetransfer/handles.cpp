#include "filetransfer/handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvan::filetransfer::handles {

namespace fs = std::filesystem;

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Result<Fd> open_root() {
  Fd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(os_error(errno));
  return fd;
}

Result<Fd> enter(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), kPathFlags));
  if (!fd.ok()) return fail(os_error(errno));
  return fd;
}

// The names below the root of an absolute path, without "." components. ".." never reaches
// here: the path gate refuses it.
Result<std::vector<std::string>> names_of(const fs::path& path) {
  if (!path.is_absolute()) return fail(os_error(EINVAL));
  std::vector<std::string> names;
  for (const fs::path& c : path.relative_path()) {
    const std::string& name = c.native();
    if (name.empty() || name == ".") continue;
    names.push_back(name);
  }
  return names;
}

}  // namespace

Result<Fd> open_directory(const fs::path& dir) {
  KORVAN_TRY(auto names, names_of(dir));
  KORVAN_TRY(Fd fd, open_root());
  for (const std::string& name : names) {
    KORVAN_TRY(fd, enter(fd.get(), name));
  }
  return fd;
}

Result<Place> place_of(const fs::path& path) {
  KORVAN_TRY(auto names, names_of(path));
  KORVAN_TRY(Fd fd, open_root());
  if (names.empty()) return Place{std::move(fd), ""};
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    KORVAN_TRY(fd, enter(fd.get(), names[i]));
  }
  return Place{std::move(fd), names.back()};
}

Status create_directories(const fs::path& path) {
  KORVAN_TRY(auto names, names_of(path));
  KORVAN_TRY(Fd fd, open_root());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    Fd next(::openat(fd.get(), name.c_str(), kPathFlags));
    if (!next.ok() && errno == ENOENT) {
      if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
      next = Fd(::openat(fd.get(), name.c_str(), kPathFlags));
      // Something other than a directory took the name first (a file, or a link made to lure
      // the next step elsewhere).
      if (!next.ok() && (errno == ENOTDIR || errno == ELOOP)) return fail(os_error(EEXIST));
    }
    if (!next.ok()) return fail(os_error(errno));
    fd = std::move(next);
  }
  return {};
}

Status remove_tree(int dir, const std::string& name) {
  struct Level {
    DIR* entries;
    std::string name;  // in the level above (or in `dir`)
    bool rewound = false;
  };
  std::vector<Level> stack;
  auto close_all = [&] {
    for (Level& level : stack) ::closedir(level.entries);
    stack.clear();
  };
  auto descend = [&](int parent, const char* entry) -> int {
    int fd = ::openat(parent, entry, kReadFlags);
    if (fd < 0) return errno;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    stack.push_back(Level{d, entry});
    return 0;
  };

  if (int e = descend(dir, name.c_str())) return fail(os_error(e));
  while (!stack.empty()) {
    Level& level = stack.back();
    const int here = ::dirfd(level.entries);
    errno = 0;
    const dirent* entry = ::readdir(level.entries);
    if (entry == nullptr) {
      if (errno != 0) {
        const int e = errno;
        close_all();
        return fail(os_error(e));
      }
      const int parent = stack.size() >= 2 ? ::dirfd(stack[stack.size() - 2].entries) : dir;
      if (::unlinkat(parent, level.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        ::closedir(level.entries);
        stack.pop_back();
        continue;
      }
      // Entries added while this directory was read: one more pass over it.
      if (errno == ENOTEMPTY && !level.rewound) {
        level.rewound = true;
        ::rewinddir(level.entries);
        continue;
      }
      const int e = errno;
      close_all();
      return fail(os_error(e));
    }
    const char* entry_name = entry->d_name;
    if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;

    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(here, entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        const int e = errno;
        close_all();
        return fail(os_error(e));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) {
      if (::unlinkat(here, entry_name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        const int e = errno;
        close_all();
        return fail(os_error(e));
      }
      // It became a directory after it was read: descend below.
    }
    const int e = descend(here, entry_name);
    if (e == 0 || e == ENOENT) continue;
    // It stopped being a directory (a link swapped in): remove that entry itself.
    if ((e == ENOTDIR || e == ELOOP) && (::unlinkat(here, entry_name, 0) == 0 || errno == ENOENT)) continue;
    close_all();
    return fail(os_error(e == ENOTDIR || e == ELOOP ? errno : e));
  }
  return {};
}

Status rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(os_error(errno));
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return {};
  return fail(os_error(errno));
}

}  // namespace korvan::filetransfer::handles
