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

}  // namespace corvane::img
