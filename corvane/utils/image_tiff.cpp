#include <tiffio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// them what it holds of the directory (`directory`: its tags and the tables of every strip or tile).
std::uint64_t tiff_decoder_bytes(TIFF* tiff, std::uint32_t width, std::uint64_t directory) {
  const std::uint64_t chunk = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
  if (chunk == 0) throw ImageError(tiff_message.empty() ? "cannot read the TIFF layout" : tiff_message);
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  const std::uint64_t striles = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  return chunk * (planar == PLANARCONFIG_SEPARATE ? 4 : 1) + tiff_largest_stored(tiff, chunk) +
         kTiffStoredSlack + std::max(directory, striles * 16) + std::uint64_t{width} * 16 + (1u << 16);
}

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

// The bytes of one value of each TIFF field type (0 for a type libtiff does not read).
std::uint64_t tiff_type_size(std::uint16_t type) {
  switch (type) {
    case TIFF_BYTE:
    case TIFF_ASCII:
    case TIFF_SBYTE:
    case TIFF_UNDEFINED:
      return 1;
    case TIFF_SHORT:
    case TIFF_SSHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
      return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case TIFF_LONG8:
    case TIFF_SLONG8:
    case TIFF_IFD8:
      return 8;
    default:
      return 0;
  }
}

// What libtiff keeps beside each entry of a directory it reads: the entry, and for a tag it does not
// know the description it makes of it.
constexpr std::uint64_t kTiffEntryBytes = 256;

// The most entries libtiff reads in a directory.
constexpr std::uint64_t kTiffMaxEntries = 65535;

}  // namespace

