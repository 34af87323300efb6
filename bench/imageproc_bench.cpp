// Image preparation: a camera-sized JPEG scaled to the auto long edge, an image passed through
// from its header alone, and the worst case of the shrink loop, a noisy transparent PNG far
// over its byte budget.
#include <benchmark/benchmark.h>

#include <random>

#include "internal/imageproc/codec.hpp"
#include "internal/imageproc/prepare.hpp"

namespace quarn::imageproc {
namespace {

// Both sides must be at least 2, because the ramps divide by width - 1 and height - 1. At width
// 4000, x = 0 gives 0 and x = 3999 gives 255. The XOR adds fine detail, so the picture is not just
// a smooth ramp.
Image Gradient(int width, int height) {
  Image image = Image::Filled(width, height, 0, 0, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* px = image.At(x, y);
      px[0] = uint8_t(x * 255 / (width - 1));
      px[1] = uint8_t(y * 255 / (height - 1));
      px[2] = uint8_t((x ^ y) & 0xFF);
    }
  }
  return image;
}

Image Noise(int width, int height) {
  Image image = Image::Filled(width, height, 0, 0, 0);
  // The fixed seed gives the same pixels on each run, which keeps timings comparable.
  std::mt19937 rng(1);
  for (auto& byte : image.Pixels) byte = uint8_t(rng());
  return image;
}

void BM_PrepareCameraJPEG(benchmark::State& state) {
  const std::string jpeg = *EncodeJPEG(Gradient(4000, 3000), 90);
  for (auto _ : state) {
    auto prepared = PrepareBytes(jpeg, {.Mode = "auto"});
    // The long edge goes from 4000 to 1568, a factor of 0.392, which would bring the height from
    // 3000 to 1176. Only the width is checked.
    if (!prepared || prepared->Width != 1568) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(prepared);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(jpeg.size()));
}
BENCHMARK(BM_PrepareCameraJPEG)->Unit(benchmark::kMillisecond);

void BM_PreparePassThrough(benchmark::State& state) {
  // The long edge of 1200 is already below the 1568 that "auto" gave above, so no resize is
  // expected.
  const std::string png = *EncodePNG(Gradient(1200, 800));
  for (auto _ : state) {
    auto prepared = PrepareBytes(png, {.Mode = "auto"});
    if (!prepared || prepared->Resized) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_PreparePassThrough)->Unit(benchmark::kMicrosecond);

void BM_PrepareTransparentNoiseUnderBudget(benchmark::State& state) {
  // Random bytes hardly compress. Even at one byte per pixel, 1024 * 1024 pixels would be four
  // times the budget of 262144 bytes, so the image has to shrink.
  const std::string png = *EncodePNG(Noise(1024, 1024));
  for (auto _ : state) {
    auto prepared = PrepareBytes(png, {.Mode = "fast", .MaxOutputBytes = 256 * 1024});
    // The result must still be a PNG, since JPEG has no alpha channel to keep the transparency.
    if (!prepared || prepared->MediaType != "image/png") state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_PrepareTransparentNoiseUnderBudget)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn::imageproc
