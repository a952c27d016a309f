#pragma once
// Reading image files: JPEG (libjpeg-turbo), PNG (libpng), GIF (giflib, first frame), WebP
// (libwebp), TIFF (libtiff, first page) and BMP (our own reader of its uncompressed forms), picked
// by the file's leading bytes, whatever its name says. Every function may run on several threads
// at once.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "corvane/utils/image_ops.h"

namespace corvane::img {

// The most pixels an image may hold; a larger one is refused from its header, before any pixel
// memory is taken.
inline constexpr std::uint64_t kMaxImagePixels = 178'956'970;

// An image file that cannot be read: unknown format, damaged header, truncated data, too large.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImageInfo {
  std::string format;  // "JPEG", "PNG", "GIF", "WEBP", "TIFF", "BMP"
  int width = 0;
  int height = 0;
};

// Reads and checks the file's header without decoding its pixels. Throws ImageError.
ImageInfo probe_image(const std::filesystem::path& path);

// Decodes the whole image into grey, RGB or RGBA (8 bits a channel). Throws ImageError, also for
// data that ends early.
Image decode_image(const std::filesystem::path& path);

// The working memory of every image being decoded and worked on, all requests together: an image
// near the pixel cap needs most of it, so such images take their turns while small ones share it.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1} << 30;

// The working memory an image of `info` takes while it is decoded, captioned and tagged: 8 bytes a
// pixel (a TIFF's raster beside its decoded pixels; a decoded image beside its working copies), at
// most the whole budget.
std::uint64_t working_bytes(const ImageInfo& info);

// A share of kDecodeBudgetBytes, held while it lives. The constructor waits until the share is
// free; waiting requests are served in their order of arrival, so a large image is never passed
// over by small ones. Thread-safe.
class DecodeShare {
 public:
  explicit DecodeShare(std::uint64_t bytes);
  ~DecodeShare();
  DecodeShare(const DecodeShare&) = delete;
  DecodeShare& operator=(const DecodeShare&) = delete;

 private:
  std::uint64_t bytes_;
};

}  // namespace corvane::img
