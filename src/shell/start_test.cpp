// The real program started again on a data directory whose folder is indexed, after what it finds
// on disk was changed between starts: a settings file that cannot be read, folder entries that are
// no folders, a damaged file database, a service that cannot run, a second start.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/readable_types.h"
#include "tests/support/app_window.h"
#include "tests/support/index_check.h"
#include "tests/support/raw_db.h"
#include "tests/support/small_fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"

namespace {

using mf::test::AppBus;
using mf::test::AppWindow;
using mf::test::kPageStart;
using mf::test::RawDb;
using mf::test::read_bytes;
using mf::test::TempDir;
using mf::test::TimeBudget;
using mf::test::write_bytes;
using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kProgram = std::filesystem::path(MF_BIN_DIR) / "marrowfind";

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mf::test::have_display()) GTEST_SKIP() << "needs a display (the suite runs under xvfb-run)";
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(root_ / "resources");
    std::filesystem::create_directories(docs());
    write_bytes(docs() / "cake.txt", "chocolate cake recipe with butter and sugar");
    write_bytes(docs() / "report.txt", "quarterly revenue report for the board");
    write_bytes(docs() / "hiking.txt", "hiking trail along the mountain river");
  }

  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path docs() const { return root_ / "docs"; }
  std::filesystem::path settings_file() const { return data() / "settings.json"; }
  std::filesystem::path file_db() const { return data() / "job_log.db"; }

  std::unique_ptr<AppWindow> start(std::vector<std::string> extra_env = {},
                                   std::vector<std::string> args = {}) {
    std::vector<std::string> env = {"MARROWFIND_DATA_DIR=" + data().string(),
                                    "MARROWFIND_RESOURCE_DIR=" + (root_ / "resources").string(),
                                    "HOME=" + (root_ / "home").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "home/config").string(),
                                    "XDG_DATA_HOME=" + (root_ / "home/share").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "home/cache").string(),
                                    "MF_START_TEST=" + root_.path().string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const auto err = root_ / ("stderr-" + std::to_string(++starts_) + ".txt");
    return std::make_unique<AppWindow>(kProgram, bus_, env, err, args);
  }

  void write_settings(const std::vector<std::string>& folders) {
    write_bytes(settings_file(), json{{"monitoredFolders", folders}}.dump());
  }

  // Every file record: id, path, status and the time of its last change.
  std::vector<std::string> file_rows() const {
    RawDb db(file_db());
    return db.rows("SELECT id, file_path, status, updated_at FROM files ORDER BY id");
  }

  // Polls the file records until `done` holds for them (or the generous deadline passes).
  std::vector<std::string> wait_for_rows(const std::function<bool(const std::vector<std::string>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + budget_.left(720s);
    std::vector<std::string> rows = file_rows();
    while (!done(rows) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      rows = file_rows();
    }
    return rows;
  }

  static std::size_t processed(const std::vector<std::string>& rows) {
    std::size_t n = 0;
    for (const auto& row : rows) n += row.find("|processed|") != std::string::npos;
    return n;
  }

  // A first start on the folder with the real service and the stand-in models: its three files
  // indexed, then Quit. The records as they were then.
  std::vector<std::string> index_folder() {
    mf::test::install_standin_models(data());
    write_settings({docs().string()});
    auto app = start();
    EXPECT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
    auto rows = wait_for_rows([](const auto& r) { return processed(r) == 3; });
    EXPECT_EQ(processed(rows), 3u) << testing::PrintToString(rows);
    quit(*app);
    return rows;
  }

  // The same on `folders`, which hold `files` files together; the page's cached folder list is on
  // disk before the Quit (the web view writes its storage a while after the page does).
  std::vector<std::string> index_folders(const std::vector<std::string>& folders, std::size_t files) {
    mf::test::install_standin_models(data());
    write_settings(folders);
    auto app = start();
    EXPECT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
    auto rows = wait_for_rows([files](const auto& r) { return processed(r) == files; });
    EXPECT_EQ(processed(rows), files) << testing::PrintToString(rows);
    EXPECT_TRUE(wait_for_stored_page_cache());
    quit(*app);
    return rows;
  }

  // Whether a file of the web view's storage (below the test's XDG_DATA_HOME) holds the key of the
  // page's cached folder list, waited for.
  bool wait_for_stored_page_cache() {
    const auto deadline = std::chrono::steady_clock::now() + budget_.left(180s);
    do {
      std::error_code error;
      for (auto it = std::filesystem::recursive_directory_iterator(root_ / "home/share", error);
           !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) &&
            read_bytes(it->path()).find("monitoredFolders") != std::string::npos) {
          return true;
        }
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Rewrites settings.json without its folder list, keeping the rest (as a hand edit might), with
  // the terms accepted.
  void drop_folder_list() {
    json settings = json::parse(read_bytes(settings_file()));
    settings.erase("monitoredFolders");
    settings["eulaAcceptedVersion"] = "1.0";
    write_bytes(settings_file(), settings.dump());
  }

  void quit(AppWindow& app) {
    app.request({{"op", "tray"}, {"entry", "tray_quit"}}, budget_.left(90s));
    const auto status = app.wait_exit(budget_.left(180s));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
  }

  // The text of the first shown message box that holds `words`, waited for; empty when none came.
  std::string wait_for_message(AppWindow& app, const std::string& words) {
    const auto deadline = std::chrono::steady_clock::now() + budget_.left(270s);
    while (std::chrono::steady_clock::now() < deadline && !app.exited()) {
      const json windows = app.request({{"op", "windows"}}, budget_.left(30s)).value("value", json::array());
      for (const auto& window : windows) {
        const std::string message = window.value("message", "");
        if (window.value("visible", false) && message.find(words) != std::string::npos) return message;
      }
      std::this_thread::sleep_for(200ms);
    }
    return "";
  }

  // Processes whose program is `program` and that this test started (by their environment).
  std::size_t processes_of(const std::filesystem::path& program) const {
    const std::string marker = "MF_START_TEST=" + root_.path().string();
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code error;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
      if (error || exe != std::filesystem::canonical(program)) continue;
      const std::string environ = read_bytes(entry.path() / "environ");
      if (environ.find(marker + '\0') != std::string::npos) ++count;
    }
    return count;
  }

  TempDir root_;
  AppBus bus_;
  int starts_ = 0;
  // The time of all the waits of one test together (seven starts of the program in the longest),
  // well inside the time-out of 1200 s these tests have (src/CMakeLists.txt).
  const TimeBudget budget_{1080s};
};

