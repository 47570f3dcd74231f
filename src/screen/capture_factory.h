// Which capture source a screen session (or the capture diagnostic) gets.
//
// create_capture, in order: the synthetic source when QUILLMAR_SYNTHETIC_CAPTURE is on; capture
// through the session helper when this process is the service (or QUILLMAR_FORCE_SESSION_HELPER
// is on); otherwise this process's own desktop (create_local_capture). Both may block.
//
// In this build neither the session-helper link nor a capture of this computer's own desktop
// exists: those paths fail with a message saying so, and only the synthetic source is served.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "screen/capture.h"
#include "screen/opening.h"

namespace korvan::screen::capture {

// A switch variable is on when it is set to "1" or to "true" in any letter case, exactly.
bool switch_on(const char* variable);

// QUILLMAR_SYNTHETIC_CAPTURE is on.
bool synthetic_requested();

// `requested` is the open request's number, for the session-helper path; `cancel` stops a wait
// for a helper. Logs INFO "QUILLMAR_SYNTHETIC_CAPTURE is set; serving the synthetic test
// pattern" when it serves the synthetic source, and INFO "QUILLMAR_FORCE_SESSION_HELPER is set;
// capturing through the session helper even though this process could capture directly" when a
// process that is not the service is sent through the helper. The helper path's failure carries
// the context "capture through the session helper failed".
Result<std::unique_ptr<Capture>> create_capture(std::optional<uint32_t> requested,
                                                const opening::OpenCancel& cancel);

// This process's own desktop (the synthetic source when QUILLMAR_SYNTHETIC_CAPTURE is on).
Result<std::unique_ptr<Capture>> create_local_capture();

}  // namespace korvan::screen::capture
