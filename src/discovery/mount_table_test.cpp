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
  EXPECT_EQ(parse_mountinfo(text),
            (std::vector<Mount>{
                {21, "/proc"}, {36, "/media/me/MY DRIVE"}, {37, "/mnt/tab\tand\\slash"}, {38, "/bound\n"}}));
}

TEST(MountTable, ChangesNameThePlacesWhoseMountsCameOrWent) {
  const std::vector<Mount> before = {{1, "/"}, {5, "/media/a"}, {6, "/staging"}, {7, "/docs/usb"}};
  const std::vector<Mount> after = {{1, "/"}, {6, "/docs"}, {8, "/docs/usb"}, {9, "/media/b"}};
  const MountChanges changes = mount_changes(before, after);
  // /media/a went; the drive on /staging moved to /docs; /docs/usb was unmounted and mounted again.
  EXPECT_EQ(changes.unmounted, (std::vector<std::string>{"/media/a", "/staging", "/docs/usb"}));
  EXPECT_EQ(changes.mounted, (std::vector<std::string>{"/docs", "/docs/usb", "/media/b"}));
  EXPECT_TRUE(mount_changes(after, after).empty());

  // The drive on top of two on one place unmounted: the one beneath shows there now.
  const MountChanges uncovered =
      mount_changes({{1, "/"}, {5, "/docs"}, {6, "/docs"}}, {{1, "/"}, {5, "/docs"}});
  EXPECT_EQ(uncovered.unmounted, std::vector<std::string>{"/docs"});
  EXPECT_EQ(uncovered.mounted, std::vector<std::string>{"/docs"});
}

}  // namespace
}  // namespace mf
