#pragma once
// What the image decoders share (image_jpeg.cpp, image_png.cpp, image_gif.cpp, image_webp.cpp,
// image_tiff.cpp, image_bmp.cpp): the open file they read a piece at a time, the size checks and the
// pixel memory. Internal to the image reading of image_io.h; nothing else includes it. Each decoder
// reads the header into `header` and, unless `header_only`, decodes the pixels; it throws ImageError
// (or what the file's interrupt throws). Any thread, one File per thread.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/utils/image_io.h"

namespace corvane::img::detail {

using Bytes = std::vector<std::uint8_t>;

// Rows decoded between two checks for an interrupt.
inline constexpr int kRowsBetweenChecks = 256;

// The most pixel memory zeroed between two checks for an interrupt.
inline constexpr std::size_t kFillBandBytes = std::size_t{16} << 20;

// An image file open for reading; the decoders read it a piece at a time, from its start.
class File {
 public:
  explicit File(const std::filesystem::path& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::FILE* get() const { return file_; }
  std::uint64_t size() const { return size_; }

  // The header a request's share of the budget was reckoned from, when there is one.
  void expect(const ImageInfo* charged) { charged_ = charged; }

  // Asked between bands of rows while the pixels are decoded.
  void interrupt_with(const Interrupt& interrupt) { interrupt_ = &interrupt; }
  void check_interrupt() const {
    if (interrupt_ != nullptr && *interrupt_) (*interrupt_)();
  }
  const Interrupt* interrupt() const { return interrupt_; }

  // Refuses a header that needs more than the one the request was charged for: the file changed
  // after it was probed.
  void admit(const ImageInfo& found) const;

  // The most working memory the read may take: the request's share of the budget, or the whole
  // budget while the header is probed for it.
  std::uint64_t share() const;

  // Up to `count` bytes from `offset`: fewer at the end of the file.
  Bytes read_at(std::uint64_t offset, std::size_t count) const;

  // Exactly `count` bytes into `into`; false when the file ends first.
  bool read_exactly(std::uint64_t offset, std::uint8_t* into, std::size_t count) const;

  void rewind() const;

 private:
  std::FILE* file_;
  std::uint64_t size_ = 0;
  const ImageInfo* charged_ = nullptr;
  const Interrupt* interrupt_ = nullptr;
};

std::uint64_t pixels_of(const ImageInfo& info);

// Throws "the image has no pixels" or the pixel cap's refusal.
void check_size(std::int64_t width, std::int64_t height);

// The pixel memory of the image `info` describes, once `file` admits it, zeroed a band at a time
// with the file's interrupt asked between bands.
Image blank(const File& file, const ImageInfo& info);

// The most libpng may take for one ancillary chunk (a colour profile, inflated): above any profile
// a PNG carries and above libpng's own default of 8,000,000 bytes. A longer ancillary chunk is
// passed over, as libpng passes over one it has no room for.
inline constexpr std::uint32_t kPngChunkBytes = std::uint32_t{8} << 20;

// The most ancillary chunks libpng keeps of a PNG: text, suggested palettes and unknown chunks are
// never kept, so no file reaches it.
inline constexpr std::uint32_t kPngCachedChunks = 64;

// What the ancillary chunks libpng keeps of a PNG may take at once: its colour profile, the buffer
// it is inflated into and the copy kept of it.
inline constexpr std::uint64_t kPngAncillaryBytes = 2 * std::uint64_t{kPngChunkBytes};

// "The image is too large to read: W × H".
std::string too_large_text(std::int64_t width, std::int64_t height);

// What libtiff takes to read the first directory of the TIFF `file` (its tags and the tables of
// its strips or tiles), found from the directory's entries before libtiff reads them; 0 when they
// cannot be read (libtiff then says why). Throws too_large_text when that alone is more than the
// whole decode budget.
std::uint64_t tiff_directory_bytes(const File& file);

inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

Image jpeg(const File& file, bool header_only, ImageInfo& header);
Image png(const File& file, bool header_only, ImageInfo& header);
Image gif(const File& file, bool header_only, ImageInfo& header);
Image webp(const File& file, bool header_only, ImageInfo& header);
Image tiff(const File& file, bool header_only, ImageInfo& header);
Image bmp(const File& file, bool header_only, ImageInfo& header);

}  // namespace corvane::img::detail
