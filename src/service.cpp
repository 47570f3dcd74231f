#include "service.h"

#include "layout/layout.h"

namespace korvan {

asio::awaitable<Status> run_agent(ShutdownFlag /*shutdown*/) {
  // The service body is not part of this build yet; starting the service fails rather than
  // pretending to run.
  co_return failf("the background service is not part of this build of {}",
                  layout::Layout::current().agent_program());
}

}  // namespace korvan
