// JPEG files whose scans could hold a worker: scans that go over the picture far more often than
// any encoder's script, or far more scans than an image needs, are refused, and the interrupt is
// asked between scans while they are read.

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "corvane/utils/image_io.h"
#include "tests/support/crafted_images.h"
#include "tests/support/temp_dir.h"

namespace corvane::img {
namespace {

namespace fs = std::filesystem;
using mf::test::JpegScan;
using mf::test::progressive_jpeg;
using mf::test::with_last_scan_repeated;

// The DC coefficients of all `components` at once, then each component's AC coefficients in two
// bands, every bit of every coefficient sent in a scan of its own: eleven scans a band.
std::vector<JpegScan> every_bit_script(int components) {
  std::vector<int> all(static_cast<std::size_t>(components));
  std::iota(all.begin(), all.end(), 0);
  std::vector<JpegScan> script;
  const auto bits = [&script](const std::vector<int>& which, int ss, int se) {
    script.push_back({which, ss, se, 0, 10});
    for (int bit = 10; bit > 0; --bit) script.push_back({which, ss, se, bit, bit - 1});
  };
  bits(all, 0, 0);
  for (int c = 0; c < components; ++c) {
    bits({c}, 1, 5);
    bits({c}, 6, 63);
  }
  return script;
}

// Spectral bands as encoders tuned for size send them: the low coefficients first, the luminance's
// in two bits.
const std::vector<JpegScan> kBandsScript = {
    {{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 8, 0, 2},  {{1}, 1, 8, 0, 0},  {{2}, 1, 8, 0, 0},  {{0}, 9, 63, 0, 2},
    {{0}, 1, 63, 2, 1},      {{0}, 1, 63, 1, 0}, {{1}, 9, 63, 0, 0}, {{2}, 9, 63, 0, 0},
};

// Reads `file` as the service does: "" when it decodes to its header's size, else the error's text.
std::string read_error(const fs::path& file) {
  try {
    const ImageInfo info = probe_image(file);
    const Image image = decode_image(file, &info);
    EXPECT_EQ(image.width, info.width);
    EXPECT_EQ(image.height, info.height);
    return "";
  } catch (const ImageError& e) {
    return e.what();
  }
}

TEST(ImageJpeg, ScansThatGoOverThePictureFarMoreOftenThanAnEncodersScriptAreRefused) {
  const mf::test::TempDir dir;
  const std::string too_much =
      "the JPEG's scans go over its picture more than " + std::to_string(kMaxJpegPasses) + " times";
  const struct {
    const char* what;
    std::string jpeg;
    std::string error;
  } cases[] = {
      {"grey, the library's own script (6 scans)", progressive_jpeg(100, 75, 1), ""},
      {"colour 4:2:0, the library's own script (10 scans)", progressive_jpeg(100, 75, 3), ""},
      {"colour 4:4:4, the library's own script", progressive_jpeg(100, 75, 3, {}, 1, 1), ""},
      {"CMYK, the library's own script", progressive_jpeg(100, 75, 4), ""},
      {"colour, spectral bands", progressive_jpeg(100, 75, 3, kBandsScript), ""},
      {"colour, every bit in a scan of its own (77 scans)", progressive_jpeg(100, 75, 3, every_bit_script(3)),
       ""},
      {"CMYK, every bit in a scan of its own (99 scans)", progressive_jpeg(100, 75, 4, every_bit_script(4)),
       ""},
      {"1 x 1 colour, every bit in a scan of its own", progressive_jpeg(1, 1, 3, every_bit_script(3)), ""},
      {"grey, its last scan repeated to 64 scans", mf::test::many_scan_jpeg(100, 75, 64), ""},
      {"grey, its last scan repeated to 65 scans", mf::test::many_scan_jpeg(100, 75, 65), too_much},
      {"grey, its last scan repeated to 500 scans", mf::test::many_scan_jpeg(100, 75, 500), too_much},
      {"colour, its last scan (of one colour component) repeated to 500 scans",
       with_last_scan_repeated(progressive_jpeg(100, 75, 3, kBandsScript), 500), too_much},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.jpeg.empty());
    EXPECT_EQ(read_error(dir.write("scans.jpg", c.jpeg)), c.error);
  }
}

// A colour JPEG whose luminance is sampled 4 x 2 times its colour, its last scan (of one colour
// component, a tenth of the picture's blocks) repeated until it holds `scans` scans: 500 of them
// stay within the work scans may take.
std::string chroma_scan_jpeg(int scans) {
  const std::vector<JpegScan> script = {
      {{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}, {{2}, 1, 63, 0, 0}, {{1}, 1, 63, 0, 0}};
  return with_last_scan_repeated(progressive_jpeg(64, 32, 3, script, 4, 2), scans);
}

TEST(ImageJpeg, AFileWithFarMoreScansThanAnImageNeedsIsRefused) {
  const mf::test::TempDir dir;
  const std::string too_many = "the JPEG holds more than " + std::to_string(kMaxJpegScans) + " scans";
  const struct {
    int scans;
    std::string error;
  } cases[] = {{4, ""}, {kMaxJpegScans, ""}, {kMaxJpegScans + 1, too_many}, {5'000, too_many}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scans);
    EXPECT_EQ(read_error(dir.write("scans.jpg", chroma_scan_jpeg(c.scans))), c.error);
  }
}

// The scans of a progressive file are read before its first row comes out: the interrupt is asked
// between them, and what it throws stops the read there.
TEST(ImageJpeg, TheInterruptIsAskedWhileTheScansAreRead) {
  const mf::test::TempDir dir;
  const fs::path file = dir.write("scans.jpg", chroma_scan_jpeg(400));
  struct Stopped {};
  int asked = 0;
  const Interrupt interrupt = [&asked] {
    if (++asked == 100) throw Stopped{};
  };
  const ImageInfo info = probe_image(file);
  EXPECT_THROW(decode_image(file, &info, interrupt), Stopped);
  EXPECT_EQ(asked, 100);
  // Read again without an interrupt, the same file decodes.
  EXPECT_EQ(decode_image(file, &info).height, 32);
}

}  // namespace
}  // namespace corvane::img