std::uint64_t tiff_directory_bytes(const File& file) {
  const Bytes head = file.read_at(0, 16);
  if (head.size() < 8) return 0;
  const bool motorola = head[0] == 'M';
  const auto number = [motorola](const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[motorola ? bytes - 1 - i : i]} << (8 * i);
    return v;
  };
  const std::uint64_t version = number(&head[2], 2);
  const bool big = version == 43;
  if (version != 42 && !(big && head.size() == 16)) return 0;
  const std::uint64_t first = big ? number(&head[8], 8) : number(&head[4], 4);
  if (first > file.size()) return 0;
  const int count_bytes = big ? 8 : 2;
  const Bytes count_field = file.read_at(first, static_cast<std::size_t>(count_bytes));
  if (count_field.size() < static_cast<std::size_t>(count_bytes)) return 0;
  const std::uint64_t entry_count = number(count_field.data(), count_bytes);
  if (entry_count == 0 || entry_count > kTiffMaxEntries) return 0;
  const std::size_t entry_size = big ? 20 : 12;
  const int value_bytes = big ? 8 : 4;
  const Bytes entries = file.read_at(first + count_bytes, entry_count * entry_size);

  // The fields that give the number of strips or tiles, when they are held in their entries.
  std::uint64_t width = 0, height = 0, rows_per_strip = 0, tile_width = 0, tile_length = 0;
  std::uint64_t samples = 1, planar = PLANARCONFIG_CONTIG;
  bool has_byte_counts = false;
  struct Found {
    std::uint16_t tag;
    std::uint64_t count, bytes, offset;
    bool held_in_entry;
  };
  std::vector<Found> found;
  for (std::size_t at = 0; at + entry_size <= entries.size(); at += entry_size) {
    const std::uint8_t* e = entries.data() + at;
    const auto tag = static_cast<std::uint16_t>(number(e, 2));
    const auto type = static_cast<std::uint16_t>(number(e + 2, 2));
    const std::uint64_t count = big ? number(e + 4, 8) : number(e + 4, 4);
    const std::uint64_t size = tiff_type_size(type);
    // More values than any file can hold are counted as the file's size, which they cannot pass.
    const std::uint64_t bytes = size == 0                        ? 0
                                : count > file.size() / size + 1 ? file.size() + 1
                                                                 : count * size;
    const bool held_in_entry = bytes <= static_cast<std::uint64_t>(value_bytes);
    const std::uint8_t* value = e + 4 + (big ? 8 : 4);
    // A single whole number held in the entry (an 8-byte one only fits a BigTIFF's).
    const bool whole = type == TIFF_SHORT || type == TIFF_LONG || type == TIFF_LONG8;
    const std::uint64_t single =
        count == 1 && whole && held_in_entry ? number(value, static_cast<int>(size)) : 0;
    switch (tag) {
      case TIFFTAG_IMAGEWIDTH:
        width = single;
        break;
      case TIFFTAG_IMAGELENGTH:
        height = single;
        break;
      case TIFFTAG_ROWSPERSTRIP:
        rows_per_strip = single;
        break;
      case TIFFTAG_TILEWIDTH:
        tile_width = single;
        break;
      case TIFFTAG_TILELENGTH:
        tile_length = single;
        break;
      case TIFFTAG_SAMPLESPERPIXEL:
        samples = std::max<std::uint64_t>(single, 1);
        break;
      case TIFFTAG_PLANARCONFIG:
        planar = single;
        break;
      case TIFFTAG_STRIPBYTECOUNTS:
      case TIFFTAG_TILEBYTECOUNTS:
        has_byte_counts = true;
        break;
      default:
        break;
    }
    found.push_back({tag, count, bytes, held_in_entry ? 0 : number(value, value_bytes), held_in_entry});
  }
  // Sizes are 32-bit numbers to libtiff; sums and products stop at the largest 64-bit number.
  const auto capped = [](std::uint64_t v) { return std::min<std::uint64_t>(v, UINT32_MAX); };
  const auto times = [](std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
  };
  const auto plus = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  width = capped(width);
  height = capped(height);
  std::uint64_t striles = 1;
  if (tile_width > 0 && tile_length > 0) {
    striles = times((width + capped(tile_width) - 1) / capped(tile_width),
                    (height + capped(tile_length) - 1) / capped(tile_length));
  } else if (rows_per_strip > 0 && rows_per_strip < height) {
    striles = (height + rows_per_strip - 1) / rows_per_strip;
  }
  if (planar == PLANARCONFIG_SEPARATE) striles = times(striles, capped(samples));

  // libtiff keeps every tag's values, and widens the tables of strip or tile offsets and byte counts
  // to 64 bits each, one a strip or tile (making up the byte counts when they are missing); while it
  // reads an entry it holds the values as stored beside the ones it keeps.
  std::uint64_t held = has_byte_counts ? 0 : times(8, striles);
  std::uint64_t largest = 0;
  for (const Found& f : found) {
    if (f.held_in_entry) continue;
    // Values past the file's end: libtiff's read of them fails at the end, having taken at most
    // what the file holds.
    if (f.offset > file.size() || f.bytes > file.size() - f.offset) {
      largest = std::max(largest, std::min(f.bytes, file.size()));
      continue;
    }
    const bool table = f.tag == TIFFTAG_STRIPOFFSETS || f.tag == TIFFTAG_STRIPBYTECOUNTS ||
                       f.tag == TIFFTAG_TILEOFFSETS || f.tag == TIFFTAG_TILEBYTECOUNTS;
    held = plus(held, table ? times(8, std::max(f.count, striles)) : f.bytes);
    largest = std::max(largest, f.bytes);
  }
  const std::uint64_t bytes =
      plus(plus(held, times(2, largest)), found.size() * kTiffEntryBytes + kTiffStoredSlack);
  if (bytes > kDecodeBudgetBytes) throw ImageError(too_large_text(width, height));
  return bytes;
}

