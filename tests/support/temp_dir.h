#pragma once
// Test support: a fresh folder under the system's temporary folder, removed with everything in it
// when the object goes away, and whole-file reads and writes.

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace mf::test {

// Writes `bytes` to `file`, replacing it.
inline void write_bytes(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The whole content of `file` ("" when it cannot be read).
inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The modification time of `file` in whole seconds (0 when it cannot be read).
inline std::int64_t mtime_seconds(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return info.st_mtim.tv_sec;
}

// Sets the access and modification times of `file` to `seconds` (whole seconds): a change the
// modification time shows without waiting for the clock to reach a new second.
inline void set_mtime(const std::filesystem::path& file, std::int64_t seconds) {
  struct utimbuf times {};
  times.actime = times.modtime = static_cast<time_t>(seconds);
  ::utime(file.c_str(), &times);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "marrowfind-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `bytes` to the file `name` inside the folder and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    const auto file = path_ / name;
    write_bytes(file, bytes);
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace mf::test
