/*
 * Tests file_io against real files in a temporary directory, checking both the results and the
 * exact error texts made from errno.
 */
#include "utils/file_io.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "tests/support/in_child.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// A count of 1 after a write shows that no temporary file was left beside the target.
std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(CreateDirAll, CreatesMissingParentsAndAcceptsAnExistingDirectory) {
  TempDir tmp;
  EXPECT_OK(create_dir_all(tmp / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "a/b/c"));
  EXPECT_OK(create_dir_all(tmp / "a/b/c"));
}

TEST(CreateDirAll, FailsWithTheIoTextWhenAFileIsInTheWay) {
  TempDir tmp;
  write_bytes(tmp / "f", "x");
  auto at_file = create_dir_all(tmp / "f");
  ASSERT_FALSE(at_file.ok());
  EXPECT_EQ(at_file.error(), "File exists (os error 17)");
  // mkdir on a path below a regular file fails with ENOTDIR, not ENOENT, so no parent is created.
  auto below_file = create_dir_all(tmp / "f/sub");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error(), "Not a directory (os error 20)");
}

TEST(ReadFileIfExists, TellsAMissingFileFromAFailure) {
  TempDir tmp;
  auto missing = read_file_if_exists(tmp / "none");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  // The embedded NUL shows the content is read as bytes, not as a C string.
  write_bytes(tmp / "f", std::string("a\0b", 3));
  auto present = read_file_if_exists(tmp / "f");
  ASSERT_OK(present);
  EXPECT_EQ(**present, std::string("a\0b", 3));

  // A directory opens read-only but its read fails, so this is a failure, not a missing file.
  auto folder = read_file_if_exists(tmp.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

TEST(WriteFileAtomically, ReplacesTheContentAndLeavesNoTemporaryFile) {
  TempDir tmp;
  write_bytes(tmp / "f", "old content that is longer");
  ::chmod((tmp / "f").c_str(), 0640);
  ASSERT_OK(write_file_atomically(tmp / "f", "new"));
  EXPECT_EQ(read_bytes(tmp / "f"), "new");
  EXPECT_EQ(entries(tmp.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteFileAtomically, FailsInAMissingFolder) {
  TempDir tmp;
  // The temporary file would go in the same missing folder, so its open fails with ENOENT.
  auto r = write_file_atomically(tmp / "none/f", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// SIGXFSZ is ignored in the child, so passing the 10-byte limit makes write return EFBIG instead
// of killing the process.
TEST(WriteFileAtomically, AWriteThatFailsHalfWayKeepsTheOldContent) {
  TempDir tmp;
  write_bytes(tmp / "f", "old");
  // In a child process the file-size limit makes the write fail part of the way through.
  MF_EXPECT_IN_CHILD({
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, 10};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto r = write_file_atomically(tmp / "f", std::string(100, 'n'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File too large (os error 27)");
  });
  // The parent still sees the old bytes, and the temporary file was unlinked by the failure path.
  EXPECT_EQ(read_bytes(tmp / "f"), "old");
  EXPECT_EQ(entries(tmp.path()), 1u);
}

}  // namespace
}  // namespace mf