namespace {

// A picture this reader converts itself, a strip or tile at a time: grey (black or white at zero) of
// 1 to 16 bits, RGB of 8 or 16 bits or a palette of up to 8 bits, of unsigned samples, with or
// without alpha, its planes together or apart. libtiff's RGBA reader takes the others.
struct TiffPixels {
  std::uint16_t photometric = 0;
  int bits = 0;           // of each sample
  int samples = 0;        // a pixel's
  int colours = 0;        // 1 (grey or a palette index) or 3 (RGB): the first samples of a pixel
  int alpha = -1;         // the sample that holds alpha; -1 when none does
  bool separate = false;  // each sample in a plane of its own
  bool flip_x = false, flip_y = false;
  std::array<std::vector<std::uint8_t>, 3> palette;  // red, green and blue of each index, 8 bits
  std::array<std::uint8_t, 256> narrow{};            // each value of a sample narrower than 16 bits in 8 bits
};

std::optional<TiffPixels> own_pixels(TIFF* tiff) {
  TiffPixels p;
  std::uint16_t format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE, bits = 1, samples = 1,
                planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &p.photometric) != 1) return std::nullopt;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
  if (format != SAMPLEFORMAT_UINT || compression == COMPRESSION_OJPEG) return std::nullopt;
  const bool narrow = bits == 1 || bits == 2 || bits == 4 || bits == 8;
  switch (p.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      if (!narrow && bits != 16) return std::nullopt;
      p.colours = 1;
      break;
    case PHOTOMETRIC_RGB:
      if (bits != 8 && bits != 16) return std::nullopt;
      p.colours = 3;
      break;
    case PHOTOMETRIC_PALETTE: {
      std::uint16_t* map[3] = {};
      if (!narrow || TIFFGetField(tiff, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) != 1)
        return std::nullopt;
      // A map of 8-bit values (none above 255) is taken as it is, as libtiff's reader takes it;
      // else each 16-bit value's high byte.
      const std::size_t entries = std::size_t{1} << bits;
      bool eight_bits = true;
      for (const std::uint16_t* m : map)
        eight_bits = eight_bits && std::all_of(m, m + entries, [](auto v) { return v < 256; });
      for (int k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < entries; ++i)
          p.palette[k].push_back(static_cast<std::uint8_t>(eight_bits ? map[k][i] : map[k][i] >> 8));
      }
      p.colours = 1;
      break;
    }
    default:
      return std::nullopt;
  }
  p.bits = bits;
  p.samples = samples;
  // Spread over 0..255 (1 bit: 0, 255; 4 bits: 0, 17, ...); 16-bit samples are rounded instead.
  if (bits < 16) {
    const std::uint32_t top = (1u << bits) - 1;
    for (std::uint32_t v = 0; v <= top; ++v) p.narrow[v] = static_cast<std::uint8_t>(v * 255 / top);
  }
  if (p.samples < p.colours) return std::nullopt;
  p.separate = planar == PLANARCONFIG_SEPARATE;
  // Alpha where libtiff's reader finds it: the first sample after the colours, when it is said to
  // be alpha (associated or not), or when it is not said what it is and a pixel has more than three
  // samples. Associated alpha's colours are kept as stored, already multiplied by it.
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (extra_count > 0 && extra != nullptr && p.samples > p.colours) {
    if (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA ||
        (extra[0] == EXTRASAMPLE_UNSPECIFIED && p.samples > 3)) {
      p.alpha = p.colours;
    }
  } else if (extra_count == 0 && p.samples == 4 && p.photometric == PHOTOMETRIC_RGB) {
    p.alpha = 3;
  }
  // Turned to the top left as libtiff's reader turns it: flipped, never transposed.
  p.flip_x = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_BOTRIGHT ||
             orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_RIGHTBOT;
  p.flip_y = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
             orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
  return p;
}

// Sample `i` of a row of samples of `Bits` bits (0: of `bits` bits, 1, 2 or 4): 16-bit ones in this
// machine's order (libtiff swaps them on reading), narrower ones from the highest bit of each byte on.
template <int Bits>
std::uint32_t sample_at(const std::uint8_t* row, std::size_t i, int bits) {
  if constexpr (Bits == 8) {
    return row[i];
  } else if constexpr (Bits == 16) {
    std::uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    return v;
  } else {
    const std::size_t bit = i * static_cast<std::size_t>(bits);
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
  }
}