// Each kind of settings file that cannot be read: the program starts with the defaults, says so
// once in a window (with where the damaged file is kept), and keeps every record of the folder, so
// nothing is indexed again.
TEST_F(StartTest, ASettingsFileThatCannotBeReadKeepsTheIndexAndIsShownOnce) {
  const auto indexed = index_folder();
  ASSERT_EQ(processed(indexed), 3u);
  const std::string folder = json(docs().string()).dump();
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> spoil;
    bool copy_kept;      // a copy of its bytes is kept beside it
    std::string reason;  // words of the message
  };
  const auto text = [](std::string bytes) {
    return [bytes](const std::filesystem::path& file) { write_bytes(file, bytes); };
  };
  const std::vector<Case> cases = {
      {"text that is not JSON", text("{\"monitoredFolders\": [" + folder), true, "parse error"},
      {"folders given as a text", text("{\"monitoredFolders\": " + folder + "}"), true,
       "invalid type for `monitoredFolders`"},
      {"bytes that are not UTF-8", text("{\"monitoredFolders\": [" + folder + ", \"/home/\xff\xfe\"]}"), true,
       "not valid UTF-8"},
      {"a value nested 200,000 deep",
       text("{\"monitoredFolders\": [" + folder + "], \"analysisDetailLevels\": " + std::string(200000, '[') +
            std::string(200000, ']') + "}"),
       true, "nested deeper than"},
      {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, false,
       "not a regular file"},
      {"a link to /dev/zero",
       [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); }, false,
       "not a regular file"},
  };
  const auto copy = data() / "settings.json.corrupt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(settings_file());
    std::filesystem::remove(copy);
    c.spoil(settings_file());
    const std::string bytes = c.copy_kept ? read_bytes(settings_file()) : "";

    auto app = start();
    ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)))
        << read_bytes(root_ / ("stderr-" + std::to_string(starts_) + ".txt"));
    const std::string message = wait_for_message(*app, "could not be read");
    EXPECT_NE(message.find(settings_file().string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(message.find(copy.string()), std::string::npos) << message;
    if (c.copy_kept) {
      EXPECT_EQ(read_bytes(copy), bytes);
    }
    EXPECT_EQ(file_rows(), indexed);
    EXPECT_EQ(app->request({{"op", "dismiss"}}, budget_.left(90s)).value("value", 0), 1);
    quit(*app);
  }
}

