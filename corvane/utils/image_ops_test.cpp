// The image operations on small hand-made images.

#include "corvane/utils/image_ops.h"

#include <gtest/gtest.h>

#include <algorithm>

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