// Writes `cols` x `rows` pixels of one strip or tile (`chunk`, `row_bytes` a row) of samples of
// `Bits` bits (as sample_at), whose top left pixel is (`x0`, `y0`) of the picture, into the RGBA
// `image`: all of each pixel's samples, or only the samples of `plane` when the planes are apart
// (-1 when they are not).
template <int Bits>
void put_pixels(const TiffPixels& p, const std::uint8_t* chunk, std::size_t row_bytes, int plane,
                std::uint32_t x0, std::uint32_t y0, std::uint32_t cols, std::uint32_t rows, Image& image) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const int bits = p.bits;
  const auto sample = [bits](const std::uint8_t* row, std::size_t i) {
    return sample_at<Bits>(row, i, bits);
  };
  // Each sample in 8 bits: a 16-bit one rounded to the nearest.
  const auto level = [&p](std::uint32_t v) -> std::uint8_t {
    if constexpr (Bits == 8) return static_cast<std::uint8_t>(v);
    if constexpr (Bits == 16) return static_cast<std::uint8_t>((v + 128) / 257);
    return p.narrow[v];
  };
  const bool palette = p.photometric == PHOTOMETRIC_PALETTE;
  const bool white_zero = p.photometric == PHOTOMETRIC_MINISWHITE;
  // The colour of a pixel's sample `v` of sample `colour`: a palette's or grey's, all three
  // channels, else that channel's.
  const auto put_colour = [&](std::uint8_t* out, int colour, std::uint32_t v) {
    if (palette) {
      for (int k = 0; k < 3; ++k) out[k] = p.palette[k][v];
    } else if (p.colours == 1) {
      const std::uint8_t grey = level(v);
      out[0] = out[1] = out[2] = white_zero ? static_cast<std::uint8_t>(255 - grey) : grey;
    } else {
      out[colour] = level(v);
    }
  };
  const std::size_t stride = static_cast<std::size_t>(p.samples);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = chunk + r * row_bytes;
    const std::uint32_t y = y0 + r;
    std::uint8_t* out_row = image.pixels.data() + std::size_t{p.flip_y ? height - 1 - y : y} * width * 4;
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint32_t x = x0 + c;
      std::uint8_t* out = out_row + std::size_t{p.flip_x ? width - 1 - x : x} * 4;
      if (plane < 0) {
        const std::size_t at = c * stride;
        for (int k = 0; k < p.colours; ++k) put_colour(out, k, sample(row, at + static_cast<std::size_t>(k)));
        out[3] = p.alpha >= 0 ? level(sample(row, at + static_cast<std::size_t>(p.alpha))) : 255;
      } else if (plane == p.alpha) {
        out[3] = level(sample(row, c));
      } else {
        put_colour(out, plane, sample(row, c));
        if (p.alpha < 0 && plane == 0) out[3] = 255;
      }
    }
  }
}

void put_pixels(const TiffPixels& p, const std::uint8_t* chunk, std::size_t row_bytes, int plane,
                std::uint32_t x0, std::uint32_t y0, std::uint32_t cols, std::uint32_t rows, Image& image) {
  switch (p.bits) {
    case 8:
      return put_pixels<8>(p, chunk, row_bytes, plane, x0, y0, cols, rows, image);
    case 16:
      return put_pixels<16>(p, chunk, row_bytes, plane, x0, y0, cols, rows, image);
    default:
      return put_pixels<0>(p, chunk, row_bytes, plane, x0, y0, cols, rows, image);
  }
}

