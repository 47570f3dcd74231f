// The self-update engine and its loop. The service builds one Updater on its first successful
// registration and spawns the update loop with it, once per process.
//
// Every check interval the loop runs one tick: the update check asks the update API for an
// offer; an offer is judged (its form, the update memory's back-off, the signed statement),
// downloaded within the signed sizes, written as ".new" files, its agent run once for its
// version, and then either swapped over the installed binaries (when the service may write
// their directory) or handed to the root promotion step. A staged release asks the service to
// restart; every refusal is logged and remembered with a back-off.
//
//   auto updater = std::make_shared<update::Updater>(config.update_url, config.agent_id, secret_cell);
//   updater->set_data_dir(config.data_dir);
//   async::spawn(ex, update::run(updater, shutdown, update_restart));
//
// One task uses an Updater at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/flags.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "update/agent_secret.h"
#include "update/keys.h"
#include "update/manifest.h"
#include "update/release.h"
#include "update/stage.h"
#include "update/transport.h"

namespace korvan::update {

// The most bytes of a manifest read.
inline constexpr size_t kMaxManifestBytes = 65536;
// The longest one request (and its body) may take.
inline constexpr std::chrono::seconds kRequestTimeout{600};
// The longest a candidate's version run may take.
inline constexpr std::chrono::seconds kCandidateLimit{30};

// Test seams of an Updater; production takes the defaults.
struct UpdaterOptions {
  Clock* clock = nullptr;               // real_clock() when null: "now" and the client's deadline
  std::optional<std::string> ca_pem;    // roots trusted in place of the system's
};

// How the tick learns where this process stages, given the data directory.
using LayoutSource = std::function<std::expected<stage::Layout, release::Refusal>(const std::filesystem::path&)>;

// What a successful staging did.
struct Placed {
  enum class Kind { Swapped, Deferred };
  Kind kind;
  release::Version version;
  std::filesystem::path kept;  // Swapped: where the previous agent binary is
};

class Updater {
 public:
  // Never fails: a refused address makes a disabled updater that carries the refusal.
  Updater(std::string update_url, std::string agent_id, AgentSecretCell secret, UpdaterOptions options = {});

  void set_data_dir(std::filesystem::path data_dir) { data_dir_ = std::move(data_dir); }
  // Replaces stage::Layout::for_this_process (tests stage against a copy of a small program).
  void set_layout_source(LayoutSource source) { layout_source_ = std::move(source); }
  // Replaces the built-in release keys the loop judges with (tests sign with keys of their own).
  void set_release_keys(std::vector<keys::ReleaseKey> keys) { release_keys_ = std::move(keys); }

  // Why the updater does nothing; none when it is enabled.
  const std::optional<std::string>& disabled() const { return disabled_; }
  Clock& clock() const { return *clock_; }
  const std::vector<keys::ReleaseKey>& release_keys() const { return release_keys_; }

  // The agent secret of the latest registration, or none.
  std::optional<std::string> secret() const { return secret_.get(); }

  // Asks the update API for an offer. No secret yet: no offer, nothing sent. Errors: "updates
  // are off: {}", the join refusal, "asking the backend for an update" over the client's error,
  // "update check returned {status}", "the update manifest is larger than 65536 bytes",
  // "reading the update manifest: {}", "parsing the update manifest" over the JSON error.
  async::Task<Result<std::optional<AvailableUpdate>>> check();

  // One release file, at most its signed size, checked against its entry in the statement.
  async::Task<std::expected<std::string, release::Refusal>> fetch(std::string download_path, release::FileSpec entry);

  // One pass of the engine; gives 1 when a release was staged and the restart requested, else 0.
  // A previous byte other than 0 is given back at once, touching nothing. Never fails.
  // `keys` and `restart` must outlive the tick.
  async::Task<uint8_t> tick(const std::vector<keys::ReleaseKey>& keys, const std::function<void()>& restart,
                            release::Version running, uint8_t previous);

  // The root step's last outcome, read, logged and recorded (memory::review_promotion).
  void review_promotion(const release::Version& running);

 private:
  struct NoLayout {};
  using StageFailure = std::variant<stage::StageError, NoLayout>;

  // An offer judged and accepted, with its staging folder ready for the download.
  struct Ready {
    stage::Layout layout;
    release::Accepted accepted;
    std::string judged;  // the judged offer's key in the update memory
  };

  std::filesystem::path data_dir_or_default() const;
  // Blocking: reads the update memory, may record a refusal and empties the staging folder.
  std::expected<Ready, StageFailure> ready_offer(const AvailableUpdate& offer, const std::vector<keys::ReleaseKey>& keys,
                                                 const release::Version& running);
  async::Task<std::expected<Placed, StageFailure>> stage_offer(const AvailableUpdate& offer,
                                                               const std::vector<keys::ReleaseKey>& keys,
                                                               const release::Version& running);
  async::Task<std::expected<Placed, release::Refusal>> fetch_and_place(const stage::Layout& layout,
                                                                       const AvailableUpdate& offer,
                                                                       const release::Accepted& accepted,
                                                                       const std::string& judged_key);
  async::Task<std::expected<Placed, release::Refusal>> download_and_place(
      const stage::Layout& layout, const AvailableUpdate& offer, const release::Accepted& accepted,
      const std::string& judged_key, const std::filesystem::path& agent_path, const std::filesystem::path& helper_path);
  stage::StageError refuse(const stage::Layout& layout, const std::optional<release::Version>& version,
                           const std::string& key, release::Refusal refusal, bool fetching);
  std::optional<std::string> verdict(const std::filesystem::path& data_dir, const std::string& key) const;

  std::string agent_id_;
  AgentSecretCell secret_;
  Clock* clock_;
  std::optional<url::Url> base_;
  std::optional<transport::Client> client_;
  std::optional<std::filesystem::path> data_dir_;
  std::optional<std::string> disabled_;
  mutable std::mutex authenticode_mu_;
  std::optional<std::string> authenticode_;  // nothing in this build sets it
  LayoutSource layout_source_;
  std::vector<keys::ReleaseKey> release_keys_;
};

// The check interval: QUILLMAR_UPDATE_CHECK_SECONDS (decimal digits, an optional "+", white
// space around), at least 30 s; 900 s when absent or unusable.
std::chrono::seconds check_interval();

// Sleeps `duration` on `clock`, in whole seconds and at least one, unless shutdown comes first:
// one wait that either ends, so the loop does not wake between checks. True when the whole sleep
// passed without shutdown.
async::Task<bool> sleep_unless_shutdown(Clock& clock, std::chrono::nanoseconds duration, ShutdownFlag shutdown);

// The update loop's task body: spawned once, detached; ends when the ShutdownFlag is set.
async::Task<void> run(std::shared_ptr<Updater> updater, ShutdownFlag shutdown, UpdateRestartFlag restart);

}  // namespace korvan::update
