// JPEG files whose scans could hold a worker: far more scans than an image needs are refused, and
// the interrupt is asked between scans while they are read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane/utils/image_io.h"
#include "tests/support/crafted_images.h"
#include "tests/support/temp_dir.h"

namespace corvane::img {
namespace {

namespace fs = std::filesystem;

TEST(ImageJpeg, AFileWithFarMoreScansThanAnImageNeedsIsRefused) {
  const mf::test::TempDir dir;
  const struct {
    int scans;
    bool refused;
  } cases[] = {{6, false}, {kMaxJpegScans, false}, {kMaxJpegScans + 1, true}, {5'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scans);
    const fs::path file = dir.write("scans.jpg", mf::test::many_scan_jpeg(64, 64, c.scans));
    const ImageInfo info = probe_image(file);
    try {
      const Image image = decode_image(file, &info);
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(image.height, 64);
    } catch (const ImageError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "the JPEG holds more than " + std::to_string(kMaxJpegScans) + " scans");
    }
  }
}

// The scans of a progressive file are read before its first row comes out: the interrupt is asked
// between them, and what it throws stops the read there.
TEST(ImageJpeg, TheInterruptIsAskedWhileTheScansAreRead) {
  const mf::test::TempDir dir;
  const fs::path file = dir.write("scans.jpg", mf::test::many_scan_jpeg(64, 64, 400));
  struct Stopped {};
  int asked = 0;
  const Interrupt interrupt = [&asked] {
    if (++asked == 100) throw Stopped{};
  };
  const ImageInfo info = probe_image(file);
  EXPECT_THROW(decode_image(file, &info, interrupt), Stopped);
  EXPECT_EQ(asked, 100);
  // Read again without an interrupt, the same file decodes.
  EXPECT_EQ(decode_image(file, &info).height, 64);
}

}  // namespace
}  // namespace corvane::img
