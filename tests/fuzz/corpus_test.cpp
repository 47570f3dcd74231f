// Every fuzz target of fuzz/ over every seed in fuzz/corpus/ (each target's own seeds and every
// other target's), built with the project's compiler and sanitizers: an input that once broke a
// parser is kept as a seed, so the fault stays fixed. A target signals a broken property by
// aborting, which ends this program.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define KORVAN_FUZZ_TARGET(name) extern "C" int korvan_fuzz_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef KORVAN_FUZZ_TARGET

namespace korvan::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  std::string name;
  int (*run)(const uint8_t*, size_t);
};

const std::vector<Target>& targets() {
#define KORVAN_FUZZ_TARGET(name) {#name, &korvan_fuzz_##name},
  static const std::vector<Target> all = {
#include "fuzz_targets.inc"
  };
#undef KORVAN_FUZZ_TARGET
  return all;
}

std::vector<fs::path> seeds_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

class Seeds : public ::testing::TestWithParam<Target> {};

TEST_P(Seeds, EveryTargetHasSeedsAndTakesEverySeed) {
  const fs::path corpus = KORVAN_FUZZ_CORPUS;
  EXPECT_FALSE(seeds_in(corpus / GetParam().name).empty()) << "no seeds for " << GetParam().name;
  size_t fed = 0;
  for (const auto& target_dir : fs::directory_iterator(corpus)) {
    for (const auto& seed : seeds_in(target_dir.path())) {
      SCOPED_TRACE(seed.string());
      std::string bytes = contents(seed);
      // An exact-size copy, so that a read past the end is seen by the address sanitizer.
      std::vector<uint8_t> exact(bytes.begin(), bytes.end());
      EXPECT_EQ(GetParam().run(exact.data(), exact.size()), 0);
      ++fed;
    }
  }
  EXPECT_GT(fed, 0u);
  // The empty input, which no seed file needs to spell out.
  EXPECT_EQ(GetParam().run(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(FuzzTargets, Seeds, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<Target>& info) { return info.param.name; });

}  // namespace
}  // namespace korvan::fuzz
