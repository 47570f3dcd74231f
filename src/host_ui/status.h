// What the service shows to host windows: the computer and service it is, whether the service
// is connected and enrolled, the sentence explaining why the server refuses the computer, and
// what the service needs to make share codes and phone claims.
//
// The service body creates one at start-up and shares the handle with registration, the service
// loop and the host-window socket server; it lives as long as the service.
//
//   auto status = host_ui::SharedStatus::create(hostname, agent_id, "0.1.129", server_url);
//   status->set_connected(true);
//   status->stored().connected;   // a copy, taken under the lock
//
// The host-window side reads it: a status snapshot for each status request (the stored part,
// the host policy in force, the sessions in progress and the waiting questions), and the join
// codes that windows leave here for the administrator step that takes them over another
// connection.
//
//   auto snap = status->snapshot_for(*store, caller.user);
//   status->stage_join(pid, std::nullopt, protocol::JoinCode{code}, std::chrono::seconds(120));
//   auto code = status->take_join(pid, std::nullopt);   // handed out once
//
// The phone claim a window asked for is made, polled and turned down here, on the claim desk:
//
//   protocol::Response r = co_await status->start_claim();   // "claim" with its view, or "error"
//
// Thread-safety: every operation may be called from any thread; each member has its own lock,
// held only to copy or replace it, never across a wait, and no operation holds two of them at
// once. Operations hand out copies. The one exception is the claim desk: its asynchronous mutex
// is held across the server exchange of start_claim, claim_status and refuse_claim (up to 15 s
// each), so claim requests are served one after the other; no other lock is taken under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "approval/approvals.h"
#include "async/sync.h"
#include "async/task.h"
#include "base/clock.h"
#include "host_ui/claims.h"
#include "host_ui/protocol.h"
#include "policy/store.h"
#include "presence/presence.h"

namespace korvan::host_ui {

// The stored part of the status shown to host windows.
struct StoredStatus {
  std::string hostname;
  std::string agent_id;
  std::string agent_version;
  std::string server;
  bool connected = false;
  bool enrolled = false;
  std::optional<std::string> refusal;  // why the server will not register this computer

  bool operator==(const StoredStatus&) const = default;
};

// What a share code is asked for with (the update address of the service).
struct ShareCredentials {
  std::string base_url;
  std::string agent_id;
  std::string agent_secret;

  bool operator==(const ShareCredentials&) const = default;
};

// What a phone claim is made with. `base` is the update address exactly as configured (maybe
// empty or not valid; the claim checks it).
struct ClaimSource {
  std::string base;
  std::string agent_id;
  std::string hostname;
  std::filesystem::path data_dir;

  bool operator==(const ClaimSource&) const = default;
};

// A join code a host window left for the administrator step, until `deadline`.
struct StagedJoin {
  protocol::JoinCode code;
  std::optional<uint32_t> desktop_session;  // never filled on this platform
  Clock::SteadyPoint deadline;
  uint32_t pid = 0;  // the window's process id
};

// At most this many join codes wait for each desktop session (on this platform: in all).
inline constexpr size_t kMaxStagedJoins = 4;

class SharedStatus {
 public:
  // Not connected, not enrolled, no refusal, no share credentials and no claim source.
  // `clock` times the staged join codes and must outlive the status.
  static std::shared_ptr<SharedStatus> create(std::string hostname, std::string agent_id, std::string agent_version,
                                              std::string server, Clock& clock = real_clock());

  SharedStatus(const SharedStatus&) = delete;
  SharedStatus& operator=(const SharedStatus&) = delete;

  // None clears the refusal.
  void set_refusal(std::optional<std::string> refusal);
  void set_enrolled(bool enrolled);
  void set_connected(bool connected);
  // A claim source from `base`, `data_dir` and the status's own agent id and host name.
  void set_claim_source(std::string base, std::filesystem::path data_dir);
  // Credentials when `base_url` holds a character that is not white space and a secret is
  // given; otherwise none. Replaces the earlier value either way.
  void set_share_credentials(std::string base_url, std::string agent_id, std::optional<std::string> agent_secret);

