// Reserves address space the way the runtimes of node and java do, then uses a part of it.
//
//   korvan-reserve-memory RESERVE_MIB USE_MIB
//
// Maps RESERVE_MIB of inaccessible address space (PROT_NONE, nothing committed), makes the first
// USE_MIB of it writable and writes every page, then prints "reserved R MiB, used U MiB" and
// exits 0. Exits 1 with a message on standard error when the reservation is refused, 2 when the
// use is.
//
// Plain C without sanitizers: their shadow memory is itself a huge writable mapping that a data
// limit would refuse before main.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s RESERVE_MIB USE_MIB\n", argv[0]);
    return 64;
  }
  size_t reserve = strtoull(argv[1], NULL, 10) << 20;
  size_t use = strtoull(argv[2], NULL, 10) << 20;
  if (use > reserve) use = reserve;
  char* p = mmap(NULL, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "reserving %s MiB: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (use > 0) {
    if (mprotect(p, use, PROT_READ | PROT_WRITE) != 0) {
      fprintf(stderr, "using %s MiB: %s\n", argv[2], strerror(errno));
      return 2;
    }
    memset(p, 0x5a, use);
  }
  printf("reserved %s MiB, used %s MiB\n", argv[1], argv[2]);
  return 0;
}
