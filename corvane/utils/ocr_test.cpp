/*
 * Tests the engine lookup on PATH, the PPM encoding and the engine runs, using shell scripts
 * installed as a fake tesseract. The runs check the arguments and input the engine gets, how its
 * output is cleaned, and the exact error text for each kind of failure.
 */
#include "corvane/utils/ocr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/core/errors.h"
#include "tests/support/fake_tesseract.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::FakeTesseract;
using mf::test::read_bytes;
using mf::test::ScopedPath;
using mf::test::TempDir;

// 3 by 2 pixels at 3 bytes each is 18 bytes, and i * 14 reaches 238 at i = 17, so every value fits
// in a byte.
RgbImage small_image() {
  RgbImage image;
  image.width = 3;
  image.height = 2;
  for (int i = 0; i < 18; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 14));
  return image;
}

TEST(IsTesseractAvailable, LooksForAnExecutableOnAbsolutePathEntriesOnly) {
  TempDir dir;
  const fs::path with_engine = dir.path() / "with";
  const fs::path plain_file = dir.path() / "plain";
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(with_engine);
  // plain_file is a directory holding a readable but not executable tesseract, and folder holds a
  // directory named tesseract; neither may count as the engine.
  fs::create_directories(plain_file);
  fs::create_directories(folder / "tesseract");
  std::ofstream(with_engine / "tesseract") << "#!/bin/sh\n";
  fs::permissions(with_engine / "tesseract", fs::perms::owner_all);
  std::ofstream(plain_file / "tesseract") << "#!/bin/sh\n";
  fs::permissions(plain_file / "tesseract", fs::perms::owner_read);

  const fs::path cwd = fs::current_path();
  // Inside the temporary directory the relative entry "with" would resolve to a real engine, so a
  // false answer shows that relative entries are skipped.
  fs::current_path(dir.path());
  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {with_engine.string(), true},
      {folder.string() + ":" + with_engine.string(), true},
      {"with", false},  // relative entries are never searched
      {":with:", false},
      {plain_file.string(), false},
      {folder.string(), false},
      {"", false},
  };
  for (const auto& c : cases) {
    ScopedPath path(c.path);
    EXPECT_EQ(is_tesseract_available(), c.expected) << "PATH=" << c.path;
    EXPECT_EQ(find_tesseract().has_value(), c.expected) << "PATH=" << c.path;
  }
  fs::current_path(cwd);
}

TEST(EncodePpm, WritesABinaryPpmWithTheImageSize) {
  const RgbImage image = small_image();
  const std::string ppm = encode_ppm(image);
  const std::string header = "P6\n3 2\n255\n";
  // The header "P6\n3 2\n255\n" is 11 bytes, followed by the 18 pixel bytes.
  ASSERT_EQ(ppm.size(), header.size() + 18);
  EXPECT_EQ(ppm.substr(0, header.size()), header);
  // The last byte, at index 17, is 17 * 14 = 238.
  EXPECT_EQ(static_cast<std::uint8_t>(ppm[header.size() + 17]), 17 * 14);
}

TEST(RecognizeText, HandsTheImageOverOnStdinAndReturnsStdout) {
  FakeTesseract fake("echo \"$@\" > \"$D/args\"; cat > \"$D/image\"; printf 'line one\\nline \\377two'");
  const RgbImage image = small_image();
  const std::string text = recognize_text(*find_tesseract(), image);
  // The \377 byte is not valid UTF-8 and is removed, which joins "line " and "two".
  EXPECT_EQ(text, "line one\nline two");  // invalid UTF-8 dropped
  EXPECT_EQ(read_bytes(fake.dir() / "args"), "stdin stdout\n");
  // The script read the three header lines itself; the rest is the pixel data.
  const std::string ppm = encode_ppm(image);
  EXPECT_EQ(read_bytes(fake.dir() / "image"), ppm.substr(ppm.size() - 18));
}

TEST(RecognizeText, AFailingEngineIsAnErrorWithItsMessage) {
  const std::string long_message(2000, 'x');
  struct Case {
    std::string body;
    std::string expected;
  };
  // Every body but "exit 1" reads the image first. Standard error is trimmed of spaces, a run with
  // no standard error gets no colon, 2000 characters are cut to 500 plus "...", and 17000000 bytes
  // exceed the 16 MiB cap of 16777216 bytes.
  const Case cases[] = {
      {"cat > /dev/null; echo '  Error during processing.  ' >&2; exit 3",
       "tesseract failed with exit status 3: Error during processing."},
      {"cat > /dev/null; kill -9 $$", "tesseract was ended by signal 9"},
      {"exit 1", "tesseract failed with exit status 1"},
      {"cat > /dev/null; printf " + long_message + " >&2; exit 2",
       "tesseract failed with exit status 2: " + long_message.substr(0, 500) + "..."},
      {"head -c 17000000 /dev/zero", "tesseract wrote more than 16 MiB of text for one page"},
  };
  for (const auto& c : cases) {
    FakeTesseract fake(c.body);
    try {
      recognize_text(*find_tesseract(), small_image());
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const ServiceError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
}

TEST(RecognizeText, AnEngineThatCannotStartIsAnError) {
  TempDir dir;
  const fs::path engine = dir.path() / "tesseract";
  // The interpreter does not exist, so the start fails with ENOENT, and the error names the engine
  // path and the system message.
  std::ofstream(engine) << "#!/nonexistent/interpreter\n";
  fs::permissions(engine, fs::perms::owner_all);
  try {
    recognize_text(engine, small_image());
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot start tesseract: " + engine.string() + ": No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace corvane
