#include <webp/decode.h>

#include <algorithm>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

// The most of a WebP file read to learn its size.
constexpr std::size_t kWebpHeaderBytes = 4096;

}  // namespace

// libwebp decodes from the whole encoded image in memory: the file up to the end its RIFF header
// gives, never what follows. A lossless image (or the alpha plane of a lossy one) is decoded into
// a plane of its own first.
Image webp(const File& file, bool header_only, ImageInfo& header) {
  const Bytes start = file.read_at(0, kWebpHeaderBytes);
  WebPBitstreamFeatures features{};
  if (start.size() < 12 || WebPGetFeatures(start.data(), start.size(), &features) != VP8_STATUS_OK) {
    throw ImageError("cannot read the WebP header");
  }
  const std::uint64_t encoded =
      std::min<std::uint64_t>(std::uint64_t{le32(start.data() + 4)} + 8, file.size());
  header = {"WEBP", features.width, features.height, features.has_alpha ? 4 : 3, 0};
  check_size(features.width, features.height);
  const std::uint64_t pixels = pixels_of(header);
  const std::uint64_t planes = features.format == 1 ? (features.has_alpha ? 2 * pixels : 0) : 4 * pixels;
  header.decoder_bytes = encoded + planes + std::uint64_t(features.width) * 64;
  if (header_only) return {};
  file.admit(header);
  const Bytes bytes = file.read_at(0, static_cast<std::size_t>(encoded));
  Image image = blank(file, header);
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
  const auto* ok = features.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(),
                                                           image.pixels.size(), static_cast<int>(stride))
                                      : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(),
                                                          image.pixels.size(), static_cast<int>(stride));
  if (ok == nullptr) throw ImageError("cannot decode the WebP data");
  return image;
}

}  // namespace corvane::img::detail
