#include "platform/idle_memory.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace korvan::platform {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSize = 2 << 20;  // 512 pages

// Files of these tests live beside the test program: on the disk the build is on, whose pages
// the kernel can drop (a tmpfs file's pages could only go to swap).
class HandBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::read_symlink("/proc/self/exe").parent_path() / ("idle-memory-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    struct statfs st {};
    ASSERT_EQ(::statfs(dir_.c_str(), &st), 0);
    if (st.f_type == 0x01021994 /* TMPFS_MAGIC */) GTEST_SKIP() << "the build is on tmpfs";
  }
  void TearDown() override {
    for (void* m : maps_) ::munmap(m, kSize);
    fs::remove_all(dir_);
  }

  // A file of kSize bytes, every byte a function of its offset and `seed`, on disk.
  fs::path make_file(const std::string& name, char seed) {
    fs::path path = dir_ / name;
    std::string bytes = pattern(seed);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(::fsync(fd), 0);  // clean pages, which reclaim may drop at once
    ::close(fd);
    return path;
  }
  static std::string pattern(char seed) {
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(seed + i * 7 + (i >> 12));
    return bytes;
  }
  // `path` mapped privately with `prot`, every page touched.
  char* map(const fs::path& path, int prot) {
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    void* m = ::mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0);
    ::close(fd);
    EXPECT_NE(m, MAP_FAILED);
    maps_.push_back(m);
    auto* bytes = static_cast<char*>(m);
    volatile char sum = 0;
    for (size_t i = 0; i < kSize; i += 4096) sum = sum + bytes[i];
    return bytes;
  }
  // The resident kB of the mapping at `at`, from the process's smaps.
  static size_t resident_kb(const void* at) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool in = false;
    const auto where = reinterpret_cast<uintptr_t>(at);
    while (std::getline(smaps, line)) {
      unsigned long start = 0, end = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2) {  // a mapping's first line
        in = start <= where && where < end;
        continue;
      }
      if (in && line.rfind("Rss:", 0) == 0) return std::stoul(line.substr(4));
    }
    return 0;
  }

  fs::path dir_;
  std::vector<void*> maps_;
};

// Read-only pages of a file only this process maps leave it, and read back as they were.
TEST_F(HandBackTest, ReadOnlyFilePagesLeaveAndReadBackTheSame) {
  for (int prot : {PROT_READ, PROT_READ | PROT_EXEC}) {
    SCOPED_TRACE(prot);
    char* bytes = map(make_file("code-" + std::to_string(prot), 'a'), prot);
    const size_t before = resident_kb(bytes);
    ASSERT_GE(before, kSize / 1024 / 2);
    auto handed = hand_back_start_up_pages();
    ASSERT_TRUE(handed) << handed.error().full();
    EXPECT_GE(handed->reclaimable, kSize);
    EXPECT_LT(resident_kb(bytes), before / 4) << "of " << before << " kB";
    EXPECT_EQ(std::memcmp(bytes, pattern('a').data(), kSize), 0);
  }
}

// Nothing the process wrote is lost: a writable private mapping, and one written and then made
// read-only (as relocated data is), keep their writes; the untouched pages around them read as
// the file.
TEST_F(HandBackTest, WrittenPagesKeepWhatWasWritten) {
  const fs::path file = make_file("data", 'd');
  char* writable = map(file, PROT_READ | PROT_WRITE);
  char* sealed = map(file, PROT_READ | PROT_WRITE);
  for (size_t i = 0; i < kSize; i += 3 * 4096) {
    writable[i] = 'W';
    sealed[i + 1] = 'S';
  }
  ASSERT_EQ(::mprotect(sealed, kSize, PROT_READ), 0);
  ASSERT_TRUE(hand_back_start_up_pages());
  std::string want_writable = pattern('d'), want_sealed = pattern('d');
  for (size_t i = 0; i < kSize; i += 3 * 4096) {
    want_writable[i] = 'W';
    want_sealed[i + 1] = 'S';
  }
  EXPECT_EQ(std::memcmp(writable, want_writable.data(), kSize), 0);
  EXPECT_EQ(std::memcmp(sealed, want_sealed.data(), kSize), 0);
}

// A file replaced by another under its name (as a self-update replaces the program) or removed
// while mapped: the dropped pages come back from the file the mapping holds, not the new one.
TEST_F(HandBackTest, FilesReplacedOrRemovedUnderTheMappingReadBackTheirOwnBytes) {
  const fs::path replaced = make_file("replaced", 'r');
  const fs::path removed = make_file("removed", 'x');
  char* old_bytes = map(replaced, PROT_READ | PROT_EXEC);
  char* gone_bytes = map(removed, PROT_READ);
  fs::rename(make_file("new", 'n'), replaced);
  fs::remove(removed);
  const size_t before = resident_kb(old_bytes);
  ASSERT_TRUE(hand_back_start_up_pages());
  EXPECT_LT(resident_kb(old_bytes), before / 4 + 1);
  EXPECT_EQ(std::memcmp(old_bytes, pattern('r').data(), kSize), 0);
  EXPECT_EQ(std::memcmp(gone_bytes, pattern('x').data(), kSize), 0);
}