// The terms accepted after a settings file that could not be read, by a page without a cached
// folder list (a new browser profile): no folder list was saved, so the next start keeps every
// record of the folder.
TEST_F(StartTest, TermsAcceptedAfterAnUnreadableSettingsFileKeepTheIndex) {
  const auto indexed = index_folder();
  ASSERT_EQ(processed(indexed), 3u);
  write_bytes(settings_file(), "{\"monitoredFolders\": [");
  std::filesystem::remove_all(root_ / "home");  // the page's storage with it
  {
    auto app = start();
    ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
    ASSERT_FALSE(wait_for_message(*app, "could not be read").empty());
    EXPECT_EQ(app->request({{"op", "dismiss"}}, budget_.left(90s)).value("value", 0), 1);
    EXPECT_EQ(app->eval("return (await window.marrowfind.invoke('get_settings')).monitoredFolders"),
              json::array());
    app->eval("await window.marrowfind.invoke('accept_eula', {version: '1.0'}); return true");
    EXPECT_EQ(app->eval("return (await window.marrowfind.invoke('get_eula_status')).accepted"), true);
    quit(*app);
  }
  EXPECT_EQ(file_rows(), indexed);
  auto again = start();
  ASSERT_TRUE(again->wait_for_page(budget_.left(kPageStart)));
  EXPECT_EQ(file_rows(), indexed);
  quit(*again);
}

// A settings file that holds no folder list (edited by hand): the start keeps the folder's records
// and scans nothing; the page restores the folder list it cached, and that save scans the folder as
// a start would: within a minute the index equals the disk again (five files deleted and five added
// while the program was closed), without a restart.
TEST_F(StartTest, AFolderListRestoredByThePageIsScannedAtOnce) {
  for (int i = 0; i < 4; ++i) {
    write_bytes(docs() / ("extra" + std::to_string(i) + ".txt"),
                "an extra note number " + std::to_string(i) + " about the orchard");
  }
  ASSERT_EQ(processed(index_folders({docs().string()}, 7)), 7u);
  drop_folder_list();
  for (const char* name : {"cake.txt", "report.txt", "extra0.txt", "extra1.txt", "extra2.txt"}) {
    std::filesystem::remove(docs() / name);
  }
  for (int i = 0; i < 5; ++i) {
    write_bytes(docs() / ("added" + std::to_string(i) + ".txt"),
                "a note added while the program was closed, number " + std::to_string(i));
  }

  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
  const auto deadline = std::chrono::steady_clock::now() + budget_.left(180s);
  testing::AssertionResult same = mf::test::index_equals_disk(data(), {docs().string()});
  while (!same && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    same = mf::test::index_equals_disk(data(), {docs().string()});
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(app->eval("return (await window.marrowfind.invoke('get_settings')).monitoredFolders"),
            json::array({docs().string()}));
  quit(*app);
}

// The same with one remembered folder missing on disk (a drive that is not plugged in): the restore
// is not refused; the window shows the folders (not "No folders added yet"), the folder that is
// there is watched, and the missing one is kept with its records, as a start keeps it.
TEST_F(StartTest, AFolderListRestoredWithAMissingFolderKeepsItAndWatchesTheOthers) {
  const auto drive = root_ / "drive";
  std::filesystem::create_directories(drive);
  write_bytes(drive / "trip.txt", "a trip along the northern coast by train");
  write_bytes(drive / "map.txt", "a map of the islands and their ferries");
  const std::vector<std::string> folders = {docs().string(), drive.string()};
  ASSERT_EQ(processed(index_folders(folders, 5)), 5u);
  drop_folder_list();
  std::filesystem::rename(drive, root_ / "unplugged");

  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
  EXPECT_EQ(app->eval_until(R"(
    const folders = (await window.marrowfind.invoke('get_settings')).monitoredFolders;
    return folders.length > 0 ? folders : null;
  )",
                            budget_.left(180s)),
            json(folders));
  EXPECT_EQ(app->eval_until(R"(
    return document.getElementById('emptyState').hidden && !document.querySelector('.search-area').hidden;
  )",
                            budget_.left(90s)),
            true);
  app->eval("document.getElementById('settingsBtn').click(); return true");
  EXPECT_EQ(app->eval_until(R"(
    const rows = [...document.querySelectorAll('#settings-overlay .folder-path')].map((e) => e.textContent);
    return rows.length > 0 ? rows : null;
  )",
                            budget_.left(90s)),
            json(folders));

  write_bytes(docs() / "garden.txt", "garden flower tree house");
  const auto rows = wait_for_rows([](const auto& r) { return processed(r) == 6; });
  EXPECT_EQ(processed(rows), 6u) << testing::PrintToString(rows);
  for (const char* name : {"trip.txt", "map.txt"}) {
    EXPECT_EQ(std::ranges::count_if(rows,
                                    [&](const std::string& row) {
                                      return row.find((drive / name).string() + "|processed|") !=
                                             std::string::npos;
                                    }),
              1)
        << name;
  }
  quit(*app);
}

