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
// Thread-safety: every operation may be called from any thread; each member has its own lock,
// held only to copy or replace it, never across a wait. Operations hand out copies.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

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

class SharedStatus {
 public:
  // Not connected, not enrolled, no refusal, no share credentials and no claim source.
  static std::shared_ptr<SharedStatus> create(std::string hostname, std::string agent_id, std::string agent_version,
                                              std::string server);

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

 private:
  SharedStatus() = default;

  mutable std::shared_mutex status_mu_;
  StoredStatus status_;
  mutable std::shared_mutex share_mu_;
  std::optional<ShareCredentials> share_;
  mutable std::shared_mutex claim_mu_;
  std::optional<ClaimSource> claim_;
};

}  // namespace korvan::host_ui
