#include "config/mac_layout.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "base/fd.h"
#include "base/file.h"

namespace korvan::config::mac_layout {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory holding `path` without following a link at its last component.
Fd open_parent(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return Fd(::open(parent.c_str(), kDirFlags));
}

std::string name_of(const fs::path& path) { return path.filename().string(); }

// The path with its extension replaced (or added) as std::filesystem names it.
fs::path with_extension(const fs::path& path, const char* ext) {
  fs::path p = path;
  p.replace_extension(ext);
  return p;
}

std::string sys_text(int code) { return fmt::format("{}", os_error(code)); }

// A regular file with exactly one link: the only kind the repair reads or re-owns.
bool plain_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

void warn_not_plain(const fs::path& path) {
  spdlog::warn("Skipped {}: it is not a regular file with a single link", path.string());
}

// Owned by root and writable by no one else: no descriptor that another account opened earlier
// can write to it, so its owner and mode may be set in place.
bool root_only(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// Replaces `path` (in the directory open as `dir`) with `text` through `tmp`: created 0600,
// given root and `gid`, then `mode`, synced and renamed. An empty phrase takes replace()'s own.
Status replace_as_root(const fs::path& path, const fs::path& tmp, int dir, std::string_view text, gid_t gid,
                       mode_t mode, std::string owner_phrase, std::string mode_phrase) {
  files::ReplaceOptions options{.temp = tmp, .mode = 0600, .dir_fd = dir, .remove_temp_on_failure = true};
  options.before_rename = [&](int fd) -> Status {
    if (::fchown(fd, 0, gid) != 0)
      return fail(os_error(errno).context(
          owner_phrase.empty() ? fmt::format("setting owner on {}", tmp.string()) : owner_phrase));
    // After the owner: a change of owner clears set-id bits.
    if (::fchmod(fd, mode) != 0)
      return fail(
          os_error(errno).context(mode_phrase.empty() ? fmt::format("setting mode on {}", tmp.string()) : mode_phrase));
    return {};
  };
  options.phrases.mode = fmt::format("setting mode on {}", tmp.string());
  options.phrases.sync_dir = fmt::format("syncing {}", path.parent_path().string());
  return files::replace(path, text, options);
}

// The wrapper script and the units are a few kilobytes.
constexpr size_t kMaxRootFile = files::kMaxSettingsFile;

constexpr std::string_view kWrapperTemplate =
    R"(#!/bin/bash
# Korvan Agent — launch wrapper of the systemd units
# Sources configuration and executes the agent binary.
#
# This directory (/etc/korvan) and this script are owned by root, not by the
# service account: the update job's unit runs this wrapper as root, and if the
# service account could rewrite it - or the agent.conf it sources - that account
# would have root. The service's unit runs it as _korvan, which only needs
# group read+execute here. The agent's settings repair (--after-update and
# --promote-update) writes this file from the program's own text.

set -euo pipefail

CONFIG_FILE="/etc/korvan/agent.conf"
BINARY="/usr/local/bin/korvan-agent"

if [ ! -f "$CONFIG_FILE" ]; then
    echo "ERROR: Configuration file not found: ${CONFIG_FILE}" >&2
    exit 1
fi

if [ ! -x "$BINARY" ]; then
    echo "ERROR: Agent binary not found or not executable: ${BINARY}" >&2
    exit 1
fi

# Export all config variables
set -a
# shellcheck disable=SC1090
. "$CONFIG_FILE"
set +a

# Arguments pass through so the updater job can run the same wrapper with
# --promote-update and see the same configuration.
exec "$BINARY" "$@"
)";

std::string for_layout(std::string_view tmpl, layout::Layout layout) {
  return layout.is_current() ? std::string(tmpl) : text::replace_all(tmpl, "korvan", "quillmar");
}

constexpr const char* kPemNames[] = {"ca.pem", "agent.pem", "agent-key.pem"};

}  // namespace

std::string wrapper_text(layout::Layout layout) { return for_layout(kWrapperTemplate, layout); }