// A monitored folder that is missing at start (a drive not plugged in) is made with files while the
// program runs: within a minute they are indexed, with no restart.
TEST_F(StartTest, AFolderMadeWhileTheProgramRunsIsIndexedWithoutARestart) {
  const auto later = root_ / "later";
  mf::test::install_standin_models(data());
  write_settings({docs().string(), later.string()});
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
  const auto rows = wait_for_rows([](const auto& r) { return processed(r) == 3; });
  ASSERT_EQ(processed(rows), 3u) << testing::PrintToString(rows);

  std::filesystem::create_directories(later / "trips");
  write_bytes(later / "ferry.txt", "a ferry timetable for the islands in summer");
  write_bytes(later / "trips/coast.txt", "a walk along the northern coast at low tide");
  write_bytes(later / "trips/train.txt", "the night train to the mountains and back");
  const std::vector<std::string> folders = {docs().string(), later.string()};
  const auto deadline = std::chrono::steady_clock::now() + budget_.left(180s);
  testing::AssertionResult same = mf::test::index_equals_disk(data(), folders);
  while (!same && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    same = mf::test::index_equals_disk(data(), folders);
  }
  EXPECT_TRUE(same);
  quit(*app);
}

// A settings file holding a 300 KB folder entry beside thirty short ones and a nested pair: the page
// loads, the settings commands answer with the cleaned list, and the real folder stays monitored.
TEST_F(StartTest, ASettingsFileWithAHugeFolderEntryLoadsThePage) {
  const auto indexed = index_folder();
  ASSERT_EQ(processed(indexed), 3u);
  std::string huge = "/nowhere";
  while (huge.size() < 300'000) huge += "/x";
  std::vector<std::string> folders = {docs().string(), huge};
  for (int i = 0; i < 30; ++i) folders.push_back("/short/" + std::to_string(i));
  folders.push_back("/short/5/inner");
  write_settings(folders);
  folders.pop_back();
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });

  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
  EXPECT_EQ(app->eval("return (await window.marrowfind.invoke('get_settings')).monitoredFolders"),
            json(folders));
  EXPECT_EQ(app->eval("return (await window.marrowfind.invoke('get_eula_status')).accepted"), false);
  EXPECT_EQ(file_rows(), indexed);
  quit(*app);
}

