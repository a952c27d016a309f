// The desktop actions against stand-in openers and file managers on a temporary PATH: what would be
// started with which arguments, what is refused, and the data URLs of real files.

#include "commands/desktop_actions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_programs.h"
#include "tests/support/in_child.h"
#include "tests/support/place_swapper.h"
#include "tests/support/result_assert.h"
#include "tests/support/service_client_fixtures.h"
#include "tests/support/temp_dir.h"
#include "utils/paths.h"

namespace mf::commands {
namespace {

using mf::test::FakePrograms;
using mf::test::TempDir;
using mf::test::write_bytes;
using Args = std::vector<std::string>;

class DesktopActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder() + "/sub");
    write_bytes(file(), "report");
  }
  std::string folder() const { return (tmp_ / "Documents").string(); }
  std::string file() const { return folder() + "/sub/report.pdf"; }
  std::vector<std::string> folders() const { return {folder(), (tmp_.path() / "Other").string()}; }

  TempDir tmp_;
  FakePrograms programs_;
};

TEST_F(DesktopActionsTest, WebAddressesGoToTheFirstOpenerOthersAreRefused) {
  programs_.add_recorder("xdg-open");
  programs_.add_recorder("gio");
  ASSERT_OK(open_url("https://example.org/help?a=1#x"));
  EXPECT_EQ(programs_.recorded("xdg-open"), Args{"https://example.org/help?a=1#x"});
  EXPECT_FALSE(programs_.ran("gio"));

  for (const std::string url : {"file:///etc/passwd", "/etc/passwd", "--help", "-x", "javascript:alert(1)",
                                "http://", "https:///path", "http://exa mple.org", "ftp://example.org", ""}) {
    auto refused = open_url(url);
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.error(), "Only http and https addresses can be opened: " + url);
  }
  EXPECT_TRUE(is_web_address("HTTP://Example.org"));
}

TEST_F(DesktopActionsTest, OpenerFallsBackInOrderAndReportsWhenNoneStarts) {
  auto none = open_url("http://example.org");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No desktop opener could be started (tried xdg-open, gio, gnome-open, kde-open)");

  programs_.add_recorder("kde-open");
  programs_.add_recorder("gio");
  ASSERT_OK(open_url("http://example.org"));
  EXPECT_EQ(programs_.recorded("gio"), (Args{"open", "http://example.org"}));
  EXPECT_FALSE(programs_.ran("kde-open"));
}

TEST_F(DesktopActionsTest, PathsOutsideTheMonitoredFoldersAreRefused) {
  programs_.add_recorder("xdg-open");
  programs_.add_recorder("nautilus");
  write_bytes(tmp_ / "outside.pdf", "x");
  const std::string outside = (tmp_ / "outside.pdf").string();
  const std::string climbing = folder() + "/../outside.pdf";
  const std::string lookalike = folder() + "-old";
  std::filesystem::create_directories(lookalike);
  for (const std::string& path : {outside, climbing, lookalike}) {
    for (auto action : {open_path_default, show_in_folder}) {
      auto refused = action(path, folders());
      ASSERT_FALSE(refused.ok()) << path;
      EXPECT_EQ(refused.error(), "Path not found: " + path);
    }
  }
  // A relative path that exists from the working folder is refused too: it could read as an option.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(folder());
  auto relative = open_path_default("sub", folders());
  std::filesystem::current_path(old_cwd);
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error(), "Path not found: sub");
  EXPECT_FALSE(programs_.ran("xdg-open"));
  EXPECT_FALSE(programs_.ran("nautilus"));
}

