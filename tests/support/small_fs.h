#pragma once
// Test support: a small file system of its own (a size-limited tmpfs mounted on a given folder),
// so that a test can fill it for real and then give it room again. Mounting needs the right to
// mount; a test skips when mount() refuses.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace mf::test {

class SmallFs {
 public:
  // Mounts a tmpfs of `bytes` (rounded up to whole pages) on the existing folder `where`; see ok().
  SmallFs(std::filesystem::path where, std::uint64_t bytes) : where_(std::move(where)) {
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, size_option(bytes).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  SmallFs(const SmallFs&) = delete;
  SmallFs& operator=(const SmallFs&) = delete;
  ~SmallFs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }

  // Whether the file system is mounted; else why not.
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Gives the file system `bytes` in all (more or less than now); false when the kernel refuses.
  bool resize(std::uint64_t bytes) {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, size_option(bytes).c_str()) == 0;
  }

  // Bytes in use now.
  std::uint64_t used() const {
    struct statvfs info {};
    if (::statvfs(where_.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) * info.f_frsize;
  }

 private:
  static std::string size_option(std::uint64_t bytes) { return "size=" + std::to_string(bytes); }

  std::filesystem::path where_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system of `folder` with a file there until no byte more fits; gives its path
// (removing it gives the room back).
inline std::filesystem::path fill_up(const std::filesystem::path& folder) {
  const auto filler = folder / "filler";
  FILE* out = std::fopen(filler.c_str(), "wb");
  if (out == nullptr) return filler;
  const std::string chunk(64 * 1024, 'x');
  while (std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size() && std::fflush(out) == 0) {
  }
  // What is left is smaller than a chunk: byte by byte.
  while (std::fputc('x', out) != EOF && std::fflush(out) == 0) {
  }
  std::fclose(out);
  return filler;
}

}  // namespace mf::test