Names Names::at(layout::Layout layout, const fs::path& settings_dir, const fs::path& unit_dir,
                std::string group) {
  Names n;
  n.settings_dir = settings_dir;
  n.certs = settings_dir / "certs";
  n.config = settings_dir / "agent.conf";
  n.wrapper = settings_dir / "run-agent.sh";
  n.pairing_token = settings_dir / "pairing-token";
  n.update_units = layout::update_job_units(layout);
  for (auto& unit : n.update_units) unit.path = unit_dir / unit.name;
  n.group = std::move(group);
  n.wrapper_text = mac_layout::wrapper_text(layout);
  return n;
}

Names Names::for_layout(layout::Layout layout) {
  return at(layout, layout.settings_dir(), layout::system_unit_dir(), layout.service_account());
}

Status fchown(int fd, gid_t gid) {
  if (::fchown(fd, 0, gid) != 0) return fail(os_error(errno));
  return {};
}

Status fchmod(int fd) {
  if (::fchmod(fd, 0750) != 0) return fail(os_error(errno));
  return {};
}

Status write_root_file(const fs::path& path, std::string_view text, gid_t gid, mode_t mode) {
  Fd dir = open_parent(path);
  if (!dir.ok()) return fail(os_error(errno).context(fmt::format("creating {}", with_extension(path, "incoming").string())));
  const std::string name = name_of(path);

  // Compare with what is there, reading only a regular file with one link and never more than
  // the cap (a huge or sparse file is refused by its size, unread). A matching file keeps its
  // inode only when it is root's already and no one else may write it; any other file may be
  // held open for writing by its owner, so it is replaced by a fresh root-owned one.
  if (auto existing = files::open_regular(name, files::Links::refuse, dir.get()); existing) {
    if (!plain_file(existing->st)) {
      warn_not_plain(path);
    } else if (auto current = files::read_opened(*existing, kMaxRootFile);
               current && *current == text && root_only(existing->st)) {
      if (::fchown(existing->fd.get(), 0, gid) != 0)
        return fail(os_error(errno).context(fmt::format("setting owner on {}", path.string())));
      if (::fchmod(existing->fd.get(), mode) != 0)
        return fail(os_error(errno).context(fmt::format("setting mode on {}", path.string())));
      return {};
    }
  } else if (files::is_not_regular(existing.error())) {
    warn_not_plain(path);
  }

  const fs::path tmp = with_extension(path, "incoming");
  KORVAN_TRY_STATUS(replace_as_root(path, tmp, dir.get(), text, gid, mode,
                                    fmt::format("setting owner on {}", tmp.string()),
                                    fmt::format("setting mode on {}", tmp.string())));
  spdlog::info("Refreshed {}", path.string());
  return {};
}

void reown_file(const fs::path& path, gid_t gid) {
  Fd dir = open_parent(path);
  if (!dir.ok()) {
    if (errno == ENOENT) return;
    spdlog::warn("Could not open {} to re-own it: {}", path.string(), sys_text(errno));
    return;
  }
  auto file = files::open_regular(name_of(path), files::Links::refuse, dir.get());
  if (!file) {
    if (files::is_not_found(file.error())) return;
    if (files::is_not_regular(file.error())) {
      warn_not_plain(path);
    } else {
      spdlog::warn("Could not open {} to re-own it: {}", path.string(), file.error());
    }
    return;
  }
  if (!plain_file(file->st)) {
    warn_not_plain(path);
    return;
  }
  if (!root_only(file->st)) {
    // Its owner (or a group member) may hold it open for writing, and a change of owner or mode
    // does not take that descriptor away: root's file is a new one, with the same bytes, renamed
    // over the name. What is written through an old descriptor lands in the old file only.
    auto text = files::read_opened(*file, files::kMaxSettingsFile);
    if (!text) {
      spdlog::warn("Could not re-own {}: {}", path.string(), text.error());
      return;
    }
    const fs::path tmp = with_extension(path, "incoming");
    if (auto r = replace_as_root(path, tmp, dir.get(), *text, gid, 0640, {}, {}); !r) {
      spdlog::warn("Could not re-own {}: {:#}", path.string(), r.error());
      return;
    }
    spdlog::info("Replaced {} with a copy owned by root", path.string());
    return;
  }
  if (::fchown(file->fd.get(), 0, gid) != 0) {
    spdlog::warn("Could not re-own {}: {}", path.string(), sys_text(errno));
    return;
  }
  if (::fchmod(file->fd.get(), 0640) != 0) spdlog::warn("Could not re-own {}: {}", path.string(), sys_text(errno));
}

