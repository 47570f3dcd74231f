// Memory a process that has finished starting up holds and does not need while it stands still.
//
// Starting up runs through much code (reading settings, opening the buffer, TLS, registering) and
// maps every page of it, and its neighbours, from the program's files; those pages then stay in
// the process long after. Here the kernel is asked to reclaim them at once: pages of code and
// read-only data that no other process maps are dropped (they are unmodified copies of files)
// and read again from the file when next touched. Pages other processes map too stay in memory
// for them, but leave this process's mappings (those of the program and its libraries), so that
// what it keeps mapped is what it uses again. Nothing the process wrote is lost: writable
// mappings are not asked about, and a read-only page it wrote before (relocated data, a
// debugger's breakpoint) is its own memory and only ever goes to swap.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace korvan::platform {

struct HandedBack {
  size_t reclaimable = 0;  // bytes of mappings whose pages the kernel was asked to reclaim
  size_t unmapped = 0;     // bytes of pages other processes keep that left this process
};

// Asks the kernel to reclaim the process's pages of code and read-only file data now, and takes
// the program's and its libraries' pages the kernel keeps for other processes out of this one.
// Errors: "the kernel does not reclaim pages on request" on kernels without MADV_PAGEOUT (before
// Linux 5.4; the pages are still taken out), "cannot read the process's mappings: {}".
Result<HandedBack> hand_back_start_up_pages();

}  // namespace korvan::platform
