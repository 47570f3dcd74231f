// The root repair of the settings directory and of the update job.
//
// The service runs as the layout's service account, but root runs the launch wrapper (the
// update job does) and the agent.conf it sources. repair_if_root() makes the settings
// directory root's with the service group, removes symbolic links planted where settings files
// belong and a leftover temporary file, re-owns the settings files, and rewrites the launch
// wrapper and the update job's two systemd units (layout/units.h) unless they hold the
// built-in texts. The units are not reloaded here: systemd reads them at its next reload.
//
// Every owner and mode change goes through a descriptor opened without following symbolic
// links (O_NOFOLLOW, and O_DIRECTORY for directories), and files are only re-owned when that
// descriptor is a regular file with a single link, so a link, FIFO or hard link swapped in
// cannot redirect root's changes or hang the step. A file that was not root's already is not
// re-owned in place but replaced by a root-owned copy, so a descriptor its former owner kept
// open cannot write to what root now trusts. Files are read within a cap, their size checked
// before a byte is read.
//
// Synchronous; runs on the calling thread. Problems after the settings directory is secured are
// logged (WARN) and the repair goes on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "layout/layout.h"
#include "layout/units.h"

namespace korvan::config::mac_layout {

// The paths, group and texts the repair works on, chosen by the install layout.
struct Names {
  std::filesystem::path settings_dir;   // "/etc/korvan"
  std::filesystem::path certs;          // "{settings_dir}/certs"
  std::filesystem::path config;         // "{settings_dir}/agent.conf"
  std::filesystem::path wrapper;        // "{settings_dir}/run-agent.sh"
  std::filesystem::path pairing_token;  // "{settings_dir}/pairing-token"
  // The update job: "/etc/systemd/system/{label prefix}.agent-update.path" and ".service".
  std::vector<layout::UnitFile> update_units;
  std::string group;  // "_korvan"
  std::string wrapper_text;

  // The real names of a layout.
  static Names for_layout(layout::Layout layout);
  // The same texts and file names with the settings directory, the folder of the units and
  // the group given (tests run the repair on a temporary tree with a group that exists).
  static Names at(layout::Layout layout, const std::filesystem::path& settings_dir,
                  const std::filesystem::path& unit_dir, std::string group);
};

// The launch wrapper script of a layout, byte for byte.
std::string wrapper_text(layout::Layout layout);

// The repair with the running layout's names. Succeeds at once when the effective user is not
// root or the settings directory does not exist. Fails only while securing the settings
// directory: "opening {} without following symlinks", the group lookup's system error,
// "taking ownership of {}" or "setting the mode on {}".
Status repair_if_root();
Status repair_if_root(const Names& names);

// Makes `path` hold `text`, owned by root and `gid`, with `mode`. A file that already holds the
// text (a regular file with one link, read no further than 1 MiB) and is root's already, writable
// by no one else, only has its owner and mode set. Otherwise the text is written to
// "{stem}.incoming" (created exclusively, no-follow, mode 0600, then given root, `gid` and
// `mode`), synced and renamed over `path`; logs INFO "Refreshed {}". Errors: "creating {}", "writing {}", "setting owner on
// {}", "setting mode on {}", "moving {} into place", "syncing {}" (the directory, after the
// rename).
Status write_root_file(const std::filesystem::path& path, std::string_view text, gid_t gid, mode_t mode);

// Owner root and `gid`, mode 0640. A file that is root's and writable by no one else is changed
// in place; any other is copied into a fresh root-owned file ("{stem}.incoming") renamed over it
// (INFO "Replaced {} with a copy owned by root"), because its owner may hold a descriptor open
// for writing that a change of owner would not take away. A missing file is skipped silently;
// anything that is not a regular file with one link is skipped with a WARN; other problems are
// logged as WARN.
void reown_file(const std::filesystem::path& path, gid_t gid);
// reown_file on "ca.pem", "agent.pem" and "agent-key.pem" in `certs`, each only when it exists.
void reown_pems(const std::filesystem::path& certs, gid_t gid);

// Removes a leftover file: INFO "Removed leftover {}"; missing is silent; WARN on failure.
void remove_if_present(const std::filesystem::path& path);
// Removes `path` when it is a symbolic link: INFO "Removed a symlink planted at {}".
void remove_if_symlink(const std::filesystem::path& path);
// remove_if_symlink on the three PEM names in `certs`.
void remove_symlinked_pems(const std::filesystem::path& certs);

// Owner root and `gid` on an open descriptor; the system error on failure.
Status fchown(int fd, gid_t gid);
// Mode 0750 on an open descriptor; the system error on failure.
Status fchmod(int fd);

}  // namespace korvan::config::mac_layout
