#include "platform/idle_memory.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// Takes out of this process's page tables the pages of [start, end) that are plain copies of the
// file it maps; the file's pages stay where they are, for the other processes that map them.
// Pages the process wrote (its own anonymous copies) are never touched. Returns the bytes taken.
size_t unmap_file_pages(int pagemap, size_t page, uintptr_t start, uintptr_t end) {
  constexpr uint64_t kPresent = 1ull << 63;
  constexpr uint64_t kFilePage = 1ull << 61;
  size_t taken = 0;
  uintptr_t run = 0;  // where the current run of file pages began, 0 when not in one
  auto take = [&](uintptr_t upto) {
    if (run != 0 && ::madvise(reinterpret_cast<void*>(run), upto - run, MADV_DONTNEED) == 0) taken += upto - run;
    run = 0;
  };
  uint64_t entries[512];
  uintptr_t at = start;
  while (at < end) {
    const size_t want = std::min<size_t>(std::size(entries), (end - at) / page);
    const ssize_t got = want == 0 ? 0 : ::pread(pagemap, entries, want * sizeof(uint64_t), static_cast<off_t>(at / page * sizeof(uint64_t)));
    if (got <= 0) break;  // pages not looked at stay as they are
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(uint64_t); ++i, at += page) {
      const bool file_page = (entries[i] & kPresent) != 0 && (entries[i] & kFilePage) != 0;
      if (file_page && run == 0) run = at;
      if (!file_page) take(at);
    }
  }
  take(at);
  return taken;
}

struct Unmapping {
  int pagemap = -1;
  size_t page = 4096;
  uintptr_t vdso = 0;
  size_t unmapped = 0;
};

// For each loaded object: its segments that are never writable (code, read-only data). The
// loader holds its lock while this runs, so none of these mappings can go away meanwhile.
int unmap_loaded_object(dl_phdr_info* info, size_t, void* data) {
  auto& u = *static_cast<Unmapping*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    const uintptr_t first = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t start = first / u.page * u.page;
    const uintptr_t end = (first + ph.p_memsz + u.page - 1) / u.page * u.page;
    if (u.vdso != 0 && start <= u.vdso && u.vdso < end) continue;  // the kernel's own, not a file
    u.unmapped += unmap_file_pages(u.pagemap, u.page, start, end);
  }
  return 0;
}

}  // namespace

Result<HandedBack> hand_back_start_up_pages() {
  std::ifstream maps("/proc/self/maps");
  if (!maps) return failf("cannot read the process's mappings: {}", std::strerror(errno));
  HandedBack handed;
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
    // A reclaimed page used again is read back from the file alone, without readahead. (Pages
    // still in the page cache come back with up to 64 kB around them all the same: the kernel
    // maps what it has cached around a fault, whatever the advice.)
    (void)::madvise(at, m.end - m.start, MADV_RANDOM);
    if (::madvise(at, m.end - m.start, MADV_PAGEOUT) == 0) {
      handed.reclaimable += m.end - m.start;
      taken = true;
    } else if (errno == EINVAL) {
      unsupported = true;  // an old kernel, or a mapping the kernel will not reclaim (locked)
    }
  }
  // What the kernel keeps because other processes map it too (the C and C++ runtimes, libraries
  // a second program uses) still counts against this process while it maps it. Of the program
  // and its libraries, the pages that are still copies of their files leave this process's
  // mappings as well, and come back from the file when used again.
  Unmapping u;
  u.pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (u.pagemap >= 0) {
    u.page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    u.vdso = static_cast<uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
    ::dl_iterate_phdr(unmap_loaded_object, &u);
    ::close(u.pagemap);
    handed.unmapped = u.unmapped;
  }
  if (!taken && unsupported) return fail("the kernel does not reclaim pages on request");
  return handed;
}

}  // namespace korvan::platform