// Entries that are no absolute folder paths are dropped when read; the real folder stays
// monitored, keeps its records and sees a new file.
TEST_F(StartTest, FolderEntriesThatAreNoAbsolutePathsAreDroppedAndTheFolderStaysMonitored) {
  const auto indexed = index_folder();
  ASSERT_EQ(processed(indexed), 3u);
  write_settings({"", docs().string(), "relative/folder", "/x/../y"});
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
  EXPECT_EQ(app->eval("return (await window.marrowfind.invoke('get_settings')).monitoredFolders",
                      budget_.left(90s)),
            json::array({docs().string()}));
  EXPECT_EQ(file_rows(), indexed);
  write_bytes(docs() / "garden.txt", "garden flower tree house");
  const auto rows = wait_for_rows([](const auto& r) { return processed(r) == 4; });
  EXPECT_EQ(processed(rows), 4u) << testing::PrintToString(rows);
  quit(*app);
}

// A file database that cannot be opened ends the start as before (status 101, the text on standard
// error), but first says why in a window: what failed, which file, and that it was left untouched.
TEST_F(StartTest, ADamagedFileDatabaseIsExplainedInAWindowAndLeftUntouched) {
  std::string header;
  {
    const auto real = root_ / "real.db";
    RawDb db(real);
    db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);");
    header = read_bytes(real).substr(0, 100);
  }
  ASSERT_EQ(header.substr(0, 15), "SQLite format 3");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> spoil;
  };
  const auto text = [](std::string bytes) {
    return [bytes](const std::filesystem::path& file) { write_bytes(file, bytes); };
  };
  const std::vector<Case> cases = {
      {"garbage", text(std::string(3000, 'g'))},
      {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }},
      {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }},
      {"junk after a valid header", text(header + std::string(8192, 'j'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file_db());
    c.spoil(file_db());
    const auto kind = std::filesystem::symlink_status(file_db()).type();
    const std::string bytes = kind == std::filesystem::file_type::regular ? read_bytes(file_db()) : "";

    auto app = start();
    const std::string message = wait_for_message(*app, "could not start");
    EXPECT_NE(message.find("Failed to open FileDb: "), std::string::npos) << message;
    EXPECT_NE(message.find(file_db().string() + " was left untouched"), std::string::npos) << message;
    EXPECT_EQ(app->request({{"op", "dismiss"}}, budget_.left(90s)).value("value", 0), 1);
    const auto status = app->wait_exit(budget_.left());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 101);
    app.reset();
    EXPECT_NE(read_bytes(root_ / ("stderr-" + std::to_string(starts_) + ".txt"))
                  .find("Marrowfind could not start: Failed to open FileDb: "),
              std::string::npos);
    EXPECT_EQ(std::filesystem::symlink_status(file_db()).type(), kind);
    if (kind == std::filesystem::file_type::regular) {
      EXPECT_EQ(read_bytes(file_db()), bytes);
    }
  }
}

// A service program that keeps dying (it ends at once, or prints lines that are not JSON and ends):
// the page says search is unavailable with the reason, get_server_status says error, and a search
// fails with the reason instead of finding nothing.
TEST_F(StartTest, AServiceThatKeepsDyingMakesSearchUnavailableWithItsReason) {
  mf::test::install_standin_models(data());
  write_settings({docs().string()});
  const auto chatter = root_ / "chatter-service";
  write_bytes(chatter, "#!/bin/sh\necho 'Traceback (most recent call last):'\necho '{not json'\nexit 1\n");
  std::filesystem::permissions(chatter, std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"ends at once", {std::string("MARROWFIND_DEV_CORVANE=") + MF_FAKE_SERVICE, "FAKE_SERVICE_MODE=exit"}},
      {"prints lines that are not JSON", {"MARROWFIND_DEV_CORVANE=" + chatter.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.push_back("MARROWFIND_DEV=1");
    auto app = start(env);
    ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
    const json label = app->eval_until(R"(
      const text = document.getElementById('statusBarLabel').textContent;
      return text.startsWith('Search unavailable: ') && document.getElementById('findBtn').disabled ? text : null;
    )",
                                       budget_.left(360s));
    ASSERT_TRUE(label.is_string()) << label.dump();
    EXPECT_NE(label.get<std::string>().find("the document service stopped"), std::string::npos) << label;

    const json status =
        app->eval("return await window.marrowfind.invoke('get_server_status')", budget_.left(90s));
    EXPECT_EQ(status.value("state", ""), "error") << status.dump();
    EXPECT_NE(status.value("reason", "").find("the document service stopped"), std::string::npos) << status;
    const json search = app->eval(R"(
      try {
        const found = await window.marrowfind.invoke('search_embeddings', {query: 'cake', topK: 5, fileFilter: 'any'});
        return {found};
      } catch (e) { return {rejection: String(e)}; }
    )",
                                  budget_.left(90s));
    EXPECT_NE(search.value("rejection", "").find("the document service stopped"), std::string::npos)
        << search;
    quit(*app);
  }
}

