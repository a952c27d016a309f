/*
 * Tests file identity against expectations built independently here. The fingerprint is compared
 * with blake3_hex over an input assembled from le64 size, clamped seconds, head and tail. The
 * content hash is compared with blake3_hex over the whole written bytes. Error texts and failure
 * kinds are checked against the system's messages. set_mtime pins modification times so
 * fingerprints are reproducible across rewrites. The permission test runs under
 * MF_EXPECT_AS_ORDINARY_USER and is skipped when that setup is unavailable.
 */
#include "filters/file_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/in_child.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using test::TempDir;

// Mirrors feed_le64 on its own terms, least significant byte first, so a byte-order mistake in
// either one shows up.
std::string le64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// Sets access and modification times to the same whole second; an ASSERT inside this void helper
// returns only from the helper, not from the calling test.
void set_mtime(const std::filesystem::path& file, std::int64_t seconds) {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(seconds);
  times.modtime = static_cast<time_t>(seconds);
  ASSERT_EQ(::utime(file.c_str(), &times), 0);
}

// Bytes vary with position, and the i / 251 term shifts the sequence every 251 bytes: byte 1 is 7,
// and byte 251 is (1757 + 1) & 0xff = 222.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Expected digests for the empty text and "abc"; they anchor blake3_hex, which the other tests use
// as their oracle.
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
  // Sizes straddle the 4 KiB boundary: 4096 has no tail, 4097 adds a tail that overlaps the head,
  // 0 hashes only size and seconds, and -86400 checks that a pre-epoch time is hashed as 0.
  for (const Case& c :
       {Case{0, 1700000000}, Case{100, 1700000001}, Case{4096, 1700000002}, Case{4097, 1700000003},
        Case{5000, 1700000004}, Case{100000, 1700000005}, Case{20, -86400}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern(c.size);
    const auto file = tmp.write("f" + std::to_string(c.size), bytes);
    set_mtime(file, c.mtime);
    // Builds the expected input in the documented order, so a change in the order of the feed
    // breaks this test.
    std::string input = le64(c.size) + le64(c.mtime < 0 ? 0 : static_cast<std::uint64_t>(c.mtime));
    input += bytes.substr(0, 4096);
    if (c.size > 4096) input += bytes.substr(c.size - 4096);
    auto fingerprint = compute_fingerprint(file);
    ASSERT_OK(fingerprint);
    EXPECT_EQ(*fingerprint, blake3_hex(input));
  }
}

// Byte 10000 of 20000 lies outside both 4096-byte ends, so flipping it leaves the fingerprint
// unchanged, while byte 19999 is in the tail and changes it. Resetting the mtime after each write
// keeps the seconds equal, so only content differs.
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
  // 65536 fills the buffer exactly once, 65537 needs a second one-byte read, 300000 takes several
  // reads, and 0 ends at the first read.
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

// Why a file cannot be read, as the callers that decide whether it is gone see it: nothing there or
// a file where a folder should be is gone; a folder above it without search permission, or the
// file's own permissions taken away, is a denial (root reads every file, so this runs as an
// ordinary user); a loop of links is neither.
TEST(FileIdentity, TellsAFileThatIsGoneFromOneThatCannotBeRead) {
  // Skips with the given reason when the test cannot switch to an ordinary user.
  if (const std::string why = test::cannot_run_as_ordinary_user(); !why.empty()) GTEST_SKIP() << why;
  MF_EXPECT_AS_ORDINARY_USER({
    TempDir tmp;
    std::filesystem::create_directories(tmp / "closed");
    std::filesystem::create_directories(tmp / "unsearchable");
    std::filesystem::create_directories(tmp / "open");
    for (const char* folder : {"closed", "unsearchable", "open"})
      tmp.write(std::string(folder) + "/f.txt", "text");
    tmp.write("open/locked.txt", "text");
    std::filesystem::create_symlink(tmp / "loop", tmp / "loop");
    const test::ModeRestored closed((tmp / "closed").string());
    const test::ModeRestored unsearchable((tmp / "unsearchable").string());
    ASSERT_EQ(::chmod((tmp / "closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod((tmp / "unsearchable").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((tmp / "open/locked.txt").c_str(), 0), 0);
    struct Case {
      std::string path;
      std::optional<ReadFailure> stamp_failure;  // none: the stamp reads
      // The expected result of read_denied for this path, checked whether or not the stamp reads.
      bool denied;
    };
    const std::vector<Case> cases = {
        {"open/f.txt", std::nullopt, false},
        {"open/locked.txt", std::nullopt, true},
        {"open/missing.txt", ReadFailure::Gone, false},
        {"open/f.txt/below.txt", ReadFailure::Gone, false},
        {"closed/f.txt", ReadFailure::Denied, true},
        {"unsearchable/f.txt", ReadFailure::Denied, true},
        {"loop", ReadFailure::Other, false},
    };
    for (const Case& c : cases) {
      // chmod 0 on closed and 0600 on unsearchable both remove search permission, so stat fails
      // with EACCES. locked.txt still stats but cannot be opened. f.txt/below.txt fails with
      // ENOTDIR, and the self-link fails as a loop.
      SCOPED_TRACE(c.path);
      ReadFailure failure = ReadFailure::Other;
      const auto stamp = read_file_stamp(tmp / c.path, &failure);
      // ok() must match the absence of an expected failure kind; the kind is compared only when a
      // failure is expected.
      EXPECT_EQ(stamp.ok(), !c.stamp_failure);
      if (c.stamp_failure) {
        EXPECT_EQ(failure, *c.stamp_failure);
      }
      EXPECT_EQ(read_denied(tmp / c.path), c.denied);
    }
    EXPECT_EQ(read_file_stamp(tmp / "closed/f.txt").error(), "Permission denied (os error 13)");
  });
}

}  // namespace
}  // namespace mf
