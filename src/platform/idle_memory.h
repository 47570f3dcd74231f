// Memory a process that has finished starting up holds and does not need while it stands still.
//
// Starting up runs through much code (reading settings, opening the buffer, TLS, registering) and
// maps every page of it, and its neighbours, from the program's files; those pages then stay in
// the process long after. Here the kernel is asked to reclaim them at once: pages of code and
// read-only data that no other process maps are dropped (they are unmodified copies of files)
// and read again from the file when next touched; pages other processes map are left alone, and
// nothing the process wrote is lost (writable mappings are not asked about; a read-only page it
// wrote before, relocated data, is its own memory and only ever goes to swap).
#pragma once

#include <cstddef>

#include "base/error.h"

namespace korvan::platform {

// Asks the kernel to reclaim the process's pages of code and read-only file data now. Returns how
// many bytes of such mappings were handed over (what the kernel then reclaims is its own choice).
// Errors: "the kernel does not reclaim pages on request" on kernels without MADV_PAGEOUT (before
// Linux 5.4), "cannot read the process's mappings: {}".
Result<size_t> hand_back_start_up_pages();

}  // namespace korvan::platform
