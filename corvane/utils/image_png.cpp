#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

struct PngErrors {
  std::jmp_buf jump;
  char message[256];
};

void png_fail(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  std::longjmp(errors->jump, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

// libpng's state, destroyed however the read ends (destroying it before it was created does nothing).
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngReader() = default;
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

}  // namespace

// Read a row at a time straight into the image, the interrupt asked between bands of rows (each of
// the seven passes of an interlaced file visits every row; each pass fills in its pixels of the rows
// the earlier ones left). Samples are taken as sRGB, 16-bit ones too, unless a gAMA or sRGB chunk
// says otherwise, and come out in sRGB; 16-bit ones are rounded to 8 bits. A palette becomes RGB, a
// tRNS chunk an alpha channel, grey with alpha RGBA. libpng reports its errors by a long jump back
// here; everything that must be freed is made before the jump's target, so that the error thrown
// from there frees it.
Image png(const File& file, bool header_only, ImageInfo& header) {
  PngErrors errors{};
  PngReader reader;
  Image image;
  if (setjmp(errors.jump)) throw ImageError(errors.message);
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, png_fail, png_warning_ignored);
  if (reader.png != nullptr) reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) throw ImageError("cannot read the PNG header");
  png_structp png = reader.png;
  png_infop info = reader.info;
  // A damaged ancillary chunk is passed over, as viewers do.
  png_set_benign_errors(png, 1);
  // The chunks nothing here uses are passed over unread: text is never inflated, nor anything kept.
  // What libpng may still take for a chunk (a colour profile, inflated, and its copy) is capped and
  // charged (kPngAncillaryBytes).
  static constexpr png_byte kUnusedChunks[] = "tEXt\0zTXt\0iTXt\0sPLT\0eXIf\0pCAL\0sCAL";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, sizeof kUnusedChunks / 5);
  png_set_chunk_malloc_max(png, kPngChunkBytes);
  png_set_chunk_cache_max(png, kPngCachedChunks);
  png_init_io(png, file.get());
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int colour_type = png_get_color_type(png, info);
  const bool colour = (colour_type & PNG_COLOR_MASK_COLOR) != 0;
  const bool alpha =
      (colour_type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // libpng works a row at a time: the row as stored (at most 8 bytes a pixel) and its previous one,
  // beside the inflater's state and window, the gamma tables of 16-bit samples (128 KiB at most) and
  // the ancillary chunks it keeps.
  const int channels = alpha ? 4 : colour ? 3 : 1;
  header = {"PNG", static_cast<int>(width), static_cast<int>(height), channels,
            std::uint64_t{width} * 16 + (1u << 18) + kPngAncillaryBytes};
  check_size(width, height);
  if (header_only) return image;
  png_set_expand(png);
  png_set_scale_16(png);
  // The file's gamma when it gives one, else sRGB's: to sRGB, the alpha channel left as it is.
  png_set_alpha_mode_fixed(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  if (alpha && !colour) png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(channels);
  if (png_get_rowbytes(png, info) != stride)
    throw ImageError("the PNG decodes to another size than its header's");
  image = blank(file, header);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      if (y % kRowsBetweenChecks == 0) file.check_interrupt();
      png_read_row(png, image.pixels.data() + y * stride, nullptr);
    }
  }
  return image;
}

}  // namespace corvane::img::detail
