// PNG files as viewers show them: 16-bit samples without gamma information are sRGB values scaled
// to 8 bits, interlaced files of every depth decode exactly, a gAMA chunk is honoured.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvane/utils/image_io.h"
#include "tests/support/crafted_images.h"
#include "tests/support/in_child.h"
#include "tests/support/memory_peak.h"
#include "tests/support/temp_dir.h"

namespace corvane::img {
namespace {

namespace fs = std::filesystem;

// The gamma of a gAMA chunk for linear light, and the one that stands for sRGB.
constexpr png_uint_32 kLinear = 100000, kSrgbGamma = 45455;

// libpng's rounding of a 16-bit sample to 8 bits, the nearest of v * 255 / 65535.
int scaled(std::uint16_t v) {
  return (v * 255 + 32895) >> 16;
}

// Random 16-bit samples (the same ones every time), or one colour repeated when `colour` is given.
std::vector<std::uint16_t> samples_of(int width, int height, int channels,
                                      const std::vector<std::uint16_t>& colour = {}) {
  std::mt19937 random(17);
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = colour.empty() ? static_cast<std::uint16_t>(random() & 0xffff) : colour[i % channels];
  }
  return samples;
}

TEST(ImagePng, SixteenBitSamplesComeOutAsTheirValuesScaledToEightBits) {
  const mf::test::TempDir dir;
  const struct {
    const char* what;
    int width, height, channels;
    bool interlaced;
    std::vector<std::uint16_t> colour;  // empty: random samples
    png_uint_32 gamma = 0;              // of the gAMA chunk; 0: none
  } cases[] = {
      {"one colour (200, 60, 30) in RGB", 64, 48, 3, false, {200 * 257, 60 * 257, 30 * 257}},
      {"RGB", 211, 157, 3, false, {}},
      {"RGBA", 211, 157, 4, false, {}},
      {"grey", 211, 157, 1, false, {}},
      {"grey and alpha", 211, 157, 2, false, {}},
      {"interlaced RGB", 211, 157, 3, true, {}},
      {"interlaced RGBA", 211, 157, 4, true, {}},
      {"interlaced grey", 211, 157, 1, true, {}},
      {"interlaced grey and alpha", 211, 157, 2, true, {}},
      {"interlaced RGB of 1 x 1", 1, 1, 3, true, {}},
      {"interlaced grey of 3 x 2, smaller than a pass's step", 3, 2, 1, true, {}},
      {"interlaced RGB that gives sRGB's gamma", 211, 157, 3, true, {}, kSrgbGamma},
      {"interlaced RGBA that gives sRGB's gamma", 211, 157, 4, true, {}, kSrgbGamma},
      {"interlaced grey that gives sRGB's gamma", 211, 157, 1, true, {}, kSrgbGamma},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint16_t> samples = samples_of(c.width, c.height, c.channels, c.colour);
    const fs::path file = dir.write("sixteen.png", mf::test::sample_png(c.width, c.height, c.channels, 16,
                                                                        c.interlaced, samples, c.gamma));
    const ImageInfo info = probe_image(file);
    const Image image = decode_image(file, &info);
    // Grey with alpha comes out as RGBA.
    const int out_channels = c.channels == 2 ? 4 : c.channels;
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    ASSERT_EQ(image.channels, out_channels);
    int wrong = 0, first_wrong_row = -1;
    for (std::size_t p = 0; p < image.pixel_count(); ++p) {
      const std::uint16_t* in = samples.data() + p * c.channels;
      const std::uint8_t* out = image.pixels.data() + p * out_channels;
      bool same = true;
      for (int k = 0; k < out_channels; ++k) {
        const int from = c.channels == 2 ? (k < 3 ? 0 : 1) : k;
        same = same && std::abs(out[k] - scaled(in[from])) <= 1;
      }
      if (!same && wrong++ == 0) first_wrong_row = static_cast<int>(p / c.width);
    }
    EXPECT_EQ(wrong, 0) << "pixels wrong, the first in row " << first_wrong_row;
  }
}

// A gAMA chunk says how the samples were encoded: linear light comes out in sRGB (0.5 as 186), at
// either depth; without it, or with sRGB's own gamma, samples keep their values.
TEST(ImagePng, AGammaChunkIsHonouredAtEitherDepth) {
  const mf::test::TempDir dir;
  const struct {
    int bits;
    std::uint16_t value;
    png_uint_32 gamma;
    bool interlaced;
    int expected;
  } cases[] = {
      {16, 0x8000, 0, false, 128},      {16, 0x8000, kLinear, false, 186},
      {16, 0x8000, kLinear, true, 186}, {16, 0x8000, kSrgbGamma, true, 128},
      {8, 128, 0, false, 128},          {8, 128, kLinear, false, 186},
      {8, 128, kLinear, true, 186},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits of " + std::to_string(c.value) + ", gamma " +
                 std::to_string(c.gamma) + (c.interlaced ? ", interlaced" : ""));
    const fs::path file = dir.write(
        "gamma.png",
        mf::test::sample_png(19, 11, 1, c.bits, c.interlaced, samples_of(19, 11, 1, {c.value}), c.gamma));
    const Image image = decode_image(file);
    ASSERT_EQ(image.channels, 1);
    for (std::uint8_t v : image.pixels) ASSERT_NEAR(v, c.expected, 1);
  }
}

