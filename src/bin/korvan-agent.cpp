#include <malloc.h>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // glibc gives each thread that allocates under contention an arena of its own (up to eight per
  // core), and keeps what each arena once held. The agent's threads allocate little and seldom at
  // once: two arenas serve them, and the idle process holds far less memory.
  mallopt(M_ARENA_MAX, 2);
  return korvan::program_main(argc, argv);
}
