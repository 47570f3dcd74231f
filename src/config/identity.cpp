#include "config/identity.h"

#include <uuid/uuid.h>

#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "config/secret_file.h"

namespace korvan::config::identity {

namespace fs = std::filesystem;

fs::path identity_path(const fs::path& data_dir) { return data_dir / "identity.json"; }

std::string new_agent_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

Result<AgentIdentity> AgentIdentity::parse(std::string_view text) {
  KORVAN_TRY(auto doc, json::parse(text));
  json::ObjectReader r(doc);
  AgentIdentity id;
  auto agent_id = r.required<std::string>("agent_id");
  auto tenant_id = r.optional<std::string>("tenant_id");
  auto enrolled = r.optional<bool>("enrolled");
  auto enrolled_at = r.optional<int64_t>("enrolled_at");
  auto agent_secret = r.optional<std::string>("agent_secret");
  KORVAN_TRY_STATUS(r.finish());
  id.agent_id = std::move(*agent_id);
  id.tenant_id = std::move(tenant_id);
  id.enrolled = enrolled.value_or(false);
  id.enrolled_at = enrolled_at;
  id.agent_secret = std::move(agent_secret);
  return id;
}

std::string AgentIdentity::to_json() const {
  json::Value v = json::Value::object();
  v["agent_id"] = agent_id;
  if (tenant_id) v["tenant_id"] = *tenant_id;
  v["enrolled"] = enrolled;
  if (enrolled_at) v["enrolled_at"] = *enrolled_at;
  if (agent_secret) v["agent_secret"] = *agent_secret;
  return json::pretty(v);
}

Result<AgentIdentity> AgentIdentity::load_or_create(const fs::path& data_dir,
                                                    std::optional<std::string_view> override) {
  bool unsaved = false;
  KORVAN_TRY(auto id, load_or_make(data_dir, override, unsaved));
  if (unsaved) KORVAN_TRY_STATUS(id.save(data_dir));
  return id;
}

Result<AgentIdentity> AgentIdentity::load_or_make(const fs::path& data_dir, std::optional<std::string_view> override,
                                                  bool& unsaved) {
  unsaved = false;
  fs::path path = identity_path(data_dir);
  AgentIdentity id;

  // Opened once, without following a link or blocking; narrowed to 0600 and read through that
  // descriptor, so a link planted at the name (by the service account, for a root tool such as
  // --reset) is never followed.
  auto text = secret_file::read_tightened(path, files::kMaxSettingsFile);
  if (text) {
    Result<AgentIdentity> parsed = text::is_valid_utf8(*text)
                                       ? parse(*text)
                                       : Result<AgentIdentity>(fail("stream did not contain valid UTF-8"));
    if (parsed) {
      id = std::move(*parsed);
    } else {
      spdlog::warn("Could not read agent identity at {} ({}); creating a new one", path.string(), parsed.error());
    }
  } else if (!files::is_not_found(text.error())) {
    // The file is there but cannot be read (permissions, an I/O error, a link or special file in
    // its place): making a new identity here would lose the agent id for good once saved.
    return std::unexpected(std::move(text.error())
                               .context_typed(UnreadableFile{}, fmt::format("could not read {}", path.string())));
  }

  std::string loaded_id = id.agent_id;
  if (override && !override->empty()) id.agent_id = std::string(*override);
  if (id.agent_id.empty()) {
    id.agent_id = new_agent_id();
    spdlog::info("Generated new agent ID {}", id.agent_id);
  }
  unsaved = id.agent_id != loaded_id;
  return id;
}

Status AgentIdentity::save(const fs::path& data_dir) const {
  std::error_code ec;
  if (!data_dir.empty()) fs::create_directories(data_dir, ec);
  if (ec) {
    return std::unexpected(os_error(ec.value()).context(fmt::format("failed to create data dir {}", data_dir.string())));
  }
  return secret_file::write_secret(identity_path(data_dir), to_json());
}

Status AgentIdentity::mark_enrolled(const fs::path& data_dir, std::optional<std::string> tenant,
                                    std::optional<std::string> secret) {
  enrolled = true;
  tenant_id = std::move(tenant);
  if (secret) agent_secret = std::move(secret);
  enrolled_at = text::unix_seconds_now();
  return save(data_dir);
}

Status AgentIdentity::reset_enrolment(const fs::path& data_dir) {
  enrolled = false;
  tenant_id.reset();
  agent_secret.reset();
  enrolled_at.reset();
  return save(data_dir);
}

}  // namespace korvan::config::identity