// The one path check: links and ".." are followed before the inside test, control characters are
// refused, and a forbidden path gets the same text as a missing one.
TEST_F(DesktopActionsTest, PathCheckResolvesLinksAndRefusesWhatLeadsOut) {
  namespace fs = std::filesystem;
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "secret.txt", "secret");
  write_bytes(outside / "photo.png", "\x89PNG");
  fs::create_symlink(outside / "secret.txt", folder() + "/x.png");
  fs::create_symlink("/proc/self/environ", folder() + "/environ.png");
  fs::create_directory_symlink("../outside", folder() + "/linkdir");
  fs::create_symlink(folder() + "/gone", folder() + "/dangling.png");
  fs::create_symlink(file(), folder() + "/alias.pdf");
  fs::create_symlink(tmp_.path(), tmp_ / "docs-link");

  struct Case {
    std::string path;
    std::string resolved;  // empty: refused with "Path not found: " + path
  };
  const std::vector<Case> cases = {
      {file(), file()},
      {folder(), folder()},
      {folder() + "/alias.pdf", file()},              // a link that stays inside
      {folder() + "/sub/../sub/report.pdf", file()},  // ".." that stays inside
      {(tmp_ / "docs-link" / "Documents" / "sub" / "report.pdf").string(), file()},  // a link above it
      {folder() + "/x.png", ""},                 // a link to a file outside
      {folder() + "/environ.png", ""},           // a link to the process's environment
      {folder() + "/linkdir", ""},               // a link to a folder outside
      {folder() + "/linkdir/secret.txt", ""},    // a file through that link
      {folder() + "/dangling.png", ""},          // a link to nothing
      {folder() + "/..", ""},                    // the parent of a monitored folder
      {folder() + "/gone.pdf", ""},              // missing: the same text
      {folder() + std::string("/..\0", 4), ""},  // NUL
      {folder() + "/sub/report.pdf\n", ""},      // line feed
      {folder() + "/sub/report.pdf\x1b", ""},    // escape
      {folder() + "/sub\x7f", ""},               // DEL
      {"sub/report.pdf", ""},                    // relative
      {"", ""},
      {"/proc/self/environ", ""},
  };
  for (const Case& c : cases) {
    const auto checked = open_inside_folders(c.path, folders());
    if (c.resolved.empty()) {
      ASSERT_FALSE(checked.ok()) << c.path;
      EXPECT_EQ(checked.error(), "Path not found: " + c.path);
    } else {
      ASSERT_OK(checked) << c.path;
      EXPECT_EQ(checked->path(), c.resolved);
    }
  }
  // A monitored folder named through a link counts as itself.
  ASSERT_OK(open_inside_folders(file(), {(tmp_ / "docs-link" / "Documents").string()}));
}

TEST_F(DesktopActionsTest, LinksOutOfTheFoldersAreNeitherReadNorOpenedNorShown) {
  namespace fs = std::filesystem;
  programs_.add_recorder("xdg-open");
  programs_.add_recorder("nautilus");
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  write_bytes(outside / "secret.txt", "secret");
  write_bytes(outside / "photo.png", "\x89PNG");
  fs::create_symlink(outside / "secret.txt", folder() + "/x.png");
  fs::create_symlink(outside / "photo.png", folder() + "/y.png");
  fs::create_symlink("/proc/self/environ", folder() + "/environ.png");
  fs::create_directory_symlink("../outside", folder() + "/linkdir");
  for (const std::string& path :
       {folder() + "/x.png", folder() + "/y.png", folder() + "/environ.png", folder() + "/linkdir",
        folder() + "/linkdir/photo.png", folder() + std::string("/..\0", 4)}) {
    auto read = read_file_as_data_url(path, folders());
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error(), "Path not found: " + path);
    for (auto action : {open_path_default, show_in_folder}) {
      auto refused = action(path, folders());
      ASSERT_FALSE(refused.ok()) << path;
      EXPECT_EQ(refused.error(), "Path not found: " + path);
    }
  }
  EXPECT_FALSE(programs_.ran("xdg-open"));
  EXPECT_FALSE(programs_.ran("nautilus"));

  // Inside, the image type is judged on the file a link leads to, not on the link's name.
  write_bytes(folder() + "/real.jpg", "abc");
  write_bytes(folder() + "/notes.txt", "plain");
  fs::create_symlink(folder() + "/real.jpg", folder() + "/thumb.png");
  fs::create_symlink(folder() + "/notes.txt", folder() + "/notes.png");
  auto thumb = read_file_as_data_url(folder() + "/thumb.png", folders());
  ASSERT_OK(thumb);
  EXPECT_EQ(*thumb, "data:image/jpeg;base64,YWJj");
  auto notes = read_file_as_data_url(folder() + "/notes.png", folders());
  ASSERT_FALSE(notes.ok());
  EXPECT_EQ(notes.error(), "read failed: not an image file");
  // The opener gets the resolved path.
  ASSERT_OK(open_path_default(folder() + "/thumb.png", folders()));
  EXPECT_EQ(programs_.recorded("xdg-open"), Args{folder() + "/real.jpg"});
}

