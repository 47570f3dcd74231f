// Picture arithmetic of the capture sources at 1920 x 1080, each beside its floor in the same run:
// - changed_bands on identical pictures and on pictures differing in a 200 x 100 block (goal
//   under 0.5 ms), beside one memcmp of the two whole pictures;
// - changed_blocks in its worst case, every pixel moved by 10 so that nothing ends it early
//   (goal under 6 ms), beside the same memcmp;
// - FramePlan::make with 512 rectangles of mixed widths (goal under 0.5 ms);
// - encode_jpeg_at of an 800 x 600 picture of stacked regions (goal within 1.3 times the floor),
//   beside tjCompress2 called directly on the same RGBX bytes at the same quality and
//   subsampling, with one compressor made once.
#include "screen/picture.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "screen/capture.h"
#include "screen/change.h"

namespace {

using namespace korvan::screen::capture;

constexpr uint32_t kW = 1920, kH = 1080;

// Something like a desktop: soft gradients with sharp, text-like detail in places.
std::string desktop() {
  std::string p(static_cast<size_t>(kW) * kH * 4, '\0');
  std::mt19937 random(1);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      const size_t at = (static_cast<size_t>(y) * kW + x) * 4;
      const bool detail = (x / 64 + y / 48) % 3 == 0 && random() % 3 == 0;
      p[at] = static_cast<char>(detail ? 20 : 60 + x * 120 / kW);
      p[at + 1] = static_cast<char>(detail ? 20 : 90 + y * 100 / kH);
      p[at + 2] = static_cast<char>(detail ? 30 : 160);
      p[at + 3] = static_cast<char>(255);
    }
  }
  return p;
}

const std::string& base() {
  static const std::string p = desktop();
  return p;
}

std::string moved_block() {
  std::string p = base();
  for (uint32_t y = 500; y < 600; ++y)
    for (uint32_t x = 900; x < 1100; ++x) p[(static_cast<size_t>(y) * kW + x) * 4] ^= 0x40;
  return p;
}

std::string moved_everywhere(int delta) {
  std::string p = base();
  for (size_t i = 0; i < p.size(); i += 4)
    for (size_t c = 0; c < 3; ++c) p[i + c] = static_cast<char>(static_cast<uint8_t>(p[i + c]) + delta);
  return p;
}

void BM_Memcmp_WholePicture_Floor(benchmark::State& state) {
  const std::string a = base(), b = base();
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
}
BENCHMARK(BM_Memcmp_WholePicture_Floor)->Unit(benchmark::kMicrosecond);

void BM_ChangedBands_Identical(benchmark::State& state) {
  const std::string a = base(), b = base();
  for (auto _ : state) benchmark::DoNotOptimize(changed_bands(a, b, kW, kH));
}
BENCHMARK(BM_ChangedBands_Identical)->Unit(benchmark::kMicrosecond);

void BM_ChangedBands_Block200x100(benchmark::State& state) {
  const std::string a = base(), b = moved_block();
  for (auto _ : state) benchmark::DoNotOptimize(changed_bands(a, b, kW, kH));
}
BENCHMARK(BM_ChangedBands_Block200x100)->Unit(benchmark::kMicrosecond);

void BM_ChangedBlocks_EveryPixelBy10(benchmark::State& state) {
  const std::string a = base(), b = moved_everywhere(10);
  if (auto r = changed_blocks(a, b, kW, kH); !r || !r->empty()) state.SkipWithError("expected an empty list");
  for (auto _ : state) benchmark::DoNotOptimize(changed_blocks(a, b, kW, kH));
}
BENCHMARK(BM_ChangedBlocks_EveryPixelBy10)->Unit(benchmark::kMicrosecond);

void BM_FramePlan_512Rects(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<Rect> rects;
  for (int i = 0; i < 512; ++i) {
    const uint32_t w = 17 + static_cast<uint32_t>(random() % 584), h = 1 + static_cast<uint32_t>(random() % 8);
    rects.push_back(Rect{static_cast<uint32_t>(random() % (kW - w)), static_cast<uint32_t>(random() % (kH - h)), w, h});
  }
  const std::optional<std::vector<Rect>> list = rects;
  if (FramePlan::make(list, std::nullopt, false, kW, kH).kind != FramePlan::Kind::Regions) {
    state.SkipWithError("expected regions");
  }
  for (auto _ : state) benchmark::DoNotOptimize(FramePlan::make(list, std::nullopt, false, kW, kH));
}
BENCHMARK(BM_FramePlan_512Rects)->Unit(benchmark::kMicrosecond);

Picture stacked_800x600() {
  auto p = stack_regions(base(), kW, kH, {{100, 40, 800, 200}, {1000, 300, 800, 250}, {500, 800, 600, 150}});
  return p ? *p : Picture{};
}

void BM_EncodeJpeg_Stacked800x600(benchmark::State& state) {
  const Picture p = stacked_800x600();
  size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = encode_jpeg_at(p.rgba, static_cast<int32_t>(p.width), static_cast<int32_t>(p.height), 80);
    if (!jpeg) {
      state.SkipWithError("encoding failed");
      return;
    }
    bytes = jpeg->size();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeJpeg_Stacked800x600)->Unit(benchmark::kMicrosecond);

void BM_TjCompress2_Stacked800x600_Floor(benchmark::State& state) {
  const Picture p = stacked_800x600();
  tjhandle tj = tjInitCompress();
  unsigned long bytes = 0;
  for (auto _ : state) {
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, reinterpret_cast<const unsigned char*>(p.rgba.data()), static_cast<int>(p.width),
                    static_cast<int>(p.width) * 4, static_cast<int>(p.height), TJPF_RGBX, &out, &size, TJSAMP_420, 80,
                    0) != 0) {
      state.SkipWithError("encoding failed");
      break;
    }
    bytes = size;
    tjFree(out);
  }
  tjDestroy(tj);
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TjCompress2_Stacked800x600_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace
