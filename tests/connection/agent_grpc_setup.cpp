// This program's gRPC channels and servers run as the agent's do.
#include "support/grpc/agent_grpc.h"

namespace {
[[maybe_unused]] const bool kAgentGrpc = korvan::testing::use_agent_grpc();
}  // namespace
