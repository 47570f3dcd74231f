#include "platform/idle_memory.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace korvan::platform {

namespace {

// One line of /proc/self/maps: "start-end perms offset dev inode [path]".
struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  char perms[5] = {};
  bool file = false;  // the path names a file (not [heap], [stack], [vdso] or anonymous)
};

bool parse_mapping(const std::string& line, Mapping& out) {
  unsigned long start = 0, end = 0;
  int path_at = -1;
  if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, out.perms, &path_at) != 3) return false;
  out.start = start;
  out.end = end;
  out.file = path_at > 0 && static_cast<size_t>(path_at) < line.size() && line[static_cast<size_t>(path_at)] == '/';
  return end > start;
}

}  // namespace

Result<size_t> hand_back_start_up_pages() {
  std::ifstream maps("/proc/self/maps");
  if (!maps) return failf("cannot read the process's mappings: {}", std::strerror(errno));
  size_t handed = 0;
  bool taken = false;
  bool unsupported = false;
  std::string line;
  while (std::getline(maps, line)) {
    Mapping m;
    if (!parse_mapping(line, m)) continue;
    // Private file mappings that cannot be written: code, read-only data, and data made read-only
    // after relocation (whose relocated pages are the process's own and stay). Anything writable,
    // shared or anonymous is left as it is.
    if (!m.file || m.perms[1] == 'w' || m.perms[3] != 'p') continue;
    void* at = reinterpret_cast<void*>(m.start);
    // Read back page by page, not with the pages around: what comes back is what is used.
    (void)::madvise(at, m.end - m.start, MADV_RANDOM);
    if (::madvise(at, m.end - m.start, MADV_PAGEOUT) == 0) {
      handed += m.end - m.start;
      taken = true;
    } else if (errno == EINVAL) {
      unsupported = true;  // an old kernel, or a mapping the kernel will not reclaim (locked)
    }
  }
  if (!taken && unsupported) return fail("the kernel does not reclaim pages on request");
  return handed;
}

}  // namespace korvan::platform
