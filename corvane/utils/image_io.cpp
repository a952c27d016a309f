#include "corvane/utils/image_io.h"

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace corvane::img {
namespace {

namespace fs = std::filesystem;

// Files larger than this are not read into memory at all.
constexpr std::uintmax_t kMaxFileBytes = 1024ull << 20;

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
  std::error_code failed;
  const std::uintmax_t size = fs::file_size(path, failed);
  if (failed) throw ImageError(failed.message());
  if (size > kMaxFileBytes)
    throw ImageError("the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError("cannot open the file");
  Bytes bytes(static_cast<std::size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    throw ImageError("cannot read the file");
  }
  return bytes;
}

bool starts_with(const Bytes& b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

std::string format_of(const Bytes& b) {
  if (starts_with(b, "\xff\xd8\xff")) return "JPEG";
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return "PNG";
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return "GIF";
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return "WEBP";
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)))
    return "TIFF";
  if (starts_with(b, "BM")) return "BMP";
  throw ImageError("cannot identify image file");
}

void check_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) throw ImageError("the image has no pixels");
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > kMaxImagePixels) {
    throw ImageError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                     std::to_string(kMaxImagePixels) + " pixels");
  }
}

Image blank(int width, int height, int channels) {
  check_size(width, height);
  Image image{width, height, channels, {}};
  image.pixels.resize(image.pixel_count() * channels);
  return image;
}

// ---- JPEG ----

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

// Data that ends early is an error, not a warning to fill the rest with grey.
void jpeg_message(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(info);
}

Image jpeg(const Bytes& bytes, bool header_only, ImageInfo* header) {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_message;
  Image image;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    throw ImageError(errors.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (header != nullptr)
    *header = {"JPEG", static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  check_size(info.image_width, info.image_height);
  if (header_only) {
    jpeg_destroy_decompress(&info);
    return image;
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  const int out_channels = info.output_components;
  image.width = static_cast<int>(info.output_width);
  image.height = static_cast<int>(info.output_height);
  image.channels = cmyk ? 3 : out_channels;
  image.pixels.resize(image.pixel_count() * image.channels);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(info.output_width) * out_channels);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    const int y = static_cast<int>(info.output_scanline);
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
  jpeg_destroy_decompress(&info);
  return image;
}

// ---- PNG ----

Image png(const Bytes& bytes, bool header_only, ImageInfo* header) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) throw ImageError(png.message);
  if (header != nullptr) *header = {"PNG", static_cast<int>(png.width), static_cast<int>(png.height)};
  try {
    check_size(png.width, png.height);
  } catch (...) {
    png_image_free(&png);
    throw;
  }
  if (header_only) {
    png_image_free(&png);
    return {};
  }
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  png.format =
      colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_GRAY);
  Image image = blank(static_cast<int>(png.width), static_cast<int>(png.height),
                      static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(png.format)));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    const std::string message = png.message;
    png_image_free(&png);
    throw ImageError(message);
  }
  return image;
}

// ---- GIF ----

struct GifSource {
  const Bytes* bytes;
  std::size_t pos = 0;
};

int gif_read(GifFileType* gif, GifByteType* into, int size) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(size), source->bytes->size() - source->pos);
  std::memcpy(into, source->bytes->data() + source->pos, n);
  source->pos += n;
  return static_cast<int>(n);
}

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

// The first frame on the logical screen, in RGB.
Image gif(const Bytes& bytes, bool header_only, ImageInfo* header) {
  GifSource source{&bytes};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gif_read, &error));
  if (!gif) throw ImageError(gif_error(error));
  if (header != nullptr) *header = {"GIF", gif->SWidth, gif->SHeight};
  check_size(gif->SWidth, gif->SHeight);
  if (header_only) return {};
  Image image = blank(gif->SWidth, gif->SHeight, 3);
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) throw ImageError(gif_error(gif->Error));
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
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) throw ImageError(gif_error(gif->Error));
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) throw ImageError("the GIF file has no colour table");
    if (desc.Width <= 0 || desc.Height <= 0) throw ImageError("the GIF frame has no pixels");
    check_size(desc.Width, desc.Height);
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    std::vector<int> rows;
    if (desc.Interlace) {
      for (int pass = 0; pass < 4; ++pass) {
        static constexpr int kStart[] = {0, 4, 2, 1};
        static constexpr int kStep[] = {8, 8, 4, 2};
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) rows.push_back(y);
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    for (int y : rows) {
      if (DGifGetLine(gif.get(), line.data(), desc.Width) == GIF_ERROR)
        throw ImageError(gif_error(gif->Error));
      const int sy = desc.Top + y;
      if (sy < 0 || sy >= image.height) continue;
      for (int x = 0; x < desc.Width; ++x) {
        const int sx = desc.Left + x;
        if (sx < 0 || sx >= image.width || line[x] >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[line[x]];
        std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(sy) * image.width + sx) * 3;
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
      }
    }
    return image;
  }
}

