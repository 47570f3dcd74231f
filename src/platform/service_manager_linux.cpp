#include <unistd.h>

#include <cstdlib>

#include "platform/service_manager.h"

namespace korvan::platform {

bool started_as_service(bool invocation_id_set, pid_t parent_pid) { return invocation_id_set || parent_pid == 1; }

bool started_as_service() { return started_as_service(std::getenv("INVOCATION_ID") != nullptr, ::getppid()); }

}  // namespace korvan::platform
