#include "discovery/mount_table.h"

#include <gtest/gtest.h>

namespace mf {
namespace {

TEST(MountTable, ReadsIdsAndPlacesWithTheKernelsEscapesUndone) {
  const std::string text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "36 27 0:31 / /media/me/MY\\040DRIVE rw - vfat /dev/sdb1 rw\n"
      "37 27 0:32 / /mnt/tab\\011and\\134slash rw - tmpfs tmpfs rw\n"
      "not a line of the table\n"
      "x 27 0:33 / /bad rw - tmpfs tmpfs rw\n"
      "38 27 0:34 /sub /bound\\012 rw shared:1 - ext4 /dev/sda1 rw";
  EXPECT_EQ(parse_mountinfo(text), (std::vector<Mount>{{21, "0:20", "/", "/proc"},
                                                       {36, "0:31", "/", "/media/me/MY DRIVE"},
                                                       {37, "0:32", "/", "/mnt/tab\tand\\slash"},
                                                       {38, "0:34", "/sub", "/bound\n"}}));
}

// The kernel hands a new mount the id it just freed: another drive, or another folder of one,
// mounted where one was unmounted between two readings still reads as a change.
TEST(MountTable, AnIdUsedAgainForAnotherDriveIsAChange) {
  const Mount root{1, "8:1", "/", "/"};
  const std::vector<Mount> before = {root, {40, "0:50", "/", "/docs/usb"}, {41, "7:0", "/", "/docs/bound"}};
  for (const Mount& again : {Mount{40, "0:51", "/", "/docs/usb"}, Mount{40, "0:50", "/other", "/docs/usb"}}) {
    const MountChanges changes = mount_changes(before, {root, again, before[2]});
    EXPECT_EQ(changes.unmounted, std::vector<std::string>{"/docs/usb"}) << again.device << again.root;
    EXPECT_EQ(changes.mounted, std::vector<std::string>{"/docs/usb"}) << again.device << again.root;
  }
}

TEST(MountTable, ChangesNameThePlacesWhoseMountsCameOrWent) {
  const auto at = [](long id, std::string point) { return Mount{id, "0:" + std::to_string(id), "/", point}; };
  const std::vector<Mount> before = {at(1, "/"), at(5, "/media/a"), at(6, "/staging"), at(7, "/docs/usb")};
  const std::vector<Mount> after = {at(1, "/"), at(6, "/docs"), at(8, "/docs/usb"), at(9, "/media/b")};
  const MountChanges changes = mount_changes(before, after);
  // /media/a went; the drive on /staging moved to /docs; /docs/usb was unmounted and mounted again.
  EXPECT_EQ(changes.unmounted, (std::vector<std::string>{"/media/a", "/staging", "/docs/usb"}));
  EXPECT_EQ(changes.mounted, (std::vector<std::string>{"/docs", "/docs/usb", "/media/b"}));
  EXPECT_TRUE(mount_changes(after, after).empty());

  // The drive on top of two on one place unmounted: the one beneath shows there now.
  const MountChanges uncovered =
      mount_changes({at(1, "/"), at(5, "/docs"), at(6, "/docs")}, {at(1, "/"), at(5, "/docs")});
  EXPECT_EQ(uncovered.unmounted, std::vector<std::string>{"/docs"});
  EXPECT_EQ(uncovered.mounted, std::vector<std::string>{"/docs"});
}

}  // namespace
}  // namespace mf
