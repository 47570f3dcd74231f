#include "grpc/library_settings.h"

#include <stdlib.h>

namespace korvan::grpc {

void use_agent_library_settings() {
  // gRPC's client channels poll their connections every 5 s from a timer of their own in case no
  // thread waits on them. Every blocking call waits on gRPC's poller while it runs, and from the
  // first asynchronous call on the agent's completion-queue thread (grpc/call_queue.h) waits on
  // it for good, so that timer only wakes the idle process.
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 1);
  // Every TLS channel makes gRPC build a default root set once a process, even when, as here, it
  // does not judge the server's certificates itself. This gRPC reads it from a file it is built
  // to know (the system's whole bundle) before anything else, and keeps all of it parsed (some 150
  // roots, over a megabyte) for the life of the process. With no file named and the system's
  // roots not wanted, it takes the small stand-in the connection offers (grpc/connect.cpp). The
  // agent's own trust anchors, system roots included, are not affected.
  setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", "", 1);
  setenv("GRPC_NOT_USE_SYSTEM_SSL_ROOTS", "true", 1);
}

}  // namespace korvan::grpc
