// Whether this process was started by the service manager.
//
// systemd sets INVOCATION_ID in the environment of every unit it starts (any value, the empty
// one included); a process whose parent is process 1 was started by the init system too. Only
// a process started as a service restarts itself for an update.
#pragma once

#include <sys/types.h>

namespace korvan::platform {

// The rule on given facts: INVOCATION_ID set, or a parent process id of 1.
bool started_as_service(bool invocation_id_set, pid_t parent_pid);

// The rule on this process's environment and parent.
bool started_as_service();

}  // namespace korvan::platform