// Reads the picture `p` describes a strip or tile at a time into the RGBA `image`, the file's
// interrupt asked between them; a strip or tile that does not decode whole fails the picture.
void read_own_pixels(const File& file, TIFF* tiff, const TiffPixels& p, Image& image) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint64_t chunk = tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
  const std::uint64_t row_bytes = tiled ? TIFFTileRowSize64(tiff) : TIFFScanlineSize64(tiff);
  if (chunk == 0 || row_bytes == 0)
    throw ImageError(tiff_message.empty() ? "cannot read the TIFF layout" : tiff_message);
  if (chunk > file.share()) throw ImageError(too_large_text(width, height));
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
  const auto failed = [] {
    return ImageError(tiff_message.empty() ? "cannot decode the TIFF data" : tiff_message);
  };
  // The planes to read: one of all the samples, or the colours' and alpha's when they lie apart.
  std::vector<int> planes = {-1};
  if (p.separate) {
    planes.clear();
    for (int s = 0; s < p.colours; ++s) planes.push_back(s);
    if (p.alpha >= 0) planes.push_back(p.alpha);
  }
  std::uint32_t rows_since_check = 0;
  for (const int plane : planes) {
    const auto sample = static_cast<std::uint16_t>(std::max(plane, 0));
    if (tiled) {
      std::uint32_t tile_width = 0, tile_length = 0;
      TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
      TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length);
      if (tile_width == 0 || tile_length == 0) throw failed();
      for (std::uint32_t y = 0; y < height; y += std::min(tile_length, height - y)) {
        for (std::uint32_t x = 0; x < width; x += std::min(tile_width, width - x)) {
          file.check_interrupt();
          const tmsize_t read = TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, sample),
                                                    buffer.data(), static_cast<tmsize_t>(chunk));
          if (read != static_cast<tmsize_t>(chunk)) throw failed();
          put_pixels(p, buffer.data(), row_bytes, plane, x, y, std::min(tile_width, width - x),
                     std::min(tile_length, height - y), image);
        }
      }
    } else {
      std::uint32_t rows_per_strip = height;
      TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
      rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, height);
      for (std::uint32_t y = 0; y < height; y += rows_per_strip) {
        const std::uint32_t rows = std::min(rows_per_strip, height - y);
        if (rows_since_check >= static_cast<std::uint32_t>(kRowsBetweenChecks) || y == 0) {
          file.check_interrupt();
          rows_since_check = 0;
        }
        rows_since_check += rows;
        const std::uint64_t wanted = row_bytes * rows;
        if (wanted > chunk) throw failed();
        const tmsize_t read = TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, sample), buffer.data(),
                                                   static_cast<tmsize_t>(wanted));
        if (read != static_cast<tmsize_t>(wanted)) throw failed();
        put_pixels(p, buffer.data(), row_bytes, plane, 0, y, width, rows, image);
      }
    }
  }
}

}  // namespace

// Decoded in RGBA straight into the image. Grey, RGB and palette pictures of unsigned samples are
// read a strip or tile at a time and converted here, with the interrupt asked between them; libtiff's
// RGBA reader, whose raster holds a pixel in a 32-bit word, red in its lowest byte (so on a
// little-endian machine its bytes are already R, G, B, A), takes the rest in one call. A directory
// whose tags and tables would take more than the request's share of the budget (the whole budget
// while probing) is refused before libtiff reads it, and no single buffer libtiff takes may exceed
// that share.
Image tiff(const File& file, bool header_only, ImageInfo& header) {
  static const bool handlers_set = [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_warning);
    return true;
  }();
  (void)handlers_set;
  tiff_message.clear();
  const std::uint64_t directory = tiff_directory_bytes(file);
  if (directory > file.share()) throw ImageError("the file changed while it was read");
  file.rewind();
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
  header.decoder_bytes = tiff_decoder_bytes(tiff.get(), width, directory);
  if (header_only) return {};
  Image image = blank(file, header);
  if (const std::optional<TiffPixels> own = own_pixels(tiff.get())) {
    read_own_pixels(file, tiff.get(), *own, image);
    return image;
  }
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
