#include "filters/file_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <string>

#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using test::TempDir;

std::string le64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

void set_mtime(const std::filesystem::path& file, std::int64_t seconds) {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(seconds);
  times.modtime = static_cast<time_t>(seconds);
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST(Blake3, MatchesTheReferenceVectors) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3_hex("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// The fingerprint's input: size, seconds, head and (above 4 KiB) the last 4 KiB.
TEST(Fingerprint, HashesSizeTimeHeadAndTail) {
  TempDir tmp;
  struct Case {
    std::size_t size;
    std::int64_t mtime;
  };
  for (const Case& c :
       {Case{0, 1700000000}, Case{100, 1700000001}, Case{4096, 1700000002}, Case{4097, 1700000003},
        Case{5000, 1700000004}, Case{100000, 1700000005}, Case{20, -86400}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern(c.size);
    const auto file = tmp.write("f" + std::to_string(c.size), bytes);
    set_mtime(file, c.mtime);
    std::string input = le64(c.size) + le64(c.mtime < 0 ? 0 : static_cast<std::uint64_t>(c.mtime));
    input += bytes.substr(0, 4096);
    if (c.size > 4096) input += bytes.substr(c.size - 4096);
    auto fingerprint = compute_fingerprint(file);
    ASSERT_OK(fingerprint);
    EXPECT_EQ(*fingerprint, blake3_hex(input));
  }
}

TEST(Fingerprint, ChangesWithEitherEndButNotTheMiddle) {
  TempDir tmp;
  std::string bytes = pattern(20000);
  const auto file = tmp.write("f.bin", bytes);
  set_mtime(file, 1700000000);
  const std::string before = *compute_fingerprint(file);
  bytes[10000] ^= 1;  // the middle is not read
  tmp.write("f.bin", bytes);
  set_mtime(file, 1700000000);
  EXPECT_EQ(*compute_fingerprint(file), before);
  bytes[19999] ^= 1;
  tmp.write("f.bin", bytes);
  set_mtime(file, 1700000000);
  EXPECT_NE(*compute_fingerprint(file), before);
}

TEST(ContentHash, IsTheHashOfTheWholeFile) {
  TempDir tmp;
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{300000}}) {
    const std::string bytes = pattern(size);
    const auto file = tmp.write("c" + std::to_string(size), bytes);
    auto hash = compute_content_hash(file);
    ASSERT_OK(hash);
    EXPECT_EQ(*hash, blake3_hex(bytes)) << size;
  }
}

TEST(FileIdentity, MissingFileGivesTheSystemText) {
  TempDir tmp;
  EXPECT_EQ(compute_fingerprint(tmp / "gone").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(compute_content_hash(tmp / "gone").error(), "No such file or directory (os error 2)");
  // A folder opens but cannot be read.
  EXPECT_EQ(compute_content_hash(tmp.path()).error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace mf
