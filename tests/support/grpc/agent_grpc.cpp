#include "support/grpc/agent_grpc.h"

#include <stdlib.h>

#include "grpc/event_engine.h"
#include "grpc/lean_timers.h"

namespace korvan::testing {

bool use_agent_grpc() {
  // The same three steps, in the same order, as src/bin/korvan-agent.cpp.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
  grpc::use_lean_event_engine();
  return grpc::use_lean_timers();
}

}  // namespace korvan::testing
