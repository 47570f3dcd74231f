// Everything a join needs before any request: where the agent is installed, the settings it
// holds, and the prepared join that the finishing step consumes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/machine_key.h"
#include "join/error.h"
#include "join/messages.h"
#include "update/url.h"

namespace korvan::join {

struct Installation {
  std::filesystem::path config_file;    // the settings file a join writes
  std::filesystem::path settings_file;  // the settings file a join reads
  std::filesystem::path data_dir;

  static Installation this_computer();
};

// The text of the settings file, or none when it does not exist.
struct Settings {
  std::optional<std::string> text;
  // The key's last assignment, trimmed of white space then of double quotes; none when empty.
  std::optional<std::string> get(std::string_view key) const;
};

struct Ready {
  update::url::Url base;
  std::string agent_id;
  std::string host_name;
  config::machine_key::MachineKey key;
  std::filesystem::path config_file;
  std::filesystem::path data_dir;
  bool shared_certificate = false;

  // Reads the settings, chooses and checks the address, checks the installation and loads (or
  // makes) the identity and the key as the data directory's owner. Writes nothing else.
  static JoinResult<Ready> prepare(const Installation& installation, const std::optional<std::string>& server);

  // Checks the whole answer, then stores this computer's certificate (as the data directory's
  // owner) and the settings (as root). Only failures after storing began are NotSaved.
  static JoinResult<Joined> finish(Ready ready, JoinAnswer answer);
};

}  // namespace korvan::join
