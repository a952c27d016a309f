#include <png.h>

#include <string>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

// libpng's simplified reader, freed however the read ends (freeing it twice does nothing).
struct PngReader {
  png_image image{};
  PngReader() { image.version = PNG_IMAGE_VERSION; }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() { png_image_free(&image); }
};

}  // namespace

Image png(const File& file, bool header_only, ImageInfo& header) {
  PngReader reader;
  png_image& png = reader.image;
  if (!png_image_begin_read_from_stdio(&png, file.get())) throw ImageError(png.message);
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  png.format =
      colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_GRAY);
  // libpng works a row at a time: the row as stored (at most 8 bytes a pixel) and its previous one.
  header = {"PNG", static_cast<int>(png.width), static_cast<int>(png.height),
            static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(png.format)),
            std::uint64_t{png.width} * 16 + (1u << 16)};
  check_size(png.width, png.height);
  if (header_only) return {};
  Image image = blank(file, header);
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) throw ImageError(png.message);
  return image;
}

}  // namespace corvane::img::detail