// A folder on the way to a file is swapped for a link to an outside folder and back, over and
// over, while the file is read, opened and shown: whatever moment the swap meets, the file outside
// is never read and its path never reaches a program.
TEST_F(DesktopActionsTest, AFolderSwappedForALinkNeverLeadsOut) {
  namespace fs = std::filesystem;
  const fs::path outside = tmp_ / "OUT";
  const fs::path sub = fs::path(folder()) / "sub";
  fs::create_directories(outside);
  write_bytes(sub / "img.png", "inside");
  write_bytes(outside / "img.png", "outside");
  const std::string target = (sub / "img.png").string();
  const std::string inside_url = "data:image/png;base64," + base64_encode("inside");
  const std::string outside_url = "data:image/png;base64," + base64_encode("outside");

  // The folder and a link to the outside folder trade places in one step, so that the name is
  // always there and leads in or out by turns.
  const fs::path link = fs::path(folder()) / "sub.link";
  fs::create_directory_symlink(outside, link);
  mf::test::PlaceSwapper swapper(sub, link);
  const std::string real_folder = fs::canonical(folder()).string();
  int reads = 0, inside = 0, leaked = 0, opened_outside = 0;
  // Several thousand tries, and on until the swap has come round often enough to meet them.
  while ((reads < 4000 || swapper.swaps() < 2000) && !swapper.failed()) {
    ++reads;
    auto url = read_file_as_data_url(target, folders());
    if (url && *url == inside_url) ++inside;
    if (url && *url == outside_url) ++leaked;
    auto opened = open_inside_folders(target, folders());
    if (opened && !mf::path_within(opened->path(), real_folder)) ++opened_outside;
  }
  swapper.stop();
  ASSERT_FALSE(swapper.failed()) << "the folder and the link could not trade places";
  EXPECT_EQ(leaked, 0) << "of " << reads << " reads";
  EXPECT_GT(inside, 0) << "the file is read while its folder is in place";
  EXPECT_EQ(opened_outside, 0) << "of " << reads << " checks";
}

TEST_F(DesktopActionsTest, MissingPathsAreNotFound) {
  const std::string missing = folder() + "/gone.pdf";
  for (auto action : {open_path_default, show_in_folder}) {
    auto failed = action(missing, folders());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Path not found: " + missing);
  }
  auto read = read_file_as_data_url(missing, folders());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Path not found: " + missing);
}

TEST_F(DesktopActionsTest, OpenPathDefaultHandsTheAbsolutePathToTheOpenerAndReapsIt) {
  programs_.add_recorder("xdg-open");
  ASSERT_OK(open_path_default(file(), folders()));
  EXPECT_EQ(programs_.recorded("xdg-open"), Args{file()});
  // Nothing waits for the opener, yet once it ends it leaves no zombie behind.
  const pid_t pid = programs_.recorded_pid("xdg-open");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(
      mf::test::eventually([pid] { return !mf::test::process_exists(pid); }, std::chrono::seconds(10)));
}

TEST_F(DesktopActionsTest, ShowInFolderPicksTheFirstFileManagerOnThePath) {
  struct Case {
    std::vector<std::string> installed;
    std::string started;
    Args args;
  };
  const std::string parent = folder() + "/sub";
  const std::vector<Case> cases = {
      {{"nautilus", "nemo", "thunar"}, "nautilus", {"--select", file()}},
      {{"nemo", "dolphin"}, "nemo", {"--select", file()}},
      {{"dolphin", "thunar"}, "dolphin", {"--select", file()}},
      {{"thunar"}, "thunar", {"--select", parent}},
      {{}, "xdg-open", {parent}},
  };
  for (const Case& c : cases) {
    FakePrograms programs;
    programs.add_recorder("xdg-open");
    for (const auto& name : c.installed) programs.add_recorder(name);
    ASSERT_OK(show_in_folder(file(), folders())) << c.started;
    EXPECT_EQ(programs.recorded(c.started), c.args) << c.started;
  }
}

