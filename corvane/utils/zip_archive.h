#pragma once
// Reading members of a ZIP container (office documents) into memory, never unpacking to disk,
// with caps so that one crafted archive fails that archive and nothing else.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Caps on one member's uncompressed data. The ratio applies only once a member has grown past
// `ratio_floor_bytes`, so that large tables and other very regular parts stay readable.
struct ZipLimits {
  std::uint64_t max_member_bytes = 256ull << 20;  // 256 MiB
  double max_ratio = 100.0;                       // uncompressed : compressed
  std::uint64_t ratio_floor_bytes = 64ull << 20;  // 64 MiB
};

// An open ZIP archive. Not thread-safe; each reader opens its own.
class ZipArchive {
 public:
  // Opens the archive read-only; empty when the file is missing or no ZIP archive.
  static std::optional<ZipArchive> open(const std::filesystem::path& path, ZipLimits limits = {});

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // True when the archive holds a member of that exact name.
  bool contains(std::string_view name) const;

  // The member's uncompressed bytes. Empty when the member is missing, cannot be decompressed,
  // or passes a cap (declared or actual size above `max_member_bytes`, or a ratio above
  // `max_ratio`); reading stops at the cap, so no more than the cap is ever held. A cap that stops
  // a read is logged as a warning naming the archive, the member and the cap.
  std::optional<std::string> read(std::string_view name) const;

 private:
  struct Handle;
  explicit ZipArchive(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace corvane