// The program's own log: every line of its daily files.
std::vector<std::string> program_log_lines(const std::filesystem::path& data) {
  std::vector<std::string> lines;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(data / "logs", error)) {
    if (!entry.path().filename().string().starts_with("marrowfind.log")) continue;
    std::istringstream text(read_bytes(entry.path()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  return lines;
}

// A Quit from the tray while the service runs ends it as asked: no error is logged and no restart
// is spoken of, and a file in flight is not blamed for the service's end.
TEST_F(StartTest, AQuitFromTheTrayLogsNoErrorAndNoRestart) {
  index_folder();
  std::vector<std::string> errors;
  for (const auto& line : program_log_lines(data())) {
    if (line.find(" ERROR ") != std::string::npos || line.find("restarting") != std::string::npos ||
        line.find("stopped unexpectedly") != std::string::npos) {
      errors.push_back(line);
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_NE(std::ranges::count_if(program_log_lines(data()),
                                  [](const std::string& line) {
                                    return line.find("Server started successfully") != std::string::npos;
                                  }),
            0);
}

// The data directory on a small file system that is full while files arrive to be indexed: the
// status bar says indexing waits for the full disk, and once the file system is grown (no restart)
// every file is indexed and the bar no longer speaks of it.
TEST_F(StartTest, AFullDataDiskPausesIndexingVisiblyAndItGoesOnOnceThereIsRoom) {
  mf::test::SmallFs small(data(), 48 * 1024 * 1024);
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here: " << small.error();
  // The program's log on a file system of its own, so that what it says while the data disk is
  // full can be read.
  std::filesystem::create_directories(data() / "logs");
  mf::test::SmallFs logs(data() / "logs", 64 * 1024 * 1024);
  ASSERT_TRUE(logs.ok()) << logs.error();
  constexpr std::size_t kFiles = 250;
  const std::size_t total = kFiles + 3;
  mf::test::install_standin_models(data());
  write_settings({docs().string()});
  // The count of processed files; a read that fails while the disk is full counts none.
  const auto processed_now = [&] {
    try {
      return processed(file_rows());
    } catch (const std::exception&) {
      return std::size_t{0};
    }
  };
  const auto wait_processed = [&](std::size_t at_least, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + budget_.left(limit);
    while (processed_now() < at_least && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    return processed_now();
  };
  auto app = start();
  ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
  ASSERT_EQ(wait_processed(3, 360s), 3u);
  // The disk fills up; then more files come into the watched folder.
  mf::test::fill_up(data());
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string text = "an ordinary note number " + std::to_string(i) + " about gardens and rivers";
    for (int word = 0; word < 60; ++word) text += " meadow" + std::to_string((i + word) % 89);
    write_bytes(docs() / ("note-" + std::to_string(i) + ".txt"), text);
  }

  const json paused = app->eval_until(R"(
    const text = document.getElementById('statusBarLabel').textContent;
    return text.includes('the data disk is full') ? text : null;
  )",
                                      budget_.left(450s));
  if (!paused.is_string()) {
    for (const auto& line : program_log_lines(data())) std::fprintf(stderr, "%s\n", line.c_str());
  }
  ASSERT_TRUE(paused.is_string()) << paused.dump() << "; processed " << processed_now() << " of " << total
                                  << "; bar: "
                                  << app->eval(
                                         "return document.getElementById('statusBarLabel').textContent");
  EXPECT_TRUE(paused.get<std::string>().starts_with("Indexing paused: the data disk is full (")) << paused;
  EXPECT_LT(processed_now(), total);
  // The program looks at the disk's room once a second, and the bar may say it is full before it
  // has looked. Its first probe (a few waiting files sent again while the disk is full) comes after
  // such a look: the disk is grown only then, so that its room coming back is seen.
  const auto probed = [&] {
    return std::ranges::any_of(program_log_lines(data()), [](const std::string& line) {
      return line.find("[pipeline] Sending ") != std::string::npos &&
             line.find(" waiting file(s) again") != std::string::npos;
    });
  };
  const auto probe_deadline = std::chrono::steady_clock::now() + budget_.left(180s);
  while (!probed() && std::chrono::steady_clock::now() < probe_deadline) std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(probed()) << "no waiting file was sent again while the disk was full";

  ASSERT_TRUE(small.resize(256 * 1024 * 1024));
  ASSERT_EQ(wait_processed(total, 450s), total);
  const json cleared = app->eval_until(R"(
    return !document.getElementById('statusBarLabel').textContent.includes('disk is full');
  )",
                                       budget_.left(180s));
  EXPECT_EQ(cleared, true);
  quit(*app);
  const auto lines = program_log_lines(data());
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("[pipeline] The data disk has room again") != std::string::npos;
  }));
  for (const auto& row : file_rows()) EXPECT_EQ(row.find("|failed|"), std::string::npos) << row;
}

