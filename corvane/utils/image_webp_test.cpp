// Animated WebP files: their first frame, as an animated GIF gives its first, charged for the
// canvases the animation decoder holds; a damaged one fails.

#include <gtest/gtest.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvane/utils/image_io.h"
#include "tests/support/in_child.h"
#include "tests/support/memory_peak.h"
#include "tests/support/temp_dir.h"

namespace corvane::img {
namespace {

namespace fs = std::filesystem;

using Rgba = std::vector<std::uint8_t>;

// A `width` x `height` RGBA frame: a gradient with noise, every colour turned over when `second`,
// its alpha from 1 to 255 when `translucent`, else opaque.
Rgba frame(int width, int height, bool second, bool translucent) {
  std::mt19937 random(second ? 2 : 1);
  Rgba pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>(random() & 0x3f);
      if (second) {
        for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(255 - p[k]);
      }
      p[3] = translucent ? static_cast<std::uint8_t>(1 + (x + y) % 255) : 255;
    }
  }
  return pixels;
}

// An animation of `frames` of `width` x `height`, written by libwebp's animation encoder, lossless
// (every pixel kept as it is, under any alpha) unless `lossy`. Empty when libwebp cannot write it.
std::string animated_webp(int width, int height, const std::vector<Rgba>& frames, bool lossy) {
  WebPAnimEncoderOptions options;
  WebPConfig config;
  if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&config)) return {};
  config.lossless = lossy ? 0 : 1;
  config.exact = 1;
  config.quality = 90;
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(width, height, &options);
  if (encoder == nullptr) return {};
  bool added = true;
  int timestamp = 0;
  for (const Rgba& pixels : frames) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    added = added && WebPPictureImportRGBA(&picture, pixels.data(), width * 4) &&
            WebPAnimEncoderAdd(encoder, &picture, timestamp, &config);
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  WebPData data;
  WebPDataInit(&data);
  std::string bytes;
  if (added && WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr) &&
      WebPAnimEncoderAssemble(encoder, &data)) {
    bytes.assign(reinterpret_cast<const char*>(data.bytes), data.size);
  }
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return bytes;
}

// `pixels` (RGBA) in `channels` channels.
Rgba in_channels(const Rgba& pixels, int channels) {
  if (channels == 4) return pixels;
  Rgba out;
  for (std::size_t i = 0; i < pixels.size(); i += 4) out.insert(out.end(), &pixels[i], &pixels[i] + 3);
  return out;
}

double mean_difference(const Rgba& a, const Rgba& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(a[i] - b[i]);
  return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

TEST(ImageWebp, AnAnimationGivesItsFirstFrame) {
  const mf::test::TempDir dir;
  constexpr int kWidth = 97, kHeight = 61;
  const struct {
    const char* what;
    bool lossy, translucent;
    int channels;
    double within;  // the most mean difference from the first frame
  } cases[] = {
      {"lossless, opaque", false, false, 3, 0},
      {"lossless, translucent", false, true, 4, 0},
      {"lossy, opaque", true, false, 3, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rgba first = frame(kWidth, kHeight, false, c.translucent);
    const Rgba second = frame(kWidth, kHeight, true, c.translucent);
    const std::string webp = animated_webp(kWidth, kHeight, {first, second}, c.lossy);
    ASSERT_FALSE(webp.empty());
    const fs::path file = dir.write("animated.webp", webp);
    const ImageInfo info = probe_image(file);
    EXPECT_EQ(info.format, "WEBP");
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    const Image image = decode_image(file, &info);
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    ASSERT_EQ(image.channels, c.channels);
    EXPECT_LE(mean_difference(image.pixels, in_channels(first, c.channels)), c.within);
    EXPECT_GT(mean_difference(image.pixels, in_channels(second, c.channels)), 50);
  }
}

// The decoder holds the canvas and the one the next frame would start from, beside the decoded
// pixels: what a request is charged for covers them, for a canvas far larger than its frames.
TEST(ImageWebp, AnAnimationIsChargedForItsCanvases) {
  const mf::test::TempDir dir;
  constexpr int kCanvas = 4000;
  const Rgba small = frame(16, 16, false, false);
  // Two frames of 16 x 16, the first in the corner, the second at (64, 64).
  const std::string webp = [&small] {
    WebPMux* mux = WebPMuxNew();
    std::string bytes;
    for (int i = 0; i < 2; ++i) {
      std::uint8_t* encoded = nullptr;
      const std::size_t size = WebPEncodeLosslessRGBA(small.data(), 16, 16, 16 * 4, &encoded);
      WebPMuxFrameInfo info{};
      info.bitstream = {encoded, size};
      info.x_offset = 64 * i;
      info.y_offset = 64 * i;
      info.duration = 100;
      info.id = WEBP_CHUNK_ANMF;
      info.dispose_method = WEBP_MUX_DISPOSE_NONE;
      info.blend_method = WEBP_MUX_NO_BLEND;
      WebPMuxPushFrame(mux, &info, 1);
      WebPFree(encoded);
    }
    WebPMuxAnimParams params{0, 0};
    WebPData data;
    WebPDataInit(&data);
    if (WebPMuxSetAnimationParams(mux, &params) == WEBP_MUX_OK &&
        WebPMuxSetCanvasSize(mux, kCanvas, kCanvas) == WEBP_MUX_OK &&
        WebPMuxAssemble(mux, &data) == WEBP_MUX_OK) {
      bytes.assign(reinterpret_cast<const char*>(data.bytes), data.size);
    }
    WebPDataClear(&data);
    WebPMuxDelete(mux);
    return bytes;
  }();
  ASSERT_FALSE(webp.empty());
  const fs::path file = dir.write("canvas.webp", webp);
  const ImageInfo info = probe_image(file);
  ASSERT_EQ(info.width, kCanvas);
  const Image image = decode_image(file, &info);
  // The first frame in the corner, the rest of the canvas transparent black.
  ASSERT_EQ(image.channels, 3);
  EXPECT_EQ(Rgba(image.at(15, 15), image.at(15, 15) + 3),
            Rgba(&small[4 * (15 * 16 + 15)], &small[4 * (15 * 16 + 15)] + 3));
  EXPECT_EQ(Rgba(image.at(70, 70), image.at(70, 70) + 3), Rgba(3, 0));
  MF_EXPECT_IN_CHILD({
    const std::uint64_t growth = mf::test::peak_growth([&] { decode_image(file, &info); });
    EXPECT_LE(growth, working_bytes(info)) << (growth >> 20) << " MiB";
  });
}

TEST(ImageWebp, ADamagedAnimationFails) {
  const mf::test::TempDir dir;
  const std::string webp =
      animated_webp(64, 48, {frame(64, 48, false, false), frame(64, 48, true, false)}, false);
  ASSERT_FALSE(webp.empty());
  std::string cut = webp.substr(0, webp.size() / 2);
  std::string garbled = webp;
  // The first frame's data follows its frame header and its VP8L chunk header.
  const std::size_t first = webp.find("ANMF") + 8 + 16 + 8 + 5;
  for (std::size_t i = first; i < first + 40; ++i) garbled[i] = static_cast<char>(garbled[i] ^ 0x5a);
  for (const auto& [what, bytes] :
       {std::pair{"cut in half", cut}, std::pair{"its first frame garbled", garbled}}) {
    SCOPED_TRACE(what);
    const fs::path file = dir.write("damaged.webp", bytes);
    try {
      decode_image(file);
      FAIL() << "decoded";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot decode the WebP data");
    }
  }
}

}  // namespace
}  // namespace corvane::img
