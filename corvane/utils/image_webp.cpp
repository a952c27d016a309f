#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

// The most of a WebP file read to learn its size.
constexpr std::size_t kWebpHeaderBytes = 4096;

struct AnimDecoderDelete {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// The first frame of an animation as it shows on its canvas: the animation decoder draws it on a
// transparent canvas (the background colour the file gives is left aside, as browsers do).
Image webp_first_frame(const File& file, const Bytes& bytes, const ImageInfo& header) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw ImageError("cannot decode the WebP data");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  const std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder(WebPAnimDecoderNew(&data, &options));
  WebPAnimInfo info{};
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info))
    throw ImageError("cannot decode the WebP data");
  if (static_cast<int>(info.canvas_width) != header.width ||
      static_cast<int>(info.canvas_height) != header.height)
    throw ImageError("the WebP decodes to another size than its header's");
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
    throw ImageError("cannot decode the WebP data");
  Image image = blank(file, header);
  if (image.channels == 4) {
    std::memcpy(image.pixels.data(), canvas, image.pixels.size());
    return image;
  }
  for (std::size_t i = 0; i < image.pixel_count(); ++i) std::memcpy(&image.pixels[i * 3], canvas + i * 4, 3);
  return image;
}

}  // namespace

// libwebp decodes from the whole encoded image in memory: the file up to the end its RIFF header
// gives, never what follows. A lossless image (or the alpha plane of a lossy one) is decoded into
// a plane of its own first. An animation gives its first frame, drawn by the animation decoder on
// its canvas and on the copy the next frame would start from (4 bytes a pixel each), beside the
// demuxer's lists of the file's frames and chunks (a chunk takes at least 8 bytes of the file and
// at most 32 of the lists).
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
  const std::uint64_t animation = features.has_animation ? 8 * pixels + 4 * encoded : 0;
  header.decoder_bytes = encoded + planes + animation + std::uint64_t(features.width) * 64;
  if (header_only) return {};
  file.admit(header);
  const Bytes bytes = file.read_at(0, static_cast<std::size_t>(encoded));
  if (features.has_animation) return webp_first_frame(file, bytes, header);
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
