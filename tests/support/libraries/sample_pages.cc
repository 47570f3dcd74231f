// A library whose read-only data is half a megabyte of known bytes, for tests of what becomes of
// the pages of a loaded object.
#include <cstddef>

constexpr std::size_t kSampleBytes = 512 * 1024;

struct KorvanSamplePages {
  unsigned char bytes[kSampleBytes];
};

namespace {

constexpr KorvanSamplePages make_sample() {
  KorvanSamplePages s{};
  for (std::size_t page = 0; page < kSampleBytes / 4096; ++page) {
    for (std::size_t i = 0; i < 4096; ++i) {
      const std::size_t at = page * 4096 + i;
      s.bytes[at] = static_cast<unsigned char>(at * 7 + page + 1);
    }
  }
  return s;
}

}  // namespace

// Byte `at` of the sample is (at * 7 + at / 4096 + 1) mod 256.
extern "C" __attribute__((visibility("default"))) const KorvanSamplePages korvan_sample_pages = make_sample();
extern "C" __attribute__((visibility("default"))) std::size_t korvan_sample_pages_size() { return kSampleBytes; }