// A damaged file is refused in libpng's words; the interrupt, asked between bands of rows of every
// pass, stops the decoding.
TEST(ImagePng, ADamagedFileFailsAndTheInterruptStopsTheRows) {
  const mf::test::TempDir dir;
  std::string cut = mf::test::sample_png(211, 157, 3, 16, true, samples_of(211, 157, 3));
  cut.resize(cut.size() / 2);
  try {
    decode_image(dir.write("cut.png", cut));
    FAIL() << "decoded";
  } catch (const ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "Read Error");
  }
  struct Stopped {};
  for (bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    // 2000 rows of a single pixel: the pixel memory is zeroed in one band, the rows read in eight.
    const fs::path file =
        dir.write("tall.png", mf::test::sample_png(1, 2000, 1, 8, interlaced, samples_of(1, 2000, 1, {0})));
    int asked = 0;
    const Interrupt interrupt = [&asked] {
      if (++asked == 3) throw Stopped{};
    };
    EXPECT_THROW(decode_image(file, nullptr, interrupt), Stopped);
    EXPECT_EQ(asked, 3);
  }
}

// Text chunks are passed over unread: hundreds of zTXt or iTXt chunks before the pixel data, each
// inflating to a megabyte, are read within a few megabytes and charged as the small picture they
// stand in; a few short text chunks of each kind leave the picture as it was.
TEST(ImagePng, TextChunksAreNeverInflatedOrKept) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const mf::test::TempDir dir;
  const struct {
    const char* what;
    mf::test::PngText kind;
    int count;
    std::size_t text_bytes;
  } cases[] = {
      {"300 zTXt chunks of 1 MB each", mf::test::PngText::zTXt, 300, 1'000'000},
      {"300 iTXt chunks of 1 MB each", mf::test::PngText::iTXt, 300, 1'000'000},
      {"3 short tEXt chunks", mf::test::PngText::tEXt, 3, 100},
      {"3 short zTXt chunks", mf::test::PngText::zTXt, 3, 100},
      {"3 short iTXt chunks", mf::test::PngText::iTXt, 3, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = mf::test::text_chunk_png(16, 16, c.kind, c.count, c.text_bytes);
    ASSERT_FALSE(bytes.empty());
    const fs::path file = dir.write("text.png", bytes);
    const auto read = [&file] {
      const ImageInfo info = probe_image(file);
      return std::make_pair(info, decode_image(file, &info));
    };
    const auto [info, image] = read();
    EXPECT_LT(working_bytes(info), 64 * kMiB) << working_bytes(info) / kMiB << " MiB";
    ASSERT_EQ(image.channels, 1);
    EXPECT_EQ(image.pixels, std::vector<std::uint8_t>(16 * 16, 128));
    MF_EXPECT_IN_CHILD({
      const std::uint64_t growth = mf::test::peak_growth(read);
      EXPECT_LT(growth, 16 * kMiB) << growth / kMiB << " MiB";
    });
  }
}

}  // namespace
}  // namespace corvane::img
