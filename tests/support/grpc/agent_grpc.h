// gRPC set up in a test program as the agent's main sets it up: its library settings (no
// client-channel backup poll, no default roots from the system), the lean event engine, the lean
// channel timers. Every test program whose tests make gRPC
// channels or servers calls it from a static initializer, before any gRPC call:
//
//   const bool kAgentGrpc = korvan::testing::use_agent_grpc();
#pragma once

namespace korvan::testing {

// True when the lean channel timers are in place (false only in builds for another gRPC).
bool use_agent_grpc();

}  // namespace korvan::testing
