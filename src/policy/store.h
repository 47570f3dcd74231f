// The policy store: the service's current host policy, kept in memory behind a read-write lock
// and on disk twice, as "policy.json" and "policy.seal" in the data directory.
//
// "policy.seal" is a second copy of the same bytes written with credential permissions (mode
// 0600, the directory closed to group and others); it is neither a digest nor keyed. At start
// open() reconciles the two files, preferring the stricter setting when they disagree. While
// the service runs the in-memory record is the authority: set() is the only way to change it,
// and the watcher puts back any policy file that someone else edited, removed or damaged.
//
//   auto store = policy::PolicyStore::open(config.data_dir);   // never fails
//   store->spawn_watcher(executor, clock, [](policy::HostPolicy p) { ... });
//   policy::PolicyHandle handle = store->record();             // readers copy under the lock
//   if (auto st = store->set(new_policy); !st) ...             // both files, then the record
//
// Locks: `write_lock` serialises set() and repair() while they judge or write the files; inside
// it they take the record's lock briefly. set() releases `write_lock` before it takes the
// callback's mutex; the callback runs under that mutex on the caller's thread and must return
// quickly. File reads and writes block the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/error.h"
#include "policy/host_policy.h"

namespace korvan::policy {

// What reading one policy file gives.
struct OnDisk {
  struct Found {
    HostPolicy policy;
  };
  // The file does not exist.
  struct Missing {};
  // Any other read failure ("reading {path}: ...") or a parse failure ("parsing {path}: ...").
  struct Unreadable {
    Error error;
  };
  std::variant<Found, Missing, Unreadable> value;

  bool found() const { return std::holds_alternative<Found>(value); }
  bool missing() const { return std::holds_alternative<Missing>(value); }
  bool unreadable() const { return std::holds_alternative<Unreadable>(value); }
};

// The stricter combination of the record of policy.json (`json`) and of policy.seal (`seal`):
// every switch at the value that gives remote users less, the later `updated_at`, and the
// `updated_by` of the seal only when its `updated_at` is strictly later.
HostPolicy stricter(const HostPolicy& json, const HostPolicy& seal);

class PolicyStore : public std::enable_shared_from_this<PolicyStore> {
 public:
  using Callback = std::function<void(HostPolicy)>;

  // Reads and reconciles both files in `data_dir`, rewrites them when they need it and builds
  // the store. Never fails: problems are logged and the store starts with the best record
  // found, or the defaults. When both files exist and neither can be read, the store starts
  // with HostPolicy::strictest() (every remote feature off), logs it at ERROR, and neither it
  // nor repair() writes the files until set() is called. Does not create `data_dir` unless it
  // has to write.
  static std::shared_ptr<PolicyStore> open(const std::filesystem::path& data_dir);

  // Reads one policy file whole and parses it.
  static OnDisk read(const std::filesystem::path& path);

  // Writes both files from `policy`: the seal through the credential-file writer, then
  // policy.json through "policy.json.tmp" (created exclusively, 0600 until written, then 0644),
  // each synced before its rename and its directory after. Errors carry "creating {dir}",
  // "writing {path}" or "replacing {path}".
  Status write_both(const HostPolicy& policy) const;

  // Writes both files, then makes `policy` current and calls the change callback. The caller
  // fills updated_at and updated_by. On a failed write the record stays as it was and no
  // callback is called.
  Status set(HostPolicy policy);

  // A copy of the current record.
  HostPolicy current() const;

  // Puts both files back from memory when either differs from it; true when it rewrote them
  // (or tried to). A missing file is acceptable only while the record is the default one.
  // Does nothing while the store is locked down (see open()).
  bool repair();

  // Installs `callback` as the change callback (replacing any earlier one), wrapped so that
  // each change is logged first. The watcher loop itself is started by the async overload in
  // policy/watcher.h.
  void install_callback(Callback callback);

  // The shared handle on the current record, for readers elsewhere in the service.
  const PolicyHandle& record() const { return record_; }
  const std::filesystem::path& json_path() const { return json_path_; }
  const std::filesystem::path& seal_path() const { return seal_path_; }

  // Use open(); public for make_shared.
  PolicyStore(std::filesystem::path data_dir, HostPolicy initial);

 private:
  std::filesystem::path json_path_;
  std::filesystem::path seal_path_;
  PolicyHandle record_;
  std::mutex on_change_mu_;
  std::optional<Callback> on_change_;
  std::mutex write_lock_;
  // Both files were unreadable at start and the record is the strictest one; repair() leaves
  // the files alone until set() writes a record. Guarded by write_lock_.
  bool locked_down_ = false;
};

}  // namespace korvan::policy