void reown_pems(const fs::path& certs, gid_t gid) {
  for (const char* name : kPemNames) {
    fs::path p = certs / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    reown_file(p, gid);
  }
}

void remove_if_present(const fs::path& path) {
  Fd dir = open_parent(path);
  int rc = dir.ok() ? ::unlinkat(dir.get(), name_of(path).c_str(), 0) : -1;
  if (rc == 0) {
    spdlog::info("Removed leftover {}", path.string());
  } else if (errno != ENOENT) {
    spdlog::warn("Could not remove {}: {}", path.string(), sys_text(errno));
  }
}

void remove_if_symlink(const fs::path& path) {
  Fd dir = open_parent(path);
  if (!dir.ok()) return;
  const std::string name = name_of(path);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return;
  if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
    spdlog::info("Removed a symlink planted at {}", path.string());
  } else {
    spdlog::warn("Could not remove the symlink at {}: {}", path.string(), sys_text(errno));
  }
}

void remove_symlinked_pems(const fs::path& certs) {
  for (const char* name : kPemNames) remove_if_symlink(certs / name);
}

Status repair_if_root() { return repair_if_root(Names::for_layout(layout::Layout::current())); }

Status repair_if_root(const Names& names) {
  if (::geteuid() != 0) return {};

  Fd dir(::open(names.settings_dir.c_str(), kDirFlags));
  if (!dir.ok()) {
    if (errno == ENOENT) return {};
    return fail(os_error(errno).context(fmt::format("opening {} without following symlinks", names.settings_dir.string())));
  }

  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(names.group.c_str(), &grp, buf.data(), buf.size(), &found);
  if (rc != 0) return fail(os_error(rc));
  if (found == nullptr) {
    spdlog::warn("{} exists but the {} group does not; leaving its ownership unchanged", names.settings_dir.string(),
                 names.group);
    return {};
  }
  const gid_t gid = grp.gr_gid;

  struct stat st {};
  const bool was_root = ::fstat(dir.get(), &st) == 0 && st.st_uid == 0;
  if (auto r = fchown(dir.get(), gid); !r)
    return fail(std::move(r.error()).context(fmt::format("taking ownership of {}", names.settings_dir.string())));
  if (auto r = fchmod(dir.get()); !r)
    return fail(std::move(r.error()).context(fmt::format("setting the mode on {}", names.settings_dir.string())));
  if (!was_root) spdlog::info("Took ownership of {} (root:{})", names.settings_dir.string(), names.group);

  {
    Fd certs(::openat(dir.get(), name_of(names.certs).c_str(), kDirFlags));
    if (certs.ok()) {
      (void)fchown(certs.get(), gid);
      (void)fchmod(certs.get());
    } else if (errno != ENOENT) {
      spdlog::warn("Could not secure {}: {}", names.certs.string(), sys_text(errno));
    }
  }

  remove_if_present(names.config.string() + ".tmp");
  remove_if_symlink(names.wrapper);
  remove_if_symlink(names.config);
  remove_if_symlink(names.pairing_token);
  remove_symlinked_pems(names.certs);

  reown_file(names.config, gid);
  reown_file(names.pairing_token, gid);
  reown_pems(names.certs, gid);

  if (auto r = write_root_file(names.wrapper, names.wrapper_text, gid, 0750); !r)
    spdlog::warn("Could not refresh {}: {:#}", names.wrapper.string(), r.error());
  for (const auto& unit : names.update_units) {
    if (auto r = write_root_file(unit.path, unit.text, 0, 0644); !r)
      spdlog::warn("Could not refresh {}: {:#}", unit.path.string(), r.error());
  }
  return {};
}

}  // namespace korvan::config::mac_layout