TEST_F(DesktopActionsTest, ShowInFolderOfAFolderOpensItsParent) {
  programs_.add_recorder("thunar");
  ASSERT_OK(show_in_folder(folder() + "/sub/", folders()));
  EXPECT_EQ(programs_.recorded("thunar"), (Args{"--select", folder()}));
}

TEST_F(DesktopActionsTest, ShowInFolderSkipsAManagerThatCannotStart) {
  programs_.add_recorder("dolphin");
  programs_.add("nautilus", "exit 0");
  ::chmod((programs_.dir() / "nautilus").c_str(), 0644);  // on the PATH but not executable
  ASSERT_OK(show_in_folder(file(), folders()));
  EXPECT_EQ(programs_.recorded("dolphin"), (Args{"--select", file()}));

  FakePrograms empty;
  auto failed = show_in_folder(file(), folders());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

TEST_F(DesktopActionsTest, DataUrlsOfImageFiles) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"photo.PNG", "\x89PNG", "data:image/png;base64,iVBORw=="},
      {"a.jpeg", "abc", "data:image/jpeg;base64,YWJj"},
      {"b.JPG", "ab", "data:image/jpeg;base64,YWI="},
      {"c.gif", "", "data:image/gif;base64,"},
      {"d.svg", "<svg/>", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"e.tif", "x", "data:image/tiff;base64,eA=="},
      {"f.webp", "xy", "data:image/webp;base64,eHk="},
      {"g.bmp", "BM", "data:image/bmp;base64,Qk0="},
      {"h.ico", "ico", "data:application/octet-stream;base64,aWNv"},  // an image type without a table entry
  };
  for (const Case& c : cases) {
    const std::string path = folder() + "/" + c.name;
    write_bytes(path, c.bytes);
    auto url = read_file_as_data_url(path, folders());
    ASSERT_OK(url) << c.name;
    EXPECT_EQ(*url, c.expected) << c.name;
  }
  EXPECT_EQ(image_mime_type("/a/noextension"), "application/octet-stream");
  EXPECT_EQ(image_mime_type("/a/.png"), "application/octet-stream");
  EXPECT_EQ(base64_encode(std::string("\0\xff\xfe\x01", 4)), "AP/+AQ==");
}

TEST_F(DesktopActionsTest, DataUrlsServeOnlySmallRegularImageFilesInsideTheFolders) {
  std::filesystem::create_directories(folder() + "/album.png");
  write_bytes(folder() + "/notes.txt", "plain");
  write_bytes(folder() + "/noextension", "plain");
  write_bytes(tmp_ / "outside.png", "png");
  ASSERT_EQ(::mkfifo((folder() + "/pipe.png").c_str(), 0644), 0);
  {
    std::ofstream big(folder() + "/big.png", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxDataUrlFileBytes));
    big.put('x');  // one byte over the limit, sparse
  }
  {
    std::ofstream limit(folder() + "/limit.png", std::ios::binary);
    limit.seekp(static_cast<std::streamoff>(kMaxDataUrlFileBytes - 1));
    limit.put('x');  // exactly at the limit
  }

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {folder() + "/album.png", "read failed: Is a directory (os error 21)"},
      {folder() + "/notes.txt", "read failed: not an image file"},
      {folder() + "/noextension", "read failed: not an image file"},
      {folder() + "/pipe.png", "read failed: not a regular file"},
      {folder() + "/big.png", "read failed: the file is larger than 25 MiB"},
      {(tmp_ / "outside.png").string(), "Path not found: " + (tmp_ / "outside.png").string()},
      {folder() + "/../outside.png", "Path not found: " + folder() + "/../outside.png"},
  };
  for (const Case& c : cases) {
    auto read = read_file_as_data_url(c.path, folders());
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.error(), c.error) << c.path;
  }
  auto limit = read_file_as_data_url(folder() + "/limit.png", folders());
  ASSERT_OK(limit);
  EXPECT_EQ(limit->size(), std::string("data:image/png;base64,").size() + kMaxDataUrlFileBytes / 3 * 4 + 4);
}

}  // namespace
}  // namespace mf::commands
