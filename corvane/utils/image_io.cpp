#include "corvane/utils/image_io.h"

#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace corvane::img {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Rows decoded between two checks for an interrupt.
constexpr int kRowsBetweenChecks = 256;

// The most bytes of a BMP's rows read at once.
constexpr std::size_t kBmpBandBytes = std::size_t{1} << 20;

// The most of a WebP file read to learn its size.
constexpr std::size_t kWebpHeaderBytes = 4096;

// An image file open for reading; the decoders read it a piece at a time, from its start.
class File {
 public:
  explicit File(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (file_ == nullptr) throw ImageError(std::string("cannot open the file: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(::fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) {
      std::fclose(file_);
      throw ImageError("cannot read the file");
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~File() { std::fclose(file_); }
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

  // Refuses a header that needs more than the one the request was charged for: the file changed
  // after it was probed.
  void admit(const ImageInfo& found) const {
    if (charged_ != nullptr &&
        (found.width != charged_->width || found.height != charged_->height ||
         found.channels != charged_->channels || found.decoder_bytes > charged_->decoder_bytes)) {
      throw ImageError("the file changed while it was read");
    }
  }

  // The most working memory the read may take: the request's share of the budget, or the whole
  // budget while the header is probed for it.
  std::uint64_t share() const {
    return charged_ != nullptr ? std::min(working_bytes(*charged_), kDecodeBudgetBytes) : kDecodeBudgetBytes;
  }

  // Up to `count` bytes from `offset`: fewer at the end of the file.
  Bytes read_at(std::uint64_t offset, std::size_t count) const {
    Bytes bytes(count);
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) throw ImageError("cannot read the file");
    bytes.resize(std::fread(bytes.data(), 1, count, file_));
    if (std::ferror(file_)) throw ImageError("cannot read the file");
    return bytes;
  }

  // Exactly `count` bytes into `into`; false when the file ends first.
  bool read_exactly(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
    return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0 &&
           std::fread(into, 1, count, file_) == count;
  }

  void rewind() const {
    if (::fseeko(file_, 0, SEEK_SET) != 0) throw ImageError("cannot read the file");
  }

 private:
  std::FILE* file_;
  std::uint64_t size_ = 0;
  const ImageInfo* charged_ = nullptr;
  const Interrupt* interrupt_ = nullptr;
};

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

std::uint64_t pixels_of(const ImageInfo& info) {
  return static_cast<std::uint64_t>(std::max(info.width, 0)) *
         static_cast<std::uint64_t>(std::max(info.height, 0));
}

void check_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) throw ImageError("the image has no pixels");
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > kMaxImagePixels) {
    throw ImageError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                     std::to_string(kMaxImagePixels) + " pixels");
  }
}

// The pixel memory of the image `info` describes, once `file` admits it.
Image blank(const File& file, const ImageInfo& info) {
  check_size(info.width, info.height);
  file.admit(info);
  Image image{info.width, info.height, info.channels, {}};
  image.pixels.resize(image.pixel_count() * static_cast<std::size_t>(info.channels));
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

// ---- PNG ----

Image png(const File& file, bool header_only, ImageInfo& header) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&png, file.get())) throw ImageError(png.message);
  const bool alpha = (png.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool colour = (png.format & PNG_FORMAT_FLAG_COLOR) != 0;
  png.format =
      colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_GRAY);
  // libpng works a row at a time: the row as stored (at most 8 bytes a pixel) and its previous one.
  header = {"PNG", static_cast<int>(png.width), static_cast<int>(png.height),
            static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(png.format)),
            std::uint64_t{png.width} * 16 + (1u << 16)};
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
  Image image = blank(file, header);
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    const std::string message = png.message;
    png_image_free(&png);
    throw ImageError(message);
  }
  return image;
}

// ---- GIF ----

