// gRPC's own library settings for the agent, which gRPC reads from its environment once, when it
// starts. Set first thing in main, before any gRPC call and before any thread exists (setenv).
//
//   korvan::grpc::use_agent_library_settings();
#pragma once

namespace korvan::grpc {

// No client-channel backup poll, and no default root set read from the system's bundle.
void use_agent_library_settings();

}  // namespace korvan::grpc
