/*
 * Decodes the first image of a GIF through giflib into RGB pixels on a blank canvas the size of
 * the GIF's logical screen, reading the file through File's stream. The header is filled and
 * size-checked first. A header-only call stops there; otherwise extension records are skipped, and
 * the first image descriptor's rows are mapped through its colour table onto the canvas.
 */
#include <gif_lib.h>

#include <memory>
#include <string>
#include <vector>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

// giflib calls this for each read, with UserData set to the FILE* given to DGifOpen; it returns
// the bytes actually read, so a short count marks the file's end.
int gif_read(GifFileType* gif, GifByteType* into, int size) {
  return static_cast<int>(
      std::fread(into, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(gif->UserData)));
}

// Lets the unique_ptr close the handle on every exit, including when ImageError is thrown
// mid-decode.
struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "GIF decode failed";
}

}  // namespace

// The first frame on the logical screen, in RGB.
Image gif(const File& file, bool header_only, ImageInfo& header) {
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(file.get(), gif_read, &error));
  if (!gif) throw ImageError(gif_error(error));
  // A frame's row (a frame is at most 65535 wide) and the decompressor's tables.
  header = {"GIF", gif->SWidth, gif->SHeight, 3, (1u << 16) + (1u << 16)};
  check_size(gif->SWidth, gif->SHeight);
  // Returns before blank(), so a header-only call takes no pixel memory.
  if (header_only) return {};
  Image image = blank(file, header);
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) throw ImageError(gif_error(gif->Error));
    // A terminator reached before any image descriptor means the file held no frame.
    if (type == TERMINATE_RECORD_TYPE) throw ImageError("the GIF file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) throw ImageError(gif_error(gif->Error));
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) throw ImageError(gif_error(gif->Error));
      }
      continue;
    }
    // Any other record type is passed over.
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) throw ImageError(gif_error(gif->Error));
    const GifImageDesc& desc = gif->Image;
    // The frame's local table wins over the screen's global one.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) throw ImageError("the GIF file has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0) throw ImageError("the GIF frame has no pixels");
    check_size(desc.Width, desc.Height);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    // Interlaced rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
    // every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kStart[pass] : 0;
      const int step = desc.Interlace ? kStep[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        // Asks the interrupt once every 256 rows of each pass: start is below step and step
        // divides 256, so for the pass starting at 4 with step 8 it fires at y = 4, 260, 516, and
        // so on.
        if (y % kRowsBetweenChecks == start) file.check_interrupt();
        if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR)
          throw ImageError(gif_error(gif->Error));
        const int sy = desc.Top + y;
        // Rows outside the screen are still read above, because giflib hands out the frame's rows
        // in order.
        if (sy < 0 || sy >= image.height) continue;
        for (int x = 0; x < desc.Width; ++x) {
          const int sx = desc.Left + x;
          // An index beyond the colour table leaves the pixel as blank() zeroed it, black.
          if (sx < 0 || sx >= image.width || line[x] >= map->ColorCount) continue;
          const GifColorType& c = map->Colors[line[x]];
          // Three bytes a pixel, row-major; sy = 2, sx = 5 on a 64-wide screen gives (2*64+5)*3 =
          // 399.
          std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(sy) * image.width + sx) * 3;
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
        }
      }
    }
    // Only the first frame is decoded; later records are never read.
    return image;
  }
}

}  // namespace corvane::img::detail
