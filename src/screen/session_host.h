// Where this process runs: the service, which has no desktop of its own and so captures
// through a session helper, or a desktop session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "layout/layout.h"

namespace korvan::screen::session_host {

struct SessionPlacement {
  enum Kind { Service, Interactive };
  Kind kind = Interactive;
  uint32_t session = 0;  // Interactive: the session number (always 0 on this platform)

  bool operator==(const SessionPlacement&) const = default;
  // "Session 0 (service; no desktop access)" or "interactive session {number}".
  std::string text() const;
};

// The placement for a process run by the user `user_name`: Service when its lower-cased form
// is the layout's service account ("_korvan", legacy "_quillmar"), else Interactive 0.
SessionPlacement placement_for(std::string_view user_name, layout::Layout layout);

// The placement of this process, from the name of the user it runs as ("Unknown" when that
// cannot be read) and the running layout. It does not look at the user at the console.
SessionPlacement placement();

}  // namespace korvan::screen::session_host