// The supported-types overlay of the real window lists the types of the table the service's
// extractors accept, in its order, and none that the service refuses.
TEST_F(StartTest, TheSupportedTypesOverlayListsWhatTheServiceReads) {
  mf::test::install_standin_models(data());
  write_settings({});
  auto app = start({"MARROWFIND_DEV=1", std::string("MARROWFIND_DEV_CORVANE=") + MF_FAKE_SERVICE});
  ASSERT_TRUE(app->wait_for_page(budget_.left(kPageStart)));
  const json shown = app->eval(R"(
    const overlays = await import('./overlays.js');
    overlays.openSupportedTypes();
    const texts = (selector) => [...document.querySelectorAll('#supported-types-overlay ' + selector)]
        .map((e) => e.textContent);
    return {labels: texts('.types-label'), types: texts('.types-exts')};
  )");
  json expected_labels = json::array();
  json expected_types = json::array();
  for (const auto& category : common::readable_types()) {
    expected_labels.push_back(category.label);
    std::string names;
    for (const auto& type : category.types) names += (names.empty() ? "" : ", ") + type.name;
    expected_types.push_back(names);
  }
  EXPECT_EQ(shown.value("labels", json()), expected_labels) << shown.dump();
  EXPECT_EQ(shown.value("types", json()), expected_types) << shown.dump();
  for (const char* refused : {"SVG", "ICO", "HEIC", "HEIF"}) {
    EXPECT_EQ(shown.dump().find(refused), std::string::npos) << refused;
  }
  quit(*app);
}

// A second start with --automation on the same data directory while the program runs: refused
// with a window that says why; one service runs on the files.
TEST_F(StartTest, ASecondStartWithAutomationLeavesOneService) {
  mf::test::install_standin_models(data());
  write_settings({docs().string()});
  const std::vector<std::string> service = {"MARROWFIND_DEV=1",
                                            std::string("MARROWFIND_DEV_CORVANE=") + MF_FAKE_SERVICE};
  auto first = start(service);
  ASSERT_TRUE(first->wait_for_page(budget_.left(kPageStart)));
  const auto counted = std::chrono::steady_clock::now() + budget_.left(180s);
  while (processes_of(MF_FAKE_SERVICE) != 1 && std::chrono::steady_clock::now() < counted) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(processes_of(MF_FAKE_SERVICE), 1u);

  auto second = start(service, {"--automation"});
  const std::string message = wait_for_message(*second, "already running");
  EXPECT_NE(message.find(data().string()), std::string::npos) << message;
  EXPECT_EQ(processes_of(MF_FAKE_SERVICE), 1u);
  second->request({{"op", "dismiss"}}, budget_.left(90s));
  const auto status = second->wait_exit(budget_.left(180s));
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->code, 0);
  EXPECT_EQ(processes_of(MF_FAKE_SERVICE), 1u);
  EXPECT_EQ(first->eval("return await window.marrowfind.app.version()", budget_.left(90s)), "0.1.0-beta.1");
}

}  // namespace