  StoredStatus stored() const;
  bool enrolled() const;
  std::optional<ShareCredentials> share_credentials() const;
  std::optional<ClaimSource> claim_source() const;

  // The stored status with the policy in force (read after the status lock is let go) and no
  // sessions or questions.
  protocol::StatusSnapshot snapshot(const policy::PolicyStore& store) const;
  // snapshot() with the sessions and the questions that `user` may see (none: all of them),
  // from the given registries; each step takes and lets go of its own lock.
  protocol::StatusSnapshot snapshot_for(const policy::PolicyStore& store, std::optional<uint32_t> user,
                                        const presence::Presence& sessions,
                                        const approval::Approvals& approvals) const;
  // The same from the process-wide registries.
  protocol::StatusSnapshot snapshot_for(const policy::PolicyStore& store, std::optional<uint32_t> user) const;

  // Leaves `code` for the window (`pid`, `desktop_session`) for `lifetime`: drops expired
  // codes and the window's own earlier code, then the oldest of its desktop session's codes
  // while kMaxStagedJoins or more wait, and appends the new one.
  void stage_join(uint32_t pid, std::optional<uint32_t> desktop_session, protocol::JoinCode code,
                  std::chrono::nanoseconds lifetime);
  // Takes (and removes) the code the window (`pid`, `desktop_session`) left, if it has not
  // expired. A code is handed out once.
  std::optional<protocol::JoinCode> take_join(uint32_t pid, std::optional<uint32_t> desktop_session);
  // Removes every code the window left, whatever its deadline.
  void drop_joins_of(uint32_t pid, std::optional<uint32_t> desktop_session);

  // The claim steps of the host-window requests, for a caller already found to be at the desk;
  // each gives the whole response. Every server exchange is allowed kClaimExchangeTime.
  //
  // start_claim: the already-enrolled refusal; the held claim again while it is pending or
  // approved and not expired (no request); the last failure again within kClaimRetryAfter of it
  // (no request); else a new claim from the claim source.
  async::Task<protocol::Response> start_claim();
  // claim_status: the held claim's state, asking the server at most once per its poll interval.
  async::Task<protocol::Response> claim_status();
  // refuse_claim: drops the held claim, telling the server when there was one; always answers
  // the state refused.
  async::Task<protocol::Response> refuse_claim();
  // stage_claim: stages the approved claim for the window (`pid`, `desktop_session`) for
  // `lifetime` and drops the join codes that window left. `label` names the caller in the log.
  async::Task<protocol::Response> stage_claim(uint32_t pid, std::optional<uint32_t> desktop_session,
                                              std::string label, std::chrono::nanoseconds lifetime);
  // The poll secret of the claim staged for the window, handed out once.
  async::Task<std::optional<std::string>> take_claim(uint32_t pid, std::optional<uint32_t> desktop_session);

  // A share code from the server for `role`, approved by `approver`, with a copy of the share
  // credentials taken at the start; without credentials, the no-address sentence.
  async::Task<Result<protocol::ShareInfo>> mint_share(std::string role, std::string approver);

  // A copy of the claim desk's held claim, for inspection.
  async::Task<std::optional<claims::Held>> held_claim();

 private:
  explicit SharedStatus(Clock& clock) : clock_(clock) {}

  Clock& clock_;

  mutable std::shared_mutex status_mu_;
  StoredStatus status_;
  mutable std::shared_mutex share_mu_;
  std::optional<ShareCredentials> share_;
  mutable std::shared_mutex claim_mu_;
  std::optional<ClaimSource> claim_;
  std::mutex joins_mu_;
  std::vector<StagedJoin> joins_;  // oldest first
  async::Mutex desk_mu_;
  claims::ClaimDesk desk_;
};

// How long each claim exchange with the server may take.
inline constexpr std::chrono::seconds kClaimExchangeTime{15};
// How long a failure to make a claim is answered again without asking the server.
inline constexpr std::chrono::seconds kClaimRetryAfter{10};

}  // namespace korvan::host_ui