// ---- WebP ----

Image webp(const Bytes& bytes, bool header_only, ImageInfo* header) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) {
    throw ImageError("cannot read the WebP header");
  }
  if (header != nullptr) *header = {"WEBP", features.width, features.height};
  check_size(features.width, features.height);
  if (header_only) return {};
  Image image = blank(features.width, features.height, features.has_alpha ? 4 : 3);
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.channels;
  const auto* ok = features.has_alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(),
                                                           image.pixels.size(), static_cast<int>(stride))
                                      : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(),
                                                          image.pixels.size(), static_cast<int>(stride));
  if (ok == nullptr) throw ImageError("cannot decode the WebP data");
  return image;
}

// ---- TIFF ----

thread_local std::string tiff_message;

void tiff_error(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_message = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

void tiff_warning(const char*, const char*, va_list) {}

struct TiffSource {
  const Bytes* bytes;
  toff_t pos = 0;
};

tsize_t tiff_read(thandle_t handle, tdata_t into, tsize_t size) {
  auto* s = static_cast<TiffSource*>(handle);
  if (s->pos >= s->bytes->size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), s->bytes->size() - s->pos);
  std::memcpy(into, s->bytes->data() + s->pos, n);
  s->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(handle);
  const toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes->size() : 0;
  s->pos = base + offset;
  return s->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t handle) {
  return static_cast<TiffSource*>(handle)->bytes->size();
}
int tiff_map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

