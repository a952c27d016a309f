// jpeglib.h needs the types of <cstdio> first.
// clang-format off
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Data that ends early is an error, not a warning to fill the rest with grey: the file ends, or a
// marker (the end of the image among them) comes where the frame's header still promises data.
void jpeg_message(j_common_ptr info, int level) {
  if (level < 0 && (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER))
    jpeg_fail(info);
}

// What libjpeg holds while it decodes: the coefficients of the whole image when the file has
// several scans (progressive ones among them), else a few rows of blocks of every component.
std::uint64_t jpeg_decoder_bytes(j_decompress_ptr info) {
  const std::uint64_t width = info->image_width;
  std::uint64_t bytes = width * 256;  // row groups, upsampling and colour conversion buffers
  if (!jpeg_has_multiple_scans(info)) return bytes;
  int max_h = 1, max_v = 1;
  for (int i = 0; i < info->num_components; ++i) {
    max_h = std::max(max_h, info->comp_info[i].h_samp_factor);
    max_v = std::max(max_v, info->comp_info[i].v_samp_factor);
  }
  for (int i = 0; i < info->num_components; ++i) {
    const jpeg_component_info& c = info->comp_info[i];
    const std::uint64_t across = (width * c.h_samp_factor + 8 * max_h - 1) / (8 * max_h) + c.h_samp_factor;
    const std::uint64_t down =
        (static_cast<std::uint64_t>(info->image_height) * c.v_samp_factor + 8 * max_v - 1) / (8 * max_v) +
        c.v_samp_factor;
    bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
  }
  return bytes;
}

// libjpeg's state, destroyed however the read ends (destroying it twice, or before it was created,
// does nothing).
struct JpegReader {
  jpeg_decompress_struct info{};
  JpegReader() = default;
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
  ~JpegReader() { jpeg_destroy_decompress(&info); }
};

}  // namespace

// libjpeg reports its errors by a long jump back here; everything that must be freed is made before
// the jump's target, so that the error thrown from there frees it.
Image jpeg(const File& file, bool header_only, ImageInfo& header) {
  JpegErrors errors{};
  JpegReader reader;
  jpeg_decompress_struct& info = reader.info;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_message;
  Image image;
  std::vector<JSAMPLE> row;
  if (setjmp(errors.jump)) throw ImageError(errors.message);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file.get());
  jpeg_read_header(&info, TRUE);
  header = {"JPEG", static_cast<int>(info.image_width), static_cast<int>(info.image_height),
            info.num_components == 1 ? 1 : 3, 0};
  check_size(info.image_width, info.image_height);
  header.decoder_bytes = jpeg_decoder_bytes(&info);
  if (header_only) return image;
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  const int out_channels = info.output_components;
  if (static_cast<int>(info.output_width) != header.width ||
      static_cast<int>(info.output_height) != header.height || (cmyk ? 3 : out_channels) != header.channels) {
    throw ImageError("the JPEG decodes to another size than its header's");
  }
  image = blank(file, header);
  row.resize(static_cast<std::size_t>(info.output_width) * out_channels);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    const int y = static_cast<int>(info.output_scanline);
    if (y % kRowsBetweenChecks == 0) file.check_interrupt();
    jpeg_read_scanlines(&info, rows, 1);
    std::uint8_t* dest = image.pixels.data() + static_cast<std::size_t>(y) * image.width * image.channels;
    if (!cmyk) {
      std::memcpy(dest, row.data(), row.size());
      continue;
    }
    // Adobe writes CMYK inverted; the product of each ink and black gives the channel.
    for (int x = 0; x < image.width; ++x) {
      const JSAMPLE* p = row.data() + x * 4;
      for (int k = 0; k < 3; ++k) dest[x * 3 + k] = static_cast<std::uint8_t>((p[k] * p[3] + 127) / 255);
    }
  }
  jpeg_finish_decompress(&info);
  return image;
}

}  // namespace corvane::img::detail
