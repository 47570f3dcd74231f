#include "support/grpc/agent_grpc.h"

#include "grpc/event_engine.h"
#include "grpc/lean_timers.h"
#include "grpc/library_settings.h"

namespace korvan::testing {

bool use_agent_grpc() {
  // The same three steps, in the same order, as src/bin/korvan-agent.cpp.
  grpc::use_agent_library_settings();
  grpc::use_lean_event_engine();
  return grpc::use_lean_timers();
}

}  // namespace korvan::testing