int gif_read(GifFileType* gif, GifByteType* into, int size) {
  return static_cast<int>(
      std::fread(into, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(gif->UserData)));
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
Image gif(const File& file, bool header_only, ImageInfo& header) {
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(file.get(), gif_read, &error));
  if (!gif) throw ImageError(gif_error(error));
  // A frame's row (a frame is at most 65535 wide) and the decompressor's tables.
  header = {"GIF", gif->SWidth, gif->SHeight, 3, (1u << 16) + (1u << 16)};
  check_size(gif->SWidth, gif->SHeight);
  if (header_only) return {};
  Image image = blank(file, header);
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
    // Interlaced rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
    // every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kStart[pass] : 0;
      const int step = desc.Interlace ? kStep[pass] : 1;
      for (int y = start; y < desc.Height; y += step) {
        if (y % kRowsBetweenChecks == start) file.check_interrupt();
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
    }
    return image;
  }
}

// ---- WebP ----

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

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

// ---- TIFF ----

thread_local std::string tiff_message;

void tiff_error(const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiff_message = (module != nullptr ? std::string(module) + ": " : std::string()) + text;
}

void tiff_warning(const char*, const char*, va_list) {}

const File& tiff_file(thandle_t handle) {
  return *static_cast<const File*>(handle);
}
tsize_t tiff_read(thandle_t handle, tdata_t into, tsize_t size) {
  return static_cast<tsize_t>(std::fread(into, 1, static_cast<std::size_t>(size), tiff_file(handle).get()));
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  std::FILE* f = tiff_file(handle).get();
  if (::fseeko(f, static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
  return static_cast<toff_t>(::ftello(f));
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t handle) {
  return tiff_file(handle).size();
}
int tiff_map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Besides the stored bytes of a strip or tile, what a slack libtiff may round its read buffer up to.
constexpr std::uint64_t kTiffStoredSlack = std::uint64_t{1} << 16;

// The most stored bytes a strip or tile of `decoded` bytes can need under `compression`: its
// decoded size when stored as it is; twice that for the general-purpose codecs, whose worst case
// grows data by half at most; sixteen times that for the rest (fax codes of noise, JPEG at its
// finest), above libtiff's own cap of ten times.
std::uint64_t tiff_stored_limit(std::uint16_t compression, std::uint64_t decoded) {
  switch (compression) {
    case COMPRESSION_NONE:
      return decoded + kTiffStoredSlack;
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
      return 2 * decoded + kTiffStoredSlack;
    default:
      return 16 * decoded + kTiffStoredSlack;
  }
}

// The largest stored byte count of any strip or tile; throws when one claims more than its decoded
// size can need, before libtiff sizes a read buffer from it.
std::uint64_t tiff_largest_stored(TIFF* tiff, std::uint64_t decoded) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  const std::uint64_t limit = tiff_stored_limit(compression, decoded);
  const std::uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t largest = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    int error = 0;
    const std::uint64_t stored = TIFFGetStrileByteCountWithErr(tiff, i, &error);
    if (error != 0)
      throw ImageError(tiff_message.empty() ? "cannot read the TIFF strip sizes" : tiff_message);
    if (stored > limit) {
      throw ImageError("the TIFF's " + std::string(TIFFIsTiled(tiff) ? "tile " : "strip ") +
                       std::to_string(i) + " claims " + std::to_string(stored) +
                       " stored bytes, more than its " + std::to_string(decoded) +
                       " bytes of pixels can need");
    }
    largest = std::max(largest, stored);
  }
  return largest;
}

