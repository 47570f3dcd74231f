#include "host_window/threads.h"

#include <cstdio>
#include <cstdlib>

namespace korvan::host_ui {

void thread_failed() {
  std::fputs("failed to spawn thread\n", stderr);
  std::abort();
}

}  // namespace korvan::host_ui
