#include "utils/data_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace mf {
namespace {

using test::TempDir;
using test::write_bytes;

// The data directory is a process-wide value the program sets once: each case runs in a child
// process, in which none is set yet.

TEST(AppDataDir, KeepsTheFirstPathItIsGiven) {
  TempDir tmp;
  MF_EXPECT_IN_CHILD({
    set_app_data_dir(tmp / "first");
    set_app_data_dir(tmp / "second");
    EXPECT_EQ(app_data_dir(), tmp / "first");
    EXPECT_FALSE(std::filesystem::exists(tmp / "second"));
  });
}

// Only a replacement sets it again, and one with no path unsets it: the next setting holds then.
TEST(AppDataDir, IsSetAgainOnlyByAReplacement) {
  TempDir tmp;
  MF_EXPECT_IN_CHILD({
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    set_app_data_dir(tmp / "first");
    replace_app_data_dir(tmp / "second");
    EXPECT_EQ(app_data_dir(), tmp / "second");
    set_app_data_dir(tmp / "third");
    EXPECT_EQ(app_data_dir(), tmp / "second");
    replace_app_data_dir({});
    EXPECT_EQ(app_data_dir(), std::filesystem::path(kDevelopmentDataDir));
    set_app_data_dir(tmp / "fourth");
    EXPECT_EQ(app_data_dir(), tmp / "fourth");
    EXPECT_FALSE(std::filesystem::exists(tmp / "third"));
  });
}

TEST(AppDataDir, RecreatesADeletedDirectoryWithItsParents) {
  TempDir tmp;
  MF_EXPECT_IN_CHILD({
    set_app_data_dir(tmp / "cfg/app");
    EXPECT_TRUE(std::filesystem::is_directory(app_data_dir()));
    std::filesystem::remove_all(tmp / "cfg");
    EXPECT_EQ(app_data_dir(), tmp / "cfg/app");
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "cfg/app"));
  });
}

TEST(AppDataDir, ReturnsThePathWhenAFileStandsThere) {
  TempDir tmp;
  write_bytes(tmp / "app", "x");
  MF_EXPECT_IN_CHILD({
    set_app_data_dir(tmp / "app");
    EXPECT_EQ(app_data_dir(), tmp / "app");
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "app"));
  });
}

TEST(AppDataDir, EmbeddingDirectoriesAreNamedButNotCreated) {
  TempDir tmp;
  MF_EXPECT_IN_CHILD({
    set_app_data_dir(tmp / "app");
    EXPECT_EQ(image_embedding_dir(), tmp / "app/Embeddings/image_embedding");
    EXPECT_EQ(doc_embedding_dir(), tmp / "app/Embeddings/doc_embedding");
    EXPECT_EQ(pres_embedding_dir(), tmp / "app/Embeddings/pres_embedding");
    EXPECT_EQ(sheet_embedding_dir(), tmp / "app/Embeddings/sheet_embedding");
    EXPECT_EQ(video_embedding_dir(), tmp / "app/Embeddings/video_embedding");
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "app"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "app/Embeddings"));
    EXPECT_EQ(embedding_dir_for_category("spreadsheet"), sheet_embedding_dir());
    EXPECT_EQ(embedding_dir_for_category("audio"), std::nullopt);
  });
}

TEST(AppDataDir, FallsBackToTheDevelopmentFolderBelowTheWorkingDirectory) {
  TempDir tmp;
  MF_EXPECT_IN_CHILD({
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    EXPECT_EQ(app_data_dir(), std::filesystem::path(kDevelopmentDataDir));
    EXPECT_TRUE(app_data_dir().is_relative());
    EXPECT_TRUE(std::filesystem::is_directory(tmp / kDevelopmentDataDir));
  });
}

// One process per data directory: while another holds its lock, a claim fails with a text naming
// the directory; once that one is gone, the claim succeeds (and holds for the rest of the process).
TEST(AppDataDir, IsClaimedByOneProcessAtATime) {
  TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data);
  const int held =
      ::open((data / std::string(kInstanceLockName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  MF_EXPECT_IN_CHILD({
    auto claimed = claim_data_dir(data);
    ASSERT_FALSE(claimed.ok());
    EXPECT_EQ(claimed.error(), "Marrowfind is already running with the data directory " + data.string());
  });
  ::close(held);
  MF_EXPECT_IN_CHILD({
    EXPECT_TRUE(claim_data_dir(data).ok());
    EXPECT_TRUE(claim_data_dir(data).ok());
    const int other = ::open((data / std::string(kInstanceLockName)).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  });
}

}  // namespace
}  // namespace mf