// libtiff reads a strip or tile at a time: its stored bytes, as many as the largest one claims, and
// its decoded samples (one buffer a plane when the planes are stored apart, alpha included); beside
// them the offsets and byte counts of every strip or tile.
std::uint64_t tiff_decoder_bytes(TIFF* tiff, std::uint32_t width) {
  const std::uint64_t chunk = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
  if (chunk == 0) throw ImageError(tiff_message.empty() ? "cannot read the TIFF layout" : tiff_message);
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  const std::uint64_t striles = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  return chunk * (planar == PLANARCONFIG_SEPARATE ? 4 : 1) + tiff_largest_stored(tiff, chunk) +
         kTiffStoredSlack + striles * 16 + std::uint64_t{width} * 16 + (1u << 16);
}

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// Decoded in RGBA straight into the image: libtiff's raster holds a pixel in a 32-bit word, red in
// its lowest byte, so on a little-endian machine its bytes are already R, G, B, A. No single buffer
// libtiff takes may exceed the request's share of the budget (the whole budget while probing), so
// not even a directory whose tags claim gigabytes gets past it.
Image tiff(const File& file, bool header_only, ImageInfo& header) {
  static const bool handlers_set = [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_warning);
    return true;
  }();
  (void)handlers_set;
  tiff_message.clear();
  const std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) throw ImageError("cannot read the TIFF header");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(file.share()));
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("image", "rm", const_cast<File*>(&file), tiff_read,
                                                           tiff_write, tiff_seek, tiff_close, tiff_size,
                                                           tiff_map, tiff_unmap, options.get()));
  if (!tiff) throw ImageError(tiff_message.empty() ? "cannot read the TIFF header" : tiff_message);
  std::uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  header = {"TIFF", static_cast<int>(width), static_cast<int>(height), 4, 0};
  check_size(width, height);
  header.decoder_bytes = tiff_decoder_bytes(tiff.get(), width);
  if (header_only) return {};
  Image image = blank(file, header);
  auto* raster = reinterpret_cast<std::uint32_t*>(image.pixels.data());
  // Stop at the first strip that fails: one that ends early is an error, never left blank.
  if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster, ORIENTATION_TOPLEFT, 1)) {
    throw ImageError(tiff_message.empty() ? "cannot decode the TIFF data" : tiff_message);
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i < image.pixel_count(); ++i) {
      const std::uint32_t v = raster[i];
      std::uint8_t* p = image.pixels.data() + i * 4;
      p[0] = static_cast<std::uint8_t>(TIFFGetR(v));
      p[1] = static_cast<std::uint8_t>(TIFFGetG(v));
      p[2] = static_cast<std::uint8_t>(TIFFGetB(v));
      p[3] = static_cast<std::uint8_t>(TIFFGetA(v));
    }
  }
  return image;
}

// ---- BMP ----

// The colour of a packed pixel under one channel mask, scaled to 8 bits.
std::uint8_t masked(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const std::uint32_t max = mask >> shift;
  return static_cast<std::uint8_t>(((value & mask) >> shift) * 255 / max);
}

// The file header, the largest information header read here and its three channel masks.
constexpr std::size_t kBmpHeaderBytes = 14 + 40 + 12;

// Read a band of rows at a time; the bottom row is stored first unless the height is negative.
Image bmp(const File& file, bool header_only, ImageInfo& header) {
  const Bytes b = file.read_at(0, kBmpHeaderBytes);
  if (b.size() < 26) throw ImageError("the BMP header is cut off");
  const std::uint32_t data_offset = le32(&b[10]);
  const std::uint32_t dib = le32(&b[14]);
  std::int64_t width = 0, height = 0;
  int bpp = 0;
  std::uint32_t compression = 0, colours_used = 0;
  std::uint32_t masks[3] = {0, 0, 0};
  std::uint64_t palette_at = 14 + std::uint64_t{dib};
  int palette_entry = 4;
  if (dib == 12) {
    width = le16(&b[18]);
    height = static_cast<std::int16_t>(le16(&b[20]));
    bpp = le16(&b[24]);
    palette_entry = 3;
  } else if (dib >= 40 && b.size() >= 54) {
    width = static_cast<std::int32_t>(le32(&b[18]));
    height = static_cast<std::int32_t>(le32(&b[22]));
    bpp = le16(&b[28]);
    compression = le32(&b[30]);
    colours_used = le32(&b[46]);
    if (compression == 3 && b.size() >= 66) {
      masks[0] = le32(&b[54]);
      masks[1] = le32(&b[58]);
      masks[2] = le32(&b[62]);
      if (dib == 40) palette_at += 12;
    }
  } else {
    throw ImageError("unsupported BMP header size " + std::to_string(dib));
  }
  const bool top_down = height < 0;
  height = top_down ? -height : height;
  const std::size_t stride =
      ((static_cast<std::size_t>(std::max<std::int64_t>(width, 0)) * bpp + 31) / 32) * 4;
  const std::uint64_t band_bytes =
      std::min<std::uint64_t>(std::max<std::uint64_t>(stride, kBmpBandBytes),
                              stride * static_cast<std::uint64_t>(std::max<std::int64_t>(height, 1)));
  header = {"BMP", static_cast<int>(width), static_cast<int>(height), 3, band_bytes + 1024};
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
    const Bytes table = file.read_at(palette_at, count * palette_entry);
    for (std::size_t i = 0; i < count && i * palette_entry + 2 < table.size(); ++i) {
      const std::uint8_t* at = table.data() + i * palette_entry;
      palette.push_back({at[2], at[1], at[0]});
    }
  }
  if (data_offset > file.size() || stride * static_cast<std::uint64_t>(height) > file.size() - data_offset) {
    throw ImageError("image file is truncated");
  }
  Image image = blank(file, header);
  // Rows are read a band at a time, in the order they are stored.
  const std::size_t band_rows = std::max<std::size_t>(1, kBmpBandBytes / std::max<std::size_t>(stride, 1));
  Bytes band(std::min<std::uint64_t>(band_rows, static_cast<std::uint64_t>(image.height)) * stride);
  for (std::uint64_t first = 0; first < static_cast<std::uint64_t>(image.height); first += band_rows) {
    file.check_interrupt();
    const std::uint64_t rows = std::min<std::uint64_t>(band_rows, image.height - first);
    if (!file.read_exactly(data_offset + stride * first, band.data(), rows * stride))
      throw ImageError("image file is truncated");
    for (std::uint64_t stored = first; stored < first + rows; ++stored) {
      const std::uint8_t* row = band.data() + (stored - first) * stride;
      const std::uint64_t y = top_down ? stored : image.height - 1 - stored;
      std::uint8_t* out = image.pixels.data() + y * image.width * 3;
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
          const std::uint32_t v = bpp == 16 ? le16(row + x * 2) : le32(row + x * 4);
          for (int k = 0; k < 3; ++k) p[k] = masked(v, masks[k]);
        }
      }
    }
  }
  return image;
}

