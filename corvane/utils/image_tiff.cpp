#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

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

}  // namespace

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

}  // namespace corvane::img::detail
