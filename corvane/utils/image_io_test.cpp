// Image files of every format the service reads, and the ones it must refuse.

#include "corvane/utils/image_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/crafted_images.h"
#include "tests/support/in_child.h"
#include "tests/support/memory_peak.h"
#include "tests/support/temp_dir.h"

namespace corvane::img {
namespace {

namespace fs = std::filesystem;
const fs::path kImages = fs::path(MF_FIXTURE_DIR) / "images";

struct Sample {
  const char* file;
  const char* format;
  int width, height;
  int dominant;  // channel with the largest value: 0 red, 1 green, 2 blue
};

TEST(ImageIo, EveryFormatDecodesToItsSizeAndColour) {
  const Sample samples[] = {
      {"red.jpg", "JPEG", 1920, 1080, 0}, {"green.png", "PNG", 512, 512, 1}, {"blue.gif", "GIF", 64, 64, 2},
      {"blue.webp", "WEBP", 64, 64, 2},   {"green.tif", "TIFF", 64, 48, 1},  {"red.bmp", "BMP", 30, 20, 0},
      {"red8.bmp", "BMP", 30, 20, 0},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.file);
    const ImageInfo info = probe_image(kImages / s.file);
    EXPECT_EQ(info.format, s.format);
    EXPECT_EQ(info.width, s.width);
    EXPECT_EQ(info.height, s.height);
    const Image image = decode_image(kImages / s.file);
    ASSERT_EQ(image.width, s.width);
    ASSERT_EQ(image.height, s.height);
    const Image rgb = to_rgb(image);
    const std::uint8_t* centre = rgb.at(s.width / 2, s.height / 2);
    const int dominant = static_cast<int>(std::max_element(centre, centre + 3) - centre);
    EXPECT_EQ(dominant, s.dominant);
    EXPECT_GT(centre[s.dominant], 150);
  }
}

TEST(ImageIo, BrokenAndHostileFilesAreRefused) {
  // The header of a cut-off JPEG reads; its data does not.
  EXPECT_NO_THROW(probe_image(kImages / "truncated.jpg"));
  EXPECT_THROW(decode_image(kImages / "truncated.jpg"), ImageError);
  // A header announcing more pixels than the cap is refused before any pixel memory is taken.
  try {
    probe_image(kImages / "huge.png");
    FAIL() << "a 400-megapixel header was accepted";
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds limit"), std::string::npos) << e.what();
  }
  EXPECT_THROW(decode_image(kImages / "huge.png"), ImageError);
  EXPECT_THROW(probe_image(kImages / "not_an_image.png"), ImageError);
  EXPECT_THROW(probe_image(kImages / "no-such-file.png"), ImageError);
}

// Reading an image takes its decoded pixels and the decoder's own buffers: a header whose strips
// would take more than the whole decode budget beside its pixels is refused from the header alone.
// (The strips are declared compressed: libtiff reads a single uncompressed strip in pieces.)
TEST(ImageIo, AHeaderThatWouldNeedMoreThanTheWholeBudgetIsRefused) {
  constexpr std::uint32_t kPackBits = 32773;
  const mf::test::TempDir dir;
  const struct {
    std::uint32_t rows_per_strip;
    bool refused;
  } cases[] = {{10'000, true}, {16, false}};
  for (const auto& c : cases) {
    const std::filesystem::path file =
        dir.write("strips.tif", mf::test::grey_tiff(10'000, 10'000, 32, c.rows_per_strip, false, kPackBits));
    SCOPED_TRACE(c.rows_per_strip);
    try {
      const ImageInfo info = probe_image(file);
      EXPECT_FALSE(c.refused) << "accepted, needing " << working_bytes(info) << " bytes";
      EXPECT_LE(working_bytes(info), kDecodeBudgetBytes);
    } catch (const ImageError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()), "The image is too large to read: 10000 \u00d7 10000");
    }
  }
}

// A request is charged for the header it probed: a file that changed before its pixels are decoded
// is refused before they take memory, whatever it now holds.
TEST(ImageIo, AFileThatChangedSinceItWasProbedIsRefused) {
  const mf::test::TempDir dir;
  const struct {
    const char* replacement;  // empty: the file stays as it was probed
    bool refused;
  } cases[] = {{"", false}, {"red.jpg", true}, {"blue.gif", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replacement);
    const fs::path file = dir.path() / "picture";
    fs::copy_file(kImages / "green.png", file, fs::copy_options::overwrite_existing);
    const ImageInfo probed = probe_image(file);
    if (*c.replacement != '\0')
      fs::copy_file(kImages / c.replacement, file, fs::copy_options::overwrite_existing);
    try {
      const Image image = decode_image(file, &probed);
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(image.width, probed.width);
    } catch (const ImageError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()), "the file changed while it was read");
    }
  }
}

