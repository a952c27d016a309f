// One pass through configuration and the file database as the program uses them together.

#include <gtest/gtest.h>

#include <algorithm>

#include "db/file_db.h"
#include "filters/file_type.h"
#include "filters/ignore.h"
#include "tests/support/in_child.h"
#include "tests/support/result_assert.h"
#include "tests/support/temp_dir.h"
#include "utils/data_dir.h"
#include "utils/file_io.h"
#include "utils/paths.h"
#include "utils/settings.h"

namespace mf {
namespace {

using test::TempDir;
using test::write_bytes;

// Of the five files, only Report.PDF and photo.jpg should be admitted. The lock file falls to the
// "~$" prefix and tiny.txt to the 16-byte minimum. clip.mp4 passes both and is dropped only by the
// supported flag from detect_file_type.
TEST(FullCycle, DataDirectorySettingsAndFileDatabase) {
  TempDir tmp;
  const std::string docs = (tmp / "home/user/Documents").string();
  std::filesystem::create_directories(docs);
  write_bytes(docs + "/Report.PDF", std::string(2048, 'p'));
  write_bytes(docs + "/photo.jpg", std::string(512, 'j'));
  write_bytes(docs + "/~$draft.docx", std::string(162, 'l'));  // an office lock file
  write_bytes(docs + "/clip.mp4", std::string(4096, 'v'));     // a disabled category
  write_bytes(docs + "/tiny.txt", "hi");                       // too small

  MF_EXPECT_IN_CHILD({
    // The data directory with its five category embedding folders.
    set_app_data_dir(tmp / "config/app.marrowfind.desktop");
    const std::filesystem::path data = app_data_dir();
    ASSERT_TRUE(std::filesystem::is_directory(data));
    for (const auto& dir : {doc_embedding_dir(), image_embedding_dir(), video_embedding_dir(),
                            pres_embedding_dir(), sheet_embedding_dir()}) {
      // Each embedding folder must sit directly under Embeddings in the data directory. Counting
      // five entries afterwards also shows that nothing else is there.
      ASSERT_OK(create_dir_all(dir)) << dir;
      EXPECT_EQ(dir.parent_path(), data / "Embeddings");
    }
    std::size_t category_dirs = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data / "Embeddings"))
      ++category_dirs;
    EXPECT_EQ(category_dirs, 5u);

    // Settings written and read back.
    ASSERT_OK(accept_eula("1.0"));
    StoredSettings settings = load_settings();
    settings.monitored_folders = {docs};
    ASSERT_OK(check_nested_folders(settings.monitored_folders));
    ASSERT_OK(save_settings(settings));
    const StoredSettings loaded = load_settings();
    EXPECT_EQ(loaded, settings);
    EXPECT_TRUE(get_eula_status().accepted);

    // The folder registered.
    auto opened = FileDb::open(data / kFileDbName);
    ASSERT_OK(opened);
    FileDb db = std::move(*opened);
    auto sync = db.sync_directories(loaded.monitored_folders);
    ASSERT_OK(sync);
    EXPECT_EQ(sync->added, std::vector<std::string>{docs});

    // Files filtered, detected and upserted.
    std::vector<std::string> admitted;
    for (const auto& entry : std::filesystem::directory_iterator(docs)) {
      const std::string path = entry.path().string();
      // The size test is on, so tiny.txt (2 bytes) is TooSmall before its name is read. The
      // 162-byte lock file passes the size test and is then caught by its name.
      if (!ignore_reason(path, true, entry.file_size()).is_keep()) continue;
      const FileTypeInfo type = detect_file_type(path);
      if (!type.supported) continue;
      // The directory id comes from the folder that sync_directories registered above. A file
      // outside every registered folder would give an empty optional, which the next assertion
      // rejects.
      auto folder = db.directory_for_file(path);
      ASSERT_OK(folder) << path;
      ASSERT_TRUE(folder->has_value()) << path;
      FileUpsert row;
      row.file_path = path;
      row.file_name = std::string(*file_name(path));
      row.file_type = *type.file_type;
      row.file_category = type.category;
      row.mime_type = type.mime_type;
      // The database column is signed, so the unsigned size from file_size is cast. The files here
      // are at most 4096 bytes.
      row.file_size = static_cast<std::int64_t>(entry.file_size());
      // A fixed time keeps the row independent of when the files were written.
      row.modified_time = 1700000000;
      row.directory_id = *folder;
      row.detection_method = type.detection_method;
      ASSERT_OK(db.upsert_file(row));
      // directory_iterator gives no order, so the names are sorted before they are compared.
      admitted.push_back(std::string(*file_name(path)));
    }
    std::sort(admitted.begin(), admitted.end());
    EXPECT_EQ(admitted, (std::vector<std::string>{"Report.PDF", "photo.jpg"}));

    // Marked processed and failed, then looked up.
    ASSERT_OK(db.mark_processed(docs + "/Report.PDF"));
    ASSERT_OK(db.mark_failed(docs + "/photo.jpg", "caption model not installed"));
    auto report = db.get_file_by_path(docs + "/Report.PDF");
    ASSERT_OK(report);
    ASSERT_TRUE(report->has_value());
    EXPECT_EQ((*report)->status, FileStatus::Processed);
    EXPECT_EQ((*report)->file_category, "document");
    EXPECT_EQ((*report)->mime_type, "application/pdf");
    auto photo = db.get_file_by_path(docs + "/photo.jpg");
    ASSERT_OK(photo);
    ASSERT_TRUE(photo->has_value());
    EXPECT_EQ((*photo)->status, FileStatus::Failed);
    EXPECT_EQ((*photo)->error, "caption model not installed");
    const std::int64_t folder_id = **db.directory_id_for_path(docs);
    EXPECT_EQ(db.files_in_directory(folder_id)->size(), 2u);

    // The folder removed with its files.
    ASSERT_OK(db.remove_directory(docs));
    EXPECT_TRUE(db.list_directories()->empty());
    EXPECT_FALSE(db.get_file_by_path(docs + "/Report.PDF")->has_value());
    EXPECT_TRUE(db.files_in_directory(folder_id)->empty());
    EXPECT_FALSE(db.directory_exists(folder_id));
  });
}

}  // namespace
}  // namespace mf
