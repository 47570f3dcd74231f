// Which capture source a screen session (or the capture diagnostic) gets.
//
// create_capture, in order: the synthetic source when QUILLMAR_SYNTHETIC_CAPTURE is on; capture
// through the session helper when this process is the service (or QUILLMAR_FORCE_SESSION_HELPER
// is on); otherwise this process's own desktop (create_local_capture). Both may block.
//
// The helper path waits for the session helper in the user's X session (helper_capture.h) and
// never falls back to local capture. Local capture reads the X11 desktop DISPLAY names.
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

// This process's own desktop (the synthetic source when QUILLMAR_SYNTHETIC_CAPTURE is on): the
// damage-driven X11 source on the primary monitor (else the first listed), with the INFO line
// "X11 capturing display {} at {}x{} (of {} listed)". A Wayland session, no X display, or any
// failure to start it gives the polling source on the primary monitor instead, said through a
// process-wide InputFailureNotice as "X11 damage capture could not start; falling back to
// polling capture" with the cause (WARN at most every 15 s, DEBUG in between). In practice it
// always returns a source; a polling source that cannot reach X fails in next_frame.
Result<std::unique_ptr<Capture>> create_local_capture();

// Starts the notice of the fallback afresh, timed by `clock` (tests; the process's notice uses
// the real clock). The clock must outlive the notice's use.
void restart_local_capture_notice(const Clock& clock);

}  // namespace korvan::screen::capture
