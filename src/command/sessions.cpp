#include "command/sessions.h"

#include <nlohmann/json.hpp>

namespace korvan::command::sessions {

std::string sessions_json(const std::vector<SessionInfo>& sessions) {
  try {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const SessionInfo& s : sessions) {
      nlohmann::ordered_json o;
      o["id"] = s.id;
      o["username"] = s.username;
      o["domain"] = s.domain;
      o["station"] = s.station;
      o["state"] = s.state;
      o["is_console"] = s.is_console;
      list.push_back(std::move(o));
    }
    return list.dump();
  } catch (const std::exception&) {
    // Texts that are not UTF-8 cannot be written; the answer is then the empty list.
    return "[]";
  }
}

std::string list_sessions_json() { return sessions_json({}); }

}  // namespace korvan::command::sessions
