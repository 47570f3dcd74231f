// korvan-relay-download: one download relay in a process of its own, for tests that limit the
// file size it may write (a full disk) or kill it mid-write.
//
//   korvan-relay-download ADDRESS TRANSFER_ID DESTINATION [MAX_FILE_BYTES]
//
// Prints "ok {bytes}" or "error {text}" on one line; exit status 0 or 1.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "async/runtime.h"
#include "grpc/event_engine.h"
#include "grpc/lean_timers.h"
#include "pass/relay_calls.h"

int main(int argc, char** argv) {
  // gRPC as the agent's main sets it up.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
  korvan::grpc::use_lean_event_engine();
  korvan::grpc::use_lean_timers();
  using namespace korvan;
  if (argc < 4) {
    std::cerr << "usage: korvan-relay-download ADDRESS TRANSFER_ID DESTINATION [MAX_FILE_BYTES]\n";
    return 2;
  }
  if (argc > 4) {
    // Writes past the limit fail with EFBIG instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
  }
  async::Runtime rt(async::Runtime::Options{.threads = 2});
  korvan::grpc::client::RelayCall relay{::grpc::CreateChannel(argv[1], ::grpc::InsecureChannelCredentials()), "agent-1",
                               std::nullopt};
  auto r = rt.block_on(korvan::grpc::client::relay_download_file(relay, {}, std::string(argv[2]) + "|" + argv[3]));
  if (r) {
    std::cout << "ok " << *r << std::endl;
    return 0;
  }
  std::cout << "error " << r.error() << std::endl;
  return 1;
}