Image tiff(const Bytes& bytes, bool header_only, ImageInfo* header) {
  static const bool handlers_set = [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_warning);
    return true;
  }();
  (void)handlers_set;
  tiff_message.clear();
  TiffSource source{&bytes};
  std::unique_ptr<TIFF, TiffCloser> file(TIFFClientOpen(
      "image", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map, tiff_unmap));
  if (!file) throw ImageError(tiff_message.empty() ? "cannot read the TIFF header" : tiff_message);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(file.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(file.get(), TIFFTAG_IMAGELENGTH, &height);
  if (header != nullptr) *header = {"TIFF", static_cast<int>(width), static_cast<int>(height)};
  check_size(width, height);
  if (header_only) return {};
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
  if (!TIFFReadRGBAImageOriented(file.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    throw ImageError(tiff_message.empty() ? "cannot decode the TIFF data" : tiff_message);
  }
  Image image = blank(static_cast<int>(width), static_cast<int>(height), 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    image.pixels[i * 4 + 0] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    image.pixels[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    image.pixels[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    image.pixels[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return image;
}

// ---- BMP ----

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The colour of a packed pixel under one channel mask, scaled to 8 bits.
std::uint8_t masked(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const std::uint32_t max = mask >> shift;
  return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / max);
}

Image bmp(const Bytes& b, bool header_only, ImageInfo* header) {
  if (b.size() < 26) throw ImageError("the BMP header is cut off");
  const std::uint32_t data_offset = le32(b, 10);
  const std::uint32_t dib = le32(b, 14);
  std::int64_t width = 0, height = 0;
  int bpp = 0;
  std::uint32_t compression = 0, colours_used = 0;
  std::uint32_t masks[3] = {0, 0, 0};
  std::size_t palette_at = 14 + dib;
  int palette_entry = 4;
  if (dib == 12) {
    width = le16(b, 18);
    height = static_cast<std::int16_t>(le16(b, 20));
    bpp = le16(b, 24);
    palette_entry = 3;
  } else if (dib >= 40 && b.size() >= 54) {
    width = static_cast<std::int32_t>(le32(b, 18));
    height = static_cast<std::int32_t>(le32(b, 22));
    bpp = le16(b, 28);
    compression = le32(b, 30);
    colours_used = le32(b, 46);
    if (compression == 3 && b.size() >= 66) {
      masks[0] = le32(b, 54);
      masks[1] = le32(b, 58);
      masks[2] = le32(b, 62);
      if (dib == 40) palette_at += 12;
    }
  } else {
    throw ImageError("unsupported BMP header size " + std::to_string(dib));
  }
  const bool top_down = height < 0;
  height = top_down ? -height : height;
  if (header != nullptr) *header = {"BMP", static_cast<int>(width), static_cast<int>(height)};
  check_size(width, height);
  if (compression != 0 && compression != 3)
    throw ImageError("unsupported BMP compression " + std::to_string(compression));
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    throw ImageError("unsupported BMP bit depth " + std::to_string(bpp));
  }
  if (header_only) return {};
  if (compression == 0 && bpp == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    const std::size_t count = colours_used != 0 ? std::min<std::uint32_t>(colours_used, 256) : (1u << bpp);
    for (std::size_t i = 0; i < count && palette_at + i * palette_entry + 2 < b.size(); ++i) {
      const std::size_t at = palette_at + i * palette_entry;
      palette.push_back({b[at + 2], b[at + 1], b[at]});
    }
  }
  const std::size_t stride = ((static_cast<std::size_t>(width) * bpp + 31) / 32) * 4;
  if (data_offset > b.size() || stride * static_cast<std::size_t>(height) > b.size() - data_offset) {
    throw ImageError("image file is truncated");
  }
  Image image = blank(static_cast<int>(width), static_cast<int>(height), 3);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row =
        b.data() + data_offset + stride * static_cast<std::size_t>(top_down ? y : image.height - 1 - y);
    std::uint8_t* out = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t* p = out + x * 3;
      if (bpp <= 8) {
        const int per_byte = 8 / bpp;
        const int index = (row[x / per_byte] >> (8 - bpp * (x % per_byte + 1))) & ((1 << bpp) - 1);
        if (static_cast<std::size_t>(index) < palette.size()) std::memcpy(p, palette[index].data(), 3);
      } else if (bpp == 24 || (bpp == 32 && compression == 0)) {
        const std::uint8_t* q = row + x * (bpp / 8);
        p[0] = q[2];
        p[1] = q[1];
        p[2] = q[0];
      } else {
        const std::uint32_t v = bpp == 16 ? le16(b, static_cast<std::size_t>(row - b.data()) + x * 2)
                                          : le32(b, static_cast<std::size_t>(row - b.data()) + x * 4);
        for (int k = 0; k < 3; ++k) p[k] = masked(v, masks[k]);
      }
    }
  }
  return image;
}

Image read(const fs::path& path, bool header_only, ImageInfo* header) {
  const Bytes bytes = read_file(path);
  const std::string format = format_of(bytes);
  if (format == "JPEG") return jpeg(bytes, header_only, header);
  if (format == "PNG") return png(bytes, header_only, header);
  if (format == "GIF") return gif(bytes, header_only, header);
  if (format == "WEBP") return webp(bytes, header_only, header);
  if (format == "TIFF") return tiff(bytes, header_only, header);
  return bmp(bytes, header_only, header);
}

}  // namespace

ImageInfo probe_image(const fs::path& path) {
  ImageInfo info;
  read(path, true, &info);
  return info;
}

Image decode_image(const fs::path& path) {
  return read(path, false, nullptr);
}

namespace {

// The decode budget. `lock` guards the counters (a leaf lock: nothing else is taken under it).
struct Budget {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t free = kDecodeBudgetBytes;
  std::uint64_t next_ticket = 0;  // the turn of the next request to arrive
  std::uint64_t serving = 0;      // the turn now allowed to take its share
};

Budget& budget() {
  static Budget* b = new Budget();  // never destroyed: shares may be held by threads at exit
  return *b;
}

}  // namespace

std::uint64_t working_bytes(const ImageInfo& info) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(info.width, 0)) *
                               static_cast<std::uint64_t>(std::max(info.height, 0));
  return std::min(pixels * 8, kDecodeBudgetBytes);
}

DecodeShare::DecodeShare(std::uint64_t bytes) : bytes_(std::min(bytes, kDecodeBudgetBytes)) {
  Budget& b = budget();
  std::unique_lock guard(b.lock);
  const std::uint64_t turn = b.next_ticket++;
  b.changed.wait(guard, [&] { return b.serving == turn && b.free >= bytes_; });
  b.free -= bytes_;
  ++b.serving;
  b.changed.notify_all();
}

DecodeShare::~DecodeShare() {
  Budget& b = budget();
  {
    const std::lock_guard guard(b.lock);
    b.free += bytes_;
  }
  b.changed.notify_all();
}

}  // namespace corvane::img