// A strip claims how many bytes libtiff reads for it: one that claims more than its decoded size can
// need under its compression is refused from the header, before any buffer is sized from it; one
// within reason is charged for what it claims.
TEST(ImageIo, ATiffStripClaimingMoreThanItsPixelsCanNeedIsRefused) {
  constexpr std::uint32_t kNone = 1;
  constexpr std::uint32_t kDeflate = 8;
  const mf::test::TempDir dir;
  // 1000 x 1000 grey in two strips of 500,000 bytes of pixels.
  const struct {
    std::uint32_t compression;
    std::uint32_t claimed;
    bool refused;
  } cases[] = {
      {kDeflate, 750'000, false}, {kDeflate, 5'000'000, true}, {kDeflate, 400'000'000, true},
      {kNone, 500'000, false},    {kNone, 2'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.compression) + " claiming " + std::to_string(c.claimed));
    const fs::path file =
        dir.write("claims.tif", mf::test::grey_tiff(1000, 1000, 8, 500, false, c.compression, c.claimed));
    try {
      const ImageInfo info = probe_image(file);
      EXPECT_FALSE(c.refused) << "accepted, charged " << working_bytes(info) << " bytes";
      EXPECT_GE(info.decoder_bytes, std::uint64_t{500'000} + c.claimed);
    } catch (const ImageError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_EQ(std::string(e.what()), "the TIFF's strip 0 claims " + std::to_string(c.claimed) +
                                           " stored bytes, more than its 500000 bytes of pixels can need");
    }
  }
}

// Data that ends before the image its header declares is an error, never an image whose rest is
// left grey or black.
TEST(ImageIo, DataThatEndsEarlyFails) {
  const mf::test::TempDir dir;
  const std::string jpeg = mf::test::black_jpeg(640, 480);
  std::string tiff = mf::test::grey_tiff(64, 64, 8, 8, true);
  tiff.resize(tiff.size() - 64 * 20);  // the last strips cut off
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a JPEG whose header declares twice its rows", mf::test::jpeg_declaring(jpeg, 640, 960)},
      {"a JPEG whose header declares 65500 x 2732", mf::test::jpeg_declaring(jpeg, 65'500, 2'732)},
      {"a TIFF whose last strips are cut off", tiff},
      {"an arithmetic-coded JPEG whose header declares twice its rows",
       mf::test::jpeg_declaring(mf::test::noise_jpeg(640, 480, true), 640, 960)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.write("early", c.bytes);
    const ImageInfo info = probe_image(file);
    EXPECT_THROW(decode_image(file, &info), ImageError);
  }
  // The same files as they were written decode whole; so do arithmetic-coded ones whose data ends
  // early because what it leaves out is black to the end (the codes of all zero bytes).
  EXPECT_EQ(decode_image(dir.write("whole.jpg", jpeg)).height, 480);
  for (int noisy_rows : {480, 200, 0}) {
    SCOPED_TRACE(noisy_rows);
    const fs::path file = dir.write("arithmetic.jpg", mf::test::noise_jpeg(640, 480, true, noisy_rows));
    const Image image = decode_image(file);
    ASSERT_EQ(image.height, 480);
    if (noisy_rows < 472) {
      EXPECT_EQ(image.pixels.back(), 0);
    }
  }
}

// The probe refuses every shape that the resample to the size a request asks for would refuse:
// resample work does not grow with the target size, so each size is checked for itself. A shape
// that resamples at one size and not at another is refused only at that other. (TIFFs decode to
// four channels; their headers alone are probed.)
TEST(ImageIo, TheProbeRefusesTheShapesTheResampleAtTheAskedSizeRefuses) {
  const mf::test::TempDir dir;
  const struct {
    std::uint32_t width, height;
  } shapes[] = {{168, 1'065'220}, {1, 178'956'970}, {13'000, 13'000}, {89'000, 2'000}, {2'000, 89'000}};
  int refused = 0;
  for (const auto& shape : shapes) {
    const std::uint32_t rows_per_strip = std::max<std::uint32_t>(64, 65'536 / shape.width);
    const fs::path file =
        dir.write("shape.tif", mf::test::grey_tiff(shape.width, shape.height, 8, rows_per_strip, false));
    for (int size : {224, 448, 768}) {
      SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height) + " at " +
                   std::to_string(size));
      const bool too_much = resize_work(static_cast<int>(shape.width), static_cast<int>(shape.height), size,
                                        size, 4, Filter::Lanczos) > kMaxResizeWork;
      try {
        probe_image(file, size, size);
        EXPECT_FALSE(too_much);
      } catch (const ImageError& e) {
        ++refused;
        EXPECT_TRUE(too_much) << e.what();
        EXPECT_EQ(std::string(e.what()),
                  "The image's shape is too extreme to resample: " + std::to_string(shape.width) +
                      " \u00d7 " + std::to_string(shape.height));
      }
    }
  }
  // 168 x 1,065,220 in four channels resamples at 768 but not at the 448 of the default quality.
  EXPECT_EQ(refused, 1);
  const fs::path column = dir.write("column.tif", mf::test::grey_tiff(168, 1'065'220, 8, 390, false));
  EXPECT_NO_THROW(probe_image(column, 768, 768));
  EXPECT_THROW(probe_image(column, 448, 448), ImageError);
}

// The pixel memory of an image is taken a band at a time with the interrupt asked between bands: a
// request cancelled before its first row is read has not filled the pixels of a whole large image
// (537 MB for this column of the pixel cap's height).
TEST(ImageIo, ThePixelMemoryIsFilledABandAtATimeAskingTheInterrupt) {
  const mf::test::TempDir dir;
  constexpr std::uint32_t kColumn = 178'956'970;
  const std::string bmp = mf::test::bmp_header(1, kColumn);
  const fs::path file = dir.write("column.bmp", bmp);
  fs::resize_file(file, bmp.size() + std::uint64_t{4} * kColumn);
  const ImageInfo info = probe_image(file);
  struct Stopped {};
  MF_EXPECT_IN_CHILD({
    const std::uint64_t growth =
        mf::test::peak_growth([&] { decode_image(file, &info, [] { throw Stopped{}; }); });
    EXPECT_LT(growth, std::uint64_t{64} << 20) << (growth >> 20) << " MiB";
  });
}

// Decoding asks its interrupt between bands of rows; what the interrupt throws stops it.
TEST(ImageIo, DecodingStopsWhenItsInterruptThrows) {
  const mf::test::TempDir dir;
  std::string bmp = mf::test::bmp_header(4, 4'000'000);
  const fs::path file = dir.write("tall.bmp", bmp);
  fs::resize_file(file, bmp.size() + std::uint64_t{16} * 4'000'000);
  struct Stopped {};
  int asked = 0;
  const Interrupt interrupt = [&asked] {
    if (++asked == 3) throw Stopped{};
  };
  const ImageInfo info = probe_image(file);
  EXPECT_THROW(decode_image(file, &info, interrupt), Stopped);
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace corvane::img
