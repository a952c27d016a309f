#pragma once
// SHA-256 digests of files, for the content digest of presentation and spreadsheet records.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// An incremental SHA-256 computation. Not thread-safe; one per digest.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal characters. Call once, after the last update.
  std::string hex_digest();

 private:
  void block(const unsigned char* p);
  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The file read in blocks of 1 MiB. Throws ServiceError with the system's message when the file
// cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace corvane
