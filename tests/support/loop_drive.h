#pragma once
// Test support: a drive that is the same drive each time it is mounted (the same device, the same
// folders and files): a small ext2 image on a loop device. Setting one up needs mkfs.ext2 and the
// right to use loop devices; a test skips when ok() is false.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace mf::test {

class LoopDrive {
 public:
  // Makes an empty ext2 file system of `bytes` in the file `image` and sets up a loop device on it.
  // With `owner`, its top folder belongs to that user and group (an ordinary user writes on it).
  explicit LoopDrive(const std::filesystem::path& image, std::uint64_t bytes = 4 << 20, int owner = -1) {
    if (::truncate(image.c_str(), 0) != 0 && errno != ENOENT) {
      fail("the image cannot be made");
      return;
    }
    {
      const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        fail("the image cannot be made");
        return;
      }
      const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
      ::close(fd);
      if (!sized) {
        fail("the image cannot be sized");
        return;
      }
    }
    const std::string owned =
        owner >= 0 ? " -E root_owner=" + std::to_string(owner) + ":" + std::to_string(owner) : std::string();
    const std::string make = "mkfs.ext2 -q -F" + owned + " '" + image.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      fail("mkfs.ext2 is missing or failed");
      return;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      fail(std::string("no loop control: ") + std::strerror(errno));
      return;
    }
    // Another process may take the free device first: ask again.
    for (int attempt = 0; attempt < 20 && loop_fd_ < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      device_ = "/dev/loop" + std::to_string(number);
      const int loop = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
      if (loop < 0) break;
      const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
      const bool set = backing >= 0 && ::ioctl(loop, LOOP_SET_FD, backing) == 0;
      const int code = errno;
      if (backing >= 0) ::close(backing);
      if (set) {
        loop_fd_ = loop;
      } else {
        ::close(loop);
        if (code != EBUSY) break;
      }
    }
    const int code = errno;
    ::close(control);
    if (loop_fd_ < 0) fail(std::string("no loop device: ") + std::strerror(code));
  }
  LoopDrive(const LoopDrive&) = delete;
  LoopDrive& operator=(const LoopDrive&) = delete;
  ~LoopDrive() {
    for (const std::string& where : mounted_) ::umount2(where.c_str(), MNT_DETACH);
    if (loop_fd_ >= 0) {
      ::ioctl(loop_fd_, LOOP_CLR_FD, 0);  // when still busy, the kernel frees it once it is not
      ::close(loop_fd_);
    }
  }

  bool ok() const { return loop_fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Mounts the drive on the existing folder `where`; false (errno set) when refused.
  bool mount(const std::string& where) {
    if (::mount(device_.c_str(), where.c_str(), "ext2", 0, nullptr) != 0) return false;
    mounted_.push_back(where);
    return true;
  }
  // Unmounts it from `where`; false (errno set) when refused. With `went`, also tells whether its
  // file system went with it, so that the watches on it ended: it stays while anything else still
  // holds it, such as a mount namespace that a sandboxed process (a web view's) copied while it was
  // mounted, and then no watch on it hears of the unmount.
  bool unmount(const std::string& where, bool* went = nullptr) {
    const int watching = went != nullptr ? ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK) : -1;
    if (watching >= 0) ::inotify_add_watch(watching, where.c_str(), IN_ONLYDIR);
    const bool done = ::umount2(where.c_str(), 0) == 0;
    const int code = errno;
    if (done) std::erase(mounted_, where);
    if (went != nullptr) {
      // The file system ends, and tells its watches, before the unmount returns.
      *went = false;
      alignas(inotify_event) char events[4096];
      const ssize_t length = watching >= 0 ? ::read(watching, events, sizeof events) : -1;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_UNMOUNT) != 0) *went = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (watching >= 0) ::close(watching);
    errno = code;
    return done;
  }

 private:
  void fail(std::string why) { error_ = std::move(why); }

  std::string device_;
  int loop_fd_ = -1;
  std::vector<std::string> mounted_;
  std::string error_;
};

}  // namespace mf::test
