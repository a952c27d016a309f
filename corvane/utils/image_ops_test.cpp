// The image operations on small hand-made images.

#include "corvane/utils/image_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane::img {
namespace {

Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image{w, h, 3, {}};
  for (int i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

TEST(ImageOps, ConversionsFollowTheLumaTransform) {
  const Image rgb{2, 1, 3, {255, 0, 0, 10, 200, 30}};
  const Image grey = to_grey(rgb);
  ASSERT_EQ(grey.channels, 1);
  EXPECT_EQ(grey.pixels[0], 76);   // 0.299 * 255
  EXPECT_EQ(grey.pixels[1], 124);  // 0.299 * 10 + 0.587 * 200 + 0.114 * 30
  const Image back = to_rgb(grey);
  EXPECT_EQ(back.pixels, (std::vector<std::uint8_t>{76, 76, 76, 124, 124, 124}));
  const Image rgba{1, 1, 4, {1, 2, 3, 0}};
  EXPECT_EQ(to_rgb(rgba).pixels, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(ImageOps, ResizeKeepsAUniformColourAndReachesTheSize) {
  for (Filter filter : {Filter::Bicubic, Filter::Lanczos}) {
    for (auto [w, h] : {std::pair{7, 5}, std::pair{64, 48}, std::pair{1, 1}}) {
      const Image out = resize(solid(33, 21, 200, 100, 50), w, h, filter);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      EXPECT_TRUE(std::all_of(out.pixels.begin(), out.pixels.end(), [&, i = 0](std::uint8_t v) mutable {
        const std::uint8_t want = (i++ % 3 == 0) ? 200 : (i % 3 == 2) ? 100 : 50;
        return v == want;
      }));
    }
  }
  // A hard edge stays an edge (the two halves keep their colours away from it).
  Image halves = solid(20, 2, 0, 0, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 10; x < 20; ++x) std::fill_n(halves.pixels.begin() + (y * 20 + x) * 3, 3, 255);
  const Image small = resize(halves, 10, 1, Filter::Lanczos);
  EXPECT_EQ(small.at(0, 0)[0], 0);
  EXPECT_EQ(small.at(9, 0)[0], 255);
}

// Shapes far from the result's: a column or a row of millions of pixels. Each keeps its colours
// and its halves, and its work stays some tens of multiply-adds a source pixel whatever its length,
// where
// resampling every source row across first made it grow with rows x output width.
TEST(ImageOps, ExtremeShapesResampleInWorkThatFollowsTheirPixels) {
  const struct {
    int width, height, out_width, out_height;
  } cases[] = {
      {1, 2'000'000, 448, 448},
      {2'000'000, 1, 448, 448},
      {3, 300'000, 8, 8},
      {1, 178'956'970, 768, 768},  // the pixel cap in one column: work only, not run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::uint64_t pixels = std::uint64_t(c.width) * c.height;
    const std::uint64_t work = resize_work(c.width, c.height, c.out_width, c.out_height, 3, Filter::Lanczos);
    EXPECT_LE(work, 3 * (40 * pixels + std::uint64_t(c.out_width) * c.out_height * 400));
    EXPECT_LE(work, kMaxResizeWork);
    EXPECT_LE(resize_bytes(c.width, c.height, c.out_width, c.out_height, 3, Filter::Lanczos),
              std::uint64_t{64} << 20);
    if (pixels > 10'000'000) continue;
    // The first half black, the second white, along the long axis.
    Image halves = solid(c.width, c.height, 0, 0, 0);
    const bool tall = c.height > c.width;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if ((tall ? y * 2 >= c.height : x * 2 >= c.width))
          std::fill_n(halves.pixels.begin() + (std::size_t(y) * c.width + x) * 3, 3, 255);
    for (Filter filter : {Filter::Bicubic, Filter::Lanczos}) {
      const Image out = resize(halves, c.out_width, c.out_height, filter);
      ASSERT_EQ(out.width, c.out_width);
      ASSERT_EQ(out.height, c.out_height);
      const int last_x = c.out_width - 1, last_y = c.out_height - 1;
      EXPECT_EQ(out.at(0, 0)[0], 0);
      EXPECT_EQ(out.at(last_x, last_y)[0], 255);
      EXPECT_EQ(out.at(tall ? last_x : 0, tall ? 0 : last_y)[1], 0);
      EXPECT_EQ(out.at(tall ? 0 : last_x, tall ? last_y : 0)[2], 255);
      const Image uniform = resize(solid(c.width, c.height, 200, 100, 50), c.out_width, c.out_height, filter);
      EXPECT_TRUE(std::all_of(uniform.pixels.begin(), uniform.pixels.end(), [i = 0](std::uint8_t v) mutable {
        const int channel = i++ % 3;
        return v == (channel == 0 ? 200 : channel == 1 ? 100 : 50);
      }));
    }
  }
}

// A resample asks its interrupt between bands of rows and stops at what it throws; one whose work
// would pass the bound is refused before it starts.
TEST(ImageOps, ResizeStopsWhenItsInterruptThrowsAndRefusesWorkPastTheBound) {
  struct Stopped {};
  for (const auto& [width, height] : {std::pair{1, 3'000'000}, std::pair{300, 3000}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    int asked = 0;
    const Interrupt interrupt = [&asked] {
      if (++asked == 3) throw Stopped{};
    };
    EXPECT_THROW(resize(solid(width, height, 1, 2, 3), 448, 448, Filter::Lanczos, interrupt), Stopped);
    EXPECT_EQ(asked, 3);
  }
  try {
    resize(solid(1, 1, 1, 2, 3), 200'000, 200'000, Filter::Lanczos);
    FAIL() << "a resample past the bound was started";
  } catch (const std::length_error& e) {
    EXPECT_EQ(std::string(e.what()), "The image's shape is too extreme to resample: 1 \u00d7 1");
  }
}

TEST(ImageOps, ThumbnailKeepsTheAspectAndNeverEnlarges) {
  EXPECT_EQ(thumbnail(solid(1920, 1080, 1, 2, 3), 256, 256).width, 256);
  EXPECT_EQ(thumbnail(solid(1920, 1080, 1, 2, 3), 256, 256).height, 144);
  EXPECT_EQ(thumbnail(solid(100, 40, 1, 2, 3), 256, 256).width, 100);
}

TEST(ImageOps, MedianCutFindsTheColoursAndCountsThem) {
  Image image = solid(10, 10, 255, 0, 0);
  for (int i = 0; i < 30; ++i)
    std::copy_n(std::vector<std::uint8_t>{0, 0, 255}.begin(), 3, image.pixels.begin() + i * 3);
  const Palette palette = quantize(image, 6);
  ASSERT_EQ(palette.colours.size(), 2u);  // no more boxes than colours
  const auto counts = colour_counts(palette);
  std::vector<std::pair<std::size_t, std::array<std::uint8_t, 3>>> seen;
  for (std::size_t i = 0; i < counts.size(); ++i) seen.emplace_back(counts[i], palette.colours[i]);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0].first, 30u);
  EXPECT_EQ(seen[0].second, (std::array<std::uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(seen[1].first, 70u);
  EXPECT_EQ(seen[1].second, (std::array<std::uint8_t, 3>{255, 0, 0}));

  // A gradient asks for every box: as many colours as requested.
  Image ramp{256, 1, 3, {}};
  for (int x = 0; x < 256; ++x) ramp.pixels.insert(ramp.pixels.end(), {static_cast<std::uint8_t>(x), 0, 0});
  EXPECT_EQ(quantize(ramp, 8).colours.size(), 8u);
  EXPECT_EQ(quantize(solid(3, 3, 9, 9, 9), 8).colours.size(), 1u);
}

TEST(ImageOps, EdgeFilterAndAutoContrast) {
  const std::array<int, 9> edge{-1, -1, -1, -1, 8, -1, -1, -1, -1};
  Image grey{5, 5, 1, std::vector<std::uint8_t>(25, 100)};
  EXPECT_EQ(convolve3x3(grey, edge).pixels[12], 0);  // flat: no edge
  grey.pixels[12] = 110;
  const Image edges = convolve3x3(grey, edge);
  EXPECT_EQ(edges.pixels[12], 80);  // 8 * 110 - 8 * 100
  EXPECT_EQ(edges.pixels[0], 100);  // the border keeps its value
  EXPECT_EQ(edges.pixels[6], 0);    // 800 - 700 - 110 clipped at 0

  const Image stretched = autocontrast(Image{3, 1, 1, {50, 100, 150}});
  EXPECT_EQ(stretched.pixels, (std::vector<std::uint8_t>{0, 128, 255}));
  EXPECT_EQ(autocontrast(Image{2, 1, 1, {7, 7}}).pixels, (std::vector<std::uint8_t>{7, 7}));
}

}  // namespace
}  // namespace corvane::img