// A loaded library, with the half megabyte of known read-only bytes it carries.
class LoadedLibraryTest : public HandBackTest {
 protected:
  void load(const fs::path& path = KORVAN_SAMPLE_PAGES_PATH) {
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    bytes_ = static_cast<const unsigned char*>(::dlsym(library_, "korvan_sample_pages"));
    auto size = reinterpret_cast<size_t (*)()>(::dlsym(library_, "korvan_sample_pages_size"));
    ASSERT_NE(bytes_, nullptr);
    ASSERT_NE(size, nullptr);
    size_ = size();
    ASSERT_EQ(size_ % 4096, 0u);
  }
  void TearDown() override {
    if (sharer_ > 0) {
      ::close(release_sharer_);
      int status = 0;
      ::waitpid(sharer_, &status, 0);
    }
    if (library_ != nullptr) ::dlclose(library_);
    HandBackTest::TearDown();
  }

  static unsigned char expected(size_t at) { return static_cast<unsigned char>(at * 7 + at / 4096 + 1); }
  // The first byte that differs from the library's known bytes, or size_ if none does.
  size_t first_difference() const {
    for (size_t at = 0; at < size_; ++at) {
      if (bytes_[at] != expected(at)) return at;
    }
    return size_;
  }
  void touch() const {
    volatile unsigned char sum = 0;
    for (size_t at = 0; at < size_; at += 4096) sum = sum + bytes_[at];
  }
  // A child process that maps every page of the library too (a fork maps a file's untouched pages
  // only when touched), and holds them until the test ends.
  void share_with_another_process() {
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    sharer_ = ::fork();
    ASSERT_GE(sharer_, 0);
    if (sharer_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      touch();
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);  // returns when the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_sharer_ = release[1];
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }

  void* library_ = nullptr;
  const unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
  pid_t sharer_ = -1;
  int release_sharer_ = -1;
};

// A library's pages that another process maps as well stay in memory for it, but leave this
// process, and read back as they were.
TEST_F(LoadedLibraryTest, PagesAnotherProcessMapsLeaveThisProcess) {
  ASSERT_NO_FATAL_FAILURE(load());
  touch();
  share_with_another_process();
  const size_t before = resident_kb(bytes_);
  ASSERT_GE(before, size_ / 1024 / 2);
  auto handed = hand_back_start_up_pages();
  ASSERT_TRUE(handed) << handed.error().full();
  EXPECT_GE(handed->unmapped, size_ / 2);
  EXPECT_LT(resident_kb(bytes_), before / 4) << "of " << before << " kB";
  EXPECT_EQ(first_difference(), size_);
}

// A page of a library's read-only data that was written (as a debugger writes a breakpoint into
// code) is the process's own: it keeps what was written, shared with another process or not.
TEST_F(LoadedLibraryTest, WrittenPagesOfALibraryKeepWhatWasWritten) {
  ASSERT_NO_FATAL_FAILURE(load());
  touch();
  auto* page = const_cast<unsigned char*>(bytes_) + 5 * 4096;
  ASSERT_EQ(::mprotect(page, 4096, PROT_READ | PROT_WRITE), 0);
  page[17] = static_cast<unsigned char>(expected(5 * 4096 + 17) + 1);
  ASSERT_EQ(::mprotect(page, 4096, PROT_READ), 0);
  share_with_another_process();
  ASSERT_TRUE(hand_back_start_up_pages());
  EXPECT_EQ(page[17], static_cast<unsigned char>(expected(5 * 4096 + 17) + 1));
  EXPECT_EQ(first_difference(), 5 * 4096 + 17u);
  for (size_t at = 5 * 4096 + 18; at < size_; ++at) {
    ASSERT_EQ(bytes_[at], expected(at)) << "at " << at;
  }
}

// A library replaced under its name while loaded (as an update replaces the program's files):
// its pages come back from the file it was loaded from.
TEST_F(LoadedLibraryTest, ALibraryReplacedWhileLoadedReadsBackItsOwnBytes) {
  const fs::path copy = dir_ / "libsample-copy.so";
  fs::copy_file(KORVAN_SAMPLE_PAGES_PATH, copy);
  ASSERT_NO_FATAL_FAILURE(load(copy));
  touch();
  share_with_another_process();
  fs::rename(make_file("other", 'o'), copy);
  const size_t before = resident_kb(bytes_);
  ASSERT_TRUE(hand_back_start_up_pages());
  EXPECT_LT(resident_kb(bytes_), before / 4) << "of " << before << " kB";
  EXPECT_EQ(first_difference(), size_);
}

}  // namespace
}  // namespace korvan::platform
