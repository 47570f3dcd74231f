#include "host_ui/server_unix.h"

namespace korvan::host_ui::server_unix {

async::Task<void> serve(std::shared_ptr<SharedStatus> /*status*/, std::shared_ptr<policy::PolicyStore> /*store*/) {
  co_return;
}

}  // namespace korvan::host_ui::server_unix
