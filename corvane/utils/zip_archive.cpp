/*
 * Reads members of a ZIP archive through libzip into strings, under the caps of ZipLimits. open()
 * puts the libzip handle, the path (used in log messages) and the limits into a Handle owned by
 * the ZipArchive. read() finds a member by exact name and checks its declared size against the
 * caps. It then inflates the member in 64 KiB chunks, checking the caps again after each chunk,
 * and drops the partial data when a cap is passed or decompression fails.
 */
#include "corvane/utils/zip_archive.h"

#include <fmt/format.h>
#include <zip.h>

#include "corvane/config/logging.h"

namespace corvane {
namespace {

// Built on first use and shared by every archive.
const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.utils.zip_archive");
  return instance;
}

}  // namespace

struct ZipArchive::Handle {
  zip_t* archive = nullptr;
  std::filesystem::path path;
  ZipLimits limits;
  ~Handle() {
    // zip_discard closes the archive without writing anything back to it.
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

// libzip's error code is ignored; every failure to open gives an empty result.
std::optional<ZipArchive> ZipArchive::open(const std::filesystem::path& path, ZipLimits limits) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::nullopt;
  auto handle = std::make_unique<Handle>();
  handle->archive = archive;
  handle->path = path;
  handle->limits = limits;
  return ZipArchive(std::move(handle));
}

bool ZipArchive::contains(std::string_view name) const {
  const std::string n(name);
  // Flags 0 ask for a case-sensitive match of the full name.
  return zip_name_locate(handle_->archive, n.c_str(), 0) >= 0;
}

std::optional<std::string> ZipArchive::read(std::string_view name) const {
  const ZipLimits& limits = handle_->limits;
  const std::string n(name);
  const zip_int64_t index = zip_name_locate(handle_->archive, n.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(handle_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) return std::nullopt;
  // The compressed size bounds the ratio; a stored member has a ratio of 1.
  const std::uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  // Logs the cap `size` passes and gives false; true when it passes none.
  const auto within_caps = [&](std::uint64_t size) {
    if (size > limits.max_member_bytes) {
      logger().warning(fmt::format("{} in {} is larger than {} bytes uncompressed: not read", n,
                                   handle_->path.string(), limits.max_member_bytes));
      return false;
    }
    // An unknown compressed size counts as 0, so a member past the floor then always fails the
    // ratio check. For example, with the defaults a 70 MiB member of 500 KiB compressed (about
    // 143:1) is refused, while a 60 MiB one stays under the floor and is read whatever its ratio.
    if (size > limits.ratio_floor_bytes &&
        static_cast<double>(size) > limits.max_ratio * static_cast<double>(compressed)) {
      logger().warning(fmt::format("{} in {} inflates more than {}:1 beyond {} bytes: not read", n,
                                   handle_->path.string(), limits.max_ratio, limits.ratio_floor_bytes));
      return false;
    }
    return true;
  };
  // The declared size may lie, so the caps are checked again while reading.
  if ((st.valid & ZIP_STAT_SIZE) && !within_caps(st.size)) return std::nullopt;

  zip_file_t* file = zip_fopen_index(handle_->archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::nullopt;
  std::string out;
  // The reservation is bounded by max_member_bytes, because the declared size was checked just
  // before.
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    // Checks the bytes actually inflated so far, so a member whose declared size is small but
    // whose data is not still stops at a cap.
    if (!within_caps(out.size())) {
      ok = false;
      break;
    }
  }
  // The file is closed on every way out of the loop before the result is chosen.
  zip_fclose(file);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace corvane
