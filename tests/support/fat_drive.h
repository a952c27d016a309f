#pragma once
// Test support: a drive whose file system ignores the case of names, as most USB sticks and memory
// cards have: a FAT image (mkfs.fat) mounted read-write through FUSE (fusefat), the same drive each
// time it is mounted. While it is not mounted, its files are changed in the image with mtools, as on
// another machine. Needs the Debian packages dosfstools, fusefat and mtools and the right to mount
// (/dev/fuse); a test skips with error() when ok() is false or a mount is refused. The daemon of
// each mount runs until that mount is unmounted, and its writes are in the image before it ends.
// What fusefat does, as seen: it finds a name under any case and lists it as written (a name it
// writes gets a long name; a short name that mtools writes with lower-case flags it lists in upper
// case); it gives a file another inode number for each spelling it is looked up by. Its writing is
// experimental: a file renamed through the mount keeps its data and its listing, but its clusters
// read as free in the allocation table, so the next file written may take them; and a folder renamed
// through it is lost. So a test writes everything the drive is to hold before it renames a file
// through the mount, keeps such files within one cluster (512 bytes), and renames folders with
// rename_unmounted. One thread at a time.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"

namespace mf::test {

class FatDrive {
 public:
  // How long one outside program (mkfs.fat, an mtools command) and one mount may take.
  static constexpr std::chrono::seconds kToolLimit{60};

  // Makes an empty FAT32 file system of `bytes` (at least 33 MiB) in the file `image`: its root
  // folder, unlike FAT16's, holds any number of names.
  explicit FatDrive(std::filesystem::path image, std::uint64_t bytes = 64 << 20) : image_(std::move(image)) {
    for (const char* tool : {"mkfs.fat", "fusefat", "mren"}) {
      if (!common::find_executable(tool)) {
        error_ = std::string(tool) + " is missing (the packages dosfstools, fusefat and mtools)";
        return;
      }
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      error_ = "/dev/fuse cannot be used here";
      return;
    }
    std::error_code ignored;
    std::filesystem::remove(image_, ignored);
    const std::string kib = std::to_string(bytes / 1024);
    ok_ = tool({"mkfs.fat", "-F", "32", "-C", image_.string(), kib});
  }
  FatDrive(const FatDrive&) = delete;
  FatDrive& operator=(const FatDrive&) = delete;
  ~FatDrive() {
    for (auto& [where, daemon] : daemons_) {
      ::umount2(where.c_str(), MNT_DETACH);
      daemon.kill(SIGKILL);
      daemon.wait();
    }
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Mounts the drive on the existing folder `where` and waits until the mount answers; false with
  // error() set when it cannot.
  bool mount(const std::string& where) {
    const auto fusefat = common::find_executable("fusefat");
    common::SpawnOptions options;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = common::StdioMode::Null;
    common::SpawnResult started =
        common::ChildProcess::spawn({fusefat->string(), "-f", "-o", "rw+", image_.string(), where}, options);
    if (!started.child) {
      error_ = started.error;
      return false;
    }
    common::ChildProcess daemon = std::move(*started.child);
    const auto end = std::chrono::steady_clock::now() + kToolLimit;
    while (!mounted_at(where)) {
      if (auto ended = daemon.try_wait()) {
        error_ = "fusefat ended before it mounted (exit " + std::to_string(ended->code) + ")";
        return false;
      }
      if (std::chrono::steady_clock::now() > end) {
        error_ = "fusefat did not mount within the limit";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct stat info {};
    if (::stat(where.c_str(), &info) != 0) {
      error_ = "the mount does not answer";
      ::umount2(where.c_str(), MNT_DETACH);
      return false;
    }
    daemons_.insert_or_assign(where, std::move(daemon));
    return true;
  }

  // Unmounts the drive from `where` and waits for its daemon to end; false (errno set) when the
  // unmount is refused.
  bool unmount(const std::string& where) {
    if (::umount2(where.c_str(), 0) != 0) return false;
    const auto daemon = daemons_.find(where);
    if (daemon == daemons_.end()) return true;
    // It ends once its file system has ended; one that something else still holds is ended here.
    const auto end = std::chrono::steady_clock::now() + kToolLimit;
    while (!daemon->second.try_wait()) {
      if (std::chrono::steady_clock::now() > end) {
        daemon->second.kill(SIGKILL);
        daemon->second.wait();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    daemons_.erase(daemon);
    return true;
  }

  // While the drive is not mounted: renames `from` to `to` (paths from the drive's root, such as
  // "/notes.txt"), also when they differ only in case. False with error() set when mtools fails.
  bool rename_unmounted(const std::string& from, const std::string& to) {
    // mtools takes a name that differs only in case for a clash: by way of a third name.
    const std::string between = from + ".renaming";
    return tool({"mren", "-i", image_.string(), "::" + from, "::" + between}) &&
           tool({"mren", "-i", image_.string(), "::" + between, "::" + to});
  }

 private:
  // Whether the mount table lists a FUSE mount on `where`.
  static bool mounted_at(const std::string& where) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      if (point != where) continue;
      const auto dash = line.find(" - ");
      if (dash != std::string::npos && line.compare(dash + 3, 5, "fuse.") == 0) return true;
    }
    return false;
  }

  bool tool(const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full[0] = common::find_executable(argv[0])->string();
    common::RunOptions options;
    options.timeout = kToolLimit;
    // fusefat leaves the table's second entry in a state that mtools refuses to read unless told.
    options.extra_env = {"MTOOLS_SKIP_CHECK=1"};
    const common::RunResult ran = common::run_process(full, options);
    if (ran.started && ran.status.success()) return true;
    error_ = argv[0] + " failed: " + (ran.started ? ran.err + ran.out : ran.error);
    return false;
  }

  std::filesystem::path image_;
  bool ok_ = false;
  std::string error_;
  std::map<std::string, common::ChildProcess> daemons_;  // mount point -> its fusefat
};

}  // namespace mf::test