Image read(const fs::path& path, bool header_only, ImageInfo& header, const ImageInfo* charged = nullptr,
           const Interrupt& interrupt = {}) {
  File file(path);
  file.expect(charged);
  file.interrupt_with(interrupt);
  const std::string format = format_of(file.read_at(0, 16));
  file.rewind();
  if (format == "JPEG") return jpeg(file, header_only, header);
  if (format == "PNG") return png(file, header_only, header);
  if (format == "GIF") return gif(file, header_only, header);
  if (format == "WEBP") return webp(file, header_only, header);
  if (format == "TIFF") return tiff(file, header_only, header);
  return bmp(file, header_only, header);
}

std::string too_large_text(const ImageInfo& info) {
  return "The image is too large to read: " + std::to_string(info.width) + " \u00d7 " +
         std::to_string(info.height);
}

}  // namespace

ImageInfo probe_image(const fs::path& path) {
  ImageInfo info;
  read(path, true, info);
  if (working_bytes(info) > kDecodeBudgetBytes) throw ImageError(too_large_text(info));
  if (resize_work(info.width, info.height, kLargestResample, kLargestResample, std::max(info.channels, 1),
                  Filter::Lanczos) > kMaxResizeWork) {
    throw ImageError("The image's shape is too extreme to resample: " + std::to_string(info.width) +
                     " \u00d7 " + std::to_string(info.height));
  }
  return info;
}

Image decode_image(const fs::path& path, const ImageInfo* charged, const Interrupt& interrupt) {
  ImageInfo info;
  return read(path, false, info, charged, interrupt);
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
  const std::uint64_t pixels = pixels_of(info);
  const int channels = std::max(info.channels, 1);
  // After the decode, the largest of: the grey plane of the edge measure (worked in place, with two
  // rows beside it), and a resample to the largest size a caption or the colour thumbnail uses.
  const std::uint64_t grey = pixels + 2 * static_cast<std::uint64_t>(std::max(info.width, 0));
  const std::uint64_t resample =
      resize_bytes(info.width, info.height, kLargestResample, kLargestResample, channels, Filter::Lanczos);
  return pixels * static_cast<std::uint64_t>(channels) + std::max({info.decoder_bytes, grey, resample}) +
         kFixedWorkingBytes;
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
