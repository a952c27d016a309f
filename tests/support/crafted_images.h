#pragma once
// Image files made at test time: a few bytes or kilobytes that declare a picture of any shape.
// Used by tests only.

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace mf::test {

// A GIF of a `width` x `height` screen with one 1 x 1 frame: a few bytes that decode to the whole
// screen's pixels.
inline std::string screen_gif(int width, int height) {
  std::string b = "GIF89a";
  const auto u16 = [&](int v) {
    b.push_back(static_cast<char>(v & 0xff));
    b.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  u16(width);
  u16(height);
  b += std::string("\x80\x00\x00", 3);              // global colour table of 2 colours
  b += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
  b += ",";                                         // image descriptor
  u16(0);
  u16(0);
  u16(1);
  u16(1);
  b.push_back('\0');
  b += std::string("\x02\x02\x44\x01\x00", 5);  // LZW minimum code size 2, one data block, end
  b += ";";
  return b;
}

// A black grey PNG of `width` x `height`, compressed: a few hundred bytes for a tall, thin one.
// Empty when libpng cannot write it.
inline std::string black_png(int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height, 0);
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  bytes.resize(size);
  return bytes;
}

// libpng's write function for a PNG made into the std::string its io pointer names.
inline void append_png_bytes(png_structp png, png_bytep data, png_size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// A PNG of `width` x `height` whose samples (`channels` a pixel: 1 grey, 2 grey and alpha, 3 RGB,
// 4 RGBA; top row first) are stored in `bits` bits (8 or 16), Adam7-interlaced when `interlaced`.
// It says nothing of its gamma or colour space unless `gamma` (the gAMA chunk's value, 100000 for
// linear light) is not 0. Empty when libpng cannot write it.
inline std::string sample_png(int width, int height, int channels, int bits, bool interlaced,
                              const std::vector<std::uint16_t>& samples, png_uint_32 gamma = 0) {
  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  std::string bytes;
  std::vector<png_byte> row(static_cast<std::size_t>(width) * channels * (bits / 8));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &bytes, append_png_bytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bits,
               kColourTypes[channels - 1], interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (gamma != 0) png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(gamma));
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      // Samples of 16 bits are stored big-endian.
      for (std::size_t i = 0; i < static_cast<std::size_t>(width) * channels; ++i) {
        const std::uint16_t v = samples[static_cast<std::size_t>(y) * width * channels + i];
        if (bits == 8) {
          row[i] = static_cast<png_byte>(v);
        } else {
          row[2 * i] = static_cast<png_byte>(v >> 8);
          row[2 * i + 1] = static_cast<png_byte>(v & 0xff);
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// The kinds of text chunk a PNG may hold: plain, deflated, and international (deflated here).
enum class PngText { tEXt, zTXt, iTXt };

// A mid-grey (128) 8-bit grey PNG of `width` x `height` whose text chunk of `kind`, holding
// `text_bytes` letters, stands `count` times before its pixel data: libpng writes it once (a
// deflated one shrinks about a thousand times) and the others are copies of its bytes. Empty when
// libpng cannot write it.
inline std::string text_chunk_png(int width, int height, PngText kind, int count, std::size_t text_bytes) {
  std::string bytes;
  std::string text(text_bytes, 'a');
  char key[] = "Comment";
  char empty[] = "";
  png_text chunk{};
  chunk.compression = kind == PngText::tEXt   ? PNG_TEXT_COMPRESSION_NONE
                      : kind == PngText::zTXt ? PNG_TEXT_COMPRESSION_zTXt
                                              : PNG_ITXT_COMPRESSION_zTXt;
  chunk.key = key;
  chunk.text = text.data();
  chunk.text_length = kind == PngText::iTXt ? 0 : text.size();
  chunk.itxt_length = kind == PngText::iTXt ? text.size() : 0;
  chunk.lang = empty;
  chunk.lang_key = empty;
  const std::vector<png_byte> row(static_cast<std::size_t>(width), 128);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &bytes, append_png_bytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_text(png, info, &chunk, 1);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(row.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The chunk: its length (4 bytes, big-endian), its type, its data and its CRC (4 bytes).
  const char* type = kind == PngText::tEXt ? "tEXt" : kind == PngText::zTXt ? "zTXt" : "iTXt";
  const std::size_t at = bytes.find(type);
  if (at == std::string::npos || at < 4) return {};
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at - 4 + i]);
  const std::string whole = bytes.substr(at - 4, length + 12);
  std::string copies;
  for (int i = 1; i < count; ++i) copies += whole;
  return bytes.insert(at - 4, copies);
}

// A JPEG of `width` x `height` (each at most 65500) from `components` channels in `space`: `tune`
// sets its coding on libjpeg's compression state after the defaults, and `fill` gives each row's
// samples (row index, row of `width` x `components`).
template <class Tune, class Fill>
std::string make_jpeg(int width, int height, int components, J_COLOR_SPACE space, Tune tune, Fill fill) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  tune(info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width) * components, 0);
  while (info.next_scanline < info.image_height) {
    fill(static_cast<int>(info.next_scanline), row);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

// A grey JPEG of `width` x `height` (each at most 65500), `tune` and `fill` as for make_jpeg.
template <class Tune, class Fill>
std::string grey_jpeg(int width, int height, Tune tune, Fill fill) {
  return make_jpeg(width, height, 1, JCS_GRAYSCALE, tune, fill);
}

// A black grey baseline JPEG of `width` x `height` (each at most 65500).
inline std::string black_jpeg(int width, int height) {
  return grey_jpeg(
      width, height, [](jpeg_compress_struct&) {}, [](int, std::vector<JSAMPLE>&) {});
}

// A grey JPEG of `width` x `height` random pixels (the same ones every time) in its first
// `noisy_rows` rows (all of them when negative) and black below, in one scan, its data coded
// arithmetically when `arithmetic`, else by Huffman codes. Noise changes from block to block, so no
// part of its data can be left out; arithmetic codes may leave out a black end.
inline std::string noise_jpeg(int width, int height, bool arithmetic, int noisy_rows = -1) {
  std::mt19937 random(7);
  return grey_jpeg(
      width, height,
      [arithmetic](jpeg_compress_struct& info) { info.arith_code = arithmetic ? TRUE : FALSE; },
      [&](int y, std::vector<JSAMPLE>& row) {
        const bool noisy = noisy_rows < 0 || y < noisy_rows;
        for (auto& v : row) v = noisy ? static_cast<JSAMPLE>(random() & 0xff) : 0;
      });
}

// `jpeg` with its last scan repeated until it holds `scans` scans (unchanged when it already holds
// as many): each repeat is read again over that scan's components. A repeated first scan (Ah 0)
// decodes alike each time; a repeated refinement scan only where the coefficients it refines are
// zero (a uniform picture), else its repeats run out of data.
inline std::string with_last_scan_repeated(const std::string& jpeg, int scans) {
  // Coded data never holds 0xff followed by anything but 0x00 or a restart marker: every 0xff 0xda
  // is a start of scan. The last scan runs from the last one to the end-of-image marker.
  int own_scans = 0;
  for (std::size_t at = jpeg.find("\xff\xda"); at != std::string::npos; at = jpeg.find("\xff\xda", at + 2))
    ++own_scans;
  const std::size_t last = jpeg.rfind("\xff\xda");
  const std::size_t end = jpeg.size() - 2;
  if (last == std::string::npos || end < last) return jpeg;
  std::string bytes = jpeg.substr(0, end);
  const std::string scan = jpeg.substr(last, end - last);
  for (int i = own_scans; i < scans; ++i) bytes += scan;
  return bytes + jpeg.substr(end);
}

// A black grey progressive JPEG of `width` x `height` whose last scan is repeated until the file
// holds `scans` scans (at least the six of its own script): each repeat is read again over the
// whole image.
inline std::string many_scan_jpeg(int width, int height, int scans) {
  const std::string jpeg = grey_jpeg(
      width, height, [](jpeg_compress_struct& info) { jpeg_simple_progression(&info); },
      [](int, std::vector<JSAMPLE>&) {});
  return with_last_scan_repeated(jpeg, scans);
}

// One scan of a progressive script: the indices of its components, its band of coefficients
// `ss`..`se`, and the bit positions `ah` (0 in a first scan) and `al` of its successive
// approximation.
struct JpegScan {
  std::vector<int> components;
  int ss = 0, se = 0, ah = 0, al = 0;
};

// A progressive JPEG of a picture (smooth gradients with noise over them, the same every time) of
// `width` x `height` with `components` channels: 1 grey, 3 colour (coded as YCbCr, its luminance
// sampled `h` x `v` times its colour), 4 CMYK. Coded by the library's own progressive script, as
// encoders that use it write (ImageMagick's interlaced JPEG among them), when `script` is empty,
// else by `script` (which libjpeg must find sound: it ends the process on one it refuses).
inline std::string progressive_jpeg(int width, int height, int components,
                                    const std::vector<JpegScan>& script = {}, int h = 2, int v = 2) {
  std::vector<jpeg_scan_info> scans;
  for (const JpegScan& s : script) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = static_cast<int>(s.components.size());
    for (std::size_t i = 0; i < s.components.size(); ++i) scan.component_index[i] = s.components[i];
    scan.Ss = s.ss;
    scan.Se = s.se;
    scan.Ah = s.ah;
    scan.Al = s.al;
    scans.push_back(scan);
  }
  const J_COLOR_SPACE space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  std::mt19937 random(11);
  return make_jpeg(
      width, height, components, space,
      [&](jpeg_compress_struct& info) {
        if (components == 3) {
          info.comp_info[0].h_samp_factor = h;
          info.comp_info[0].v_samp_factor = v;
        }
        if (scans.empty()) {
          jpeg_simple_progression(&info);
        } else {
          info.scan_info = scans.data();
          info.num_scans = static_cast<int>(scans.size());
        }
      },
      [&](int y, std::vector<JSAMPLE>& row) {
        for (std::size_t i = 0; i < row.size(); ++i) {
          const auto x = static_cast<int>(i) / components;
          const int c = static_cast<int>(i) % components;
          const int smooth = (x * (c + 1) * 255 / std::max(width, 1) + y * 255 / std::max(height, 1)) / 2;
          row[i] = static_cast<JSAMPLE>(std::clamp(smooth + static_cast<int>(random() % 33) - 16, 0, 255));
        }
      });
}

// Appends `v` in `bytes` little-endian bytes.
inline void put_le(std::string& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Appends a little-endian TIFF directory of `entries` (tag, type, count, value or offset), the last:
// a BigTIFF's, of 8-byte counts and offsets, when `big`. It claims `entry_count` entries (their
// number when 0).
inline void put_tiff_directory(std::string& b, const std::vector<std::array<std::uint64_t, 4>>& entries,
                               bool big = false, std::uint64_t entry_count = 0) {
  const int wide = big ? 8 : 4;
  put_le(b, entry_count != 0 ? entry_count : entries.size(), big ? 8 : 2);
  for (const auto& e : entries) {
    put_le(b, e[0], 2);
    put_le(b, e[1], 2);
    put_le(b, e[2], wide);
    put_le(b, e[3], wide);
  }
  put_le(b, 0, wide);  // no further directory
}

// The header of a little-endian BigTIFF whose first directory is at `first`.
inline std::string big_tiff_header(std::uint64_t first) {
  std::string b = std::string("II+\0", 4);
  put_le(b, 8, 2);  // offsets are 8 bytes
  put_le(b, 0, 2);
  put_le(b, first, 8);
  return b;
}

// A grey TIFF of `width` x `height` with `bits` bits a sample, in strips of `rows_per_strip` rows,
// declared with `compression` (1: none, 8: deflate, 32773: PackBits); its zero pixels, as stored
// uncompressed, follow the header when `with_pixels`, else only the header is written. Each strip
// claims its uncompressed size as its stored byte count, or `claimed_strip_bytes` when that is not
// 0. The strips start right after the header (one strip) or after their two arrays of offsets and
// byte counts (several): tiff_data_offset.
inline std::string grey_tiff(std::uint32_t width, std::uint32_t height, std::uint32_t bits,
                             std::uint32_t rows_per_strip, bool with_pixels, std::uint32_t compression = 1,
                             std::uint32_t claimed_strip_bytes = 0) {
  std::string b = std::string("II*\0", 4);
  const auto put = [&](std::uint64_t v, int bytes) { put_le(b, v, bytes); };
  put(8, 4);  // the directory follows the header
  const std::uint64_t row_bytes = (std::uint64_t{width} * bits + 7) / 8;
  const std::uint32_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  const std::uint32_t entry_count = 9;
  const std::uint32_t directory_end = 8 + 2 + entry_count * 12 + 4;
  // One strip is described in the entries themselves; several need arrays after the directory.
  const std::uint32_t arrays = directory_end;
  const std::uint32_t data = strips == 1 ? directory_end : arrays + strips * 8;
  const std::uint64_t strip_bytes = row_bytes * rows_per_strip;
  const std::uint64_t stored = claimed_strip_bytes != 0 ? claimed_strip_bytes : strip_bytes;
  put_tiff_directory(b, {
                            {256, 4, 1, width},
                            {257, 4, 1, height},
                            {258, 3, 1, bits},
                            {259, 3, 1, compression},
                            {262, 3, 1, 1},  // black is zero
                            {273, 4, strips, strips == 1 ? data : arrays},
                            {277, 3, 1, 1},  // samples per pixel
                            {278, 4, 1, rows_per_strip},
                            {279, 4, strips, strips == 1 ? stored : arrays + strips * 4},
                        });
  if (strips > 1) {
    for (std::uint32_t s = 0; s < strips; ++s) put(data + s * strip_bytes, 4);
    for (std::uint32_t s = 0; s < strips; ++s) {
      const std::uint32_t rows = std::min(rows_per_strip, height - s * rows_per_strip);
      put(claimed_strip_bytes != 0 ? claimed_strip_bytes : row_bytes * rows, 4);
    }
  }
  if (with_pixels) b.append(static_cast<std::size_t>(row_bytes * height), '\0');
  return b;
}

// A grey 8-bit TIFF of `width` x `height` in strips of `rows_per_strip` rows, with a private tag
// of each size in `tag_bytes`, whose strip tables and tag data lie in a hole after its header:
// `head` is what the file begins with, and the file must be `size` bytes long (made sparse, so its
// hole reads as zeros and takes no disk). Several strips all claim offset and byte count 0.
struct SparseTiff {
  std::string head;
  std::uint64_t size = 0;
};
inline SparseTiff tiff_with_tables(std::uint32_t width, std::uint32_t height, std::uint32_t rows_per_strip,
                                   const std::vector<std::uint32_t>& tag_bytes = {}) {
  SparseTiff tiff;
  tiff.head = std::string("II*\0", 4);
  put_le(tiff.head, 8, 4);
  const std::uint64_t strips = (std::uint64_t{height} + rows_per_strip - 1) / rows_per_strip;
  const std::uint64_t hole = 4096;  // where the tables and tags begin
  std::uint64_t at = hole;
  const std::uint64_t pixels = at;  // one strip: its zero pixels, in the hole
  if (strips == 1) at += std::uint64_t{width} * height;
  const std::uint64_t offsets = at;
  const std::uint64_t counts = offsets + (strips == 1 ? 0 : 4 * strips);
  at = counts + (strips == 1 ? 0 : 4 * strips);
  std::vector<std::array<std::uint64_t, 4>> entries = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, 1, 8},
      {259, 3, 1, 1},
      {262, 3, 1, 1},
      {273, 4, strips, strips == 1 ? pixels : offsets},
      {277, 3, 1, 1},
      {278, 4, 1, rows_per_strip},
      {279, 4, strips, strips == 1 ? std::uint64_t{width} * height : counts},
  };
  for (std::size_t i = 0; i < tag_bytes.size(); ++i) {
    entries.push_back({65000 + i, 7, tag_bytes[i], at});  // undefined bytes
    at += tag_bytes[i];
  }
  put_tiff_directory(tiff.head, entries);
  tiff.size = std::max<std::uint64_t>(at, tiff.head.size());
  return tiff;
}

// Where the strips of a grey_tiff of `height` rows in strips of `rows_per_strip` begin.
inline std::uint64_t tiff_data_offset(std::uint32_t height, std::uint32_t rows_per_strip) {
  const std::uint64_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  const std::uint64_t directory_end = 8 + 2 + 9 * 12 + 4;
  return strips == 1 ? directory_end : directory_end + strips * 8;
}

// How a TIFF made by write_tiff stores its picture.
struct TiffLayout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1;  // a pixel's samples, the alpha sample last when there is one
  std::uint16_t bits = 8;     // of each sample: 1, 2, 4, 8 or 16
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t alpha = EXTRASAMPLE_UNSPECIFIED;  // EXTRASAMPLE_ASSOCALPHA or _UNASSALPHA: the last is alpha
  bool separate = false;                          // each sample in a plane of its own
  std::uint32_t tile = 0;                         // the side of its square tiles; 0: strips
  std::uint32_t rows_per_strip = 7;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  std::vector<std::uint16_t> colour_map{};  // of a palette: its 2^bits reds, then greens, then blues
};

// Writes the picture of `samples` (`layout.samples` a pixel, top row first) to `path` as libtiff
// writes a strip or a tile at a time, tiles past the picture's edge filled with zeros; `mode` is
// libtiff's ("w8" a BigTIFF, "wb" big-endian). False when libtiff cannot write it.
inline bool write_tiff(const std::filesystem::path& path, const TiffLayout& layout,
                       const std::vector<std::uint16_t>& samples, const char* mode = "w") {
  TIFF* tiff = TIFFOpen(path.c_str(), mode);
  if (tiff == nullptr) return false;
  const std::uint32_t w = layout.width, h = layout.height, spp = layout.samples, bits = layout.bits;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
  const int colours = layout.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  if (static_cast<int>(spp) > colours) {
    std::vector<std::uint16_t> extra(spp - colours, EXTRASAMPLE_UNSPECIFIED);
    extra.back() = layout.alpha;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
  }
  if (!layout.colour_map.empty()) {
    std::vector<std::uint16_t> map = layout.colour_map;
    const std::size_t n = map.size() / 3;
    TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  if (layout.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, layout.tile);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
  }
  // Packs the samples of row `y`, columns `x0` to `x0 + count`, of plane `plane` (-1: all of a
  // pixel's samples) into `into`: 16-bit ones in this machine's order, narrower ones from the
  // highest bit of each byte on.
  const auto pack = [&](std::uint8_t* into, std::uint32_t y, std::uint32_t x0, std::uint32_t count,
                        int plane) {
    const std::uint32_t per_pixel = plane < 0 ? spp : 1;
    for (std::uint32_t i = 0; i < count * per_pixel; ++i) {
      const std::uint32_t x = x0 + i / per_pixel;
      const std::uint32_t s = plane < 0 ? i % per_pixel : static_cast<std::uint32_t>(plane);
      const std::uint16_t v = x < w && y < h ? samples[(std::size_t{y} * w + x) * spp + s] : 0;
      if (bits == 16) {
        std::memcpy(into + 2 * i, &v, 2);
      } else if (bits == 8) {
        into[i] = static_cast<std::uint8_t>(v);
      } else {
        const std::size_t bit = std::size_t{i} * bits;
        into[bit / 8] = static_cast<std::uint8_t>(into[bit / 8] | (v << (8 - bits - bit % 8)));
      }
    }
  };
  bool written = true;
  const int planes = layout.separate ? static_cast<int>(spp) : 1;
  for (int p = 0; p < planes && written; ++p) {
    const int plane = layout.separate ? p : -1;
    if (layout.tile != 0) {
      const std::uint32_t side = layout.tile;
      const auto row_bytes = static_cast<std::size_t>(TIFFTileRowSize64(tiff));
      std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
      for (std::uint32_t ty = 0; ty < h && written; ty += side) {
        for (std::uint32_t tx = 0; tx < w && written; tx += side) {
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t r = 0; r < side; ++r) pack(tile.data() + r * row_bytes, ty + r, tx, side, plane);
          written =
              TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, tx, ty, 0, static_cast<std::uint16_t>(p)),
                                   tile.data(), static_cast<tmsize_t>(tile.size())) >= 0;
        }
      }
    } else {
      const auto row_bytes = static_cast<std::size_t>(TIFFScanlineSize64(tiff));
      for (std::uint32_t y0 = 0; y0 < h && written; y0 += layout.rows_per_strip) {
        const std::uint32_t rows = std::min(layout.rows_per_strip, h - y0);
        std::vector<std::uint8_t> strip(rows * row_bytes, 0);
        for (std::uint32_t r = 0; r < rows; ++r) pack(strip.data() + r * row_bytes, y0 + r, 0, w, plane);
        written = TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, y0, static_cast<std::uint16_t>(p)),
                                        strip.data(), static_cast<tmsize_t>(strip.size())) >= 0;
      }
    }
  }
  TIFFClose(tiff);
  return written;
}

// The file header and 40-byte information header of a BMP whose pixels begin at `data` and end at
// `end`, stored with `compression` (0: none, 1: RLE8, 2: RLE4) in `bits` bits a pixel, with
// `colours` palette entries.
inline std::string bmp_headers(std::int32_t width, std::int32_t height, int bits, int compression,
                               std::uint64_t data, std::uint64_t end, std::size_t colours) {
  std::string b = "BM";
  put_le(b, end, 4);  // file size (readers ignore it)
  put_le(b, 0, 4);
  put_le(b, data, 4);
  put_le(b, 40, 4);  // information header size
  put_le(b, static_cast<std::uint32_t>(width), 4);
  put_le(b, static_cast<std::uint32_t>(height), 4);
  put_le(b, 1, 2);  // planes
  put_le(b, static_cast<std::uint32_t>(bits), 2);
  put_le(b, static_cast<std::uint32_t>(compression), 4);
  put_le(b, compression == 0 ? 0 : end - data, 4);
  put_le(b, 2835, 4);
  put_le(b, 2835, 4);
  put_le(b, colours, 4);
  put_le(b, 0, 4);
  return b;
}

// A BMP of `width` x `height` in 24 bits, bottom row first: only its headers, the rows left for the
// caller to add (a sparse file's hole reads as black rows).
inline std::string bmp_header(std::int32_t width, std::int32_t height) {
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * 24 + 31) / 32 * 4;
  return bmp_headers(width, height, 24, 0, 54, 54 + stride * static_cast<std::uint64_t>(height), 0);
}

// A BMP of `width` x `height` with a palette of `colours` (red, green, blue) whose rows are stored
// run-length encoded as `runs`: RLE8 when `bits` is 8, RLE4 when it is 4, bottom row first.
inline std::string rle_bmp(std::int32_t width, std::int32_t height, int bits,
                           const std::vector<std::array<std::uint8_t, 3>>& colours, const std::string& runs) {
  const std::uint64_t data = 54 + 4 * colours.size();
  std::string b =
      bmp_headers(width, height, bits, bits == 8 ? 1 : 2, data, data + runs.size(), colours.size());
  for (const auto& c : colours) {
    b.push_back(static_cast<char>(c[2]));
    b.push_back(static_cast<char>(c[1]));
    b.push_back(static_cast<char>(c[0]));
    b.push_back('\0');
  }
  return b + runs;
}

// The palette indices of a `width` x `height` picture (top row first) in BMP run-length codes of
// `bits` (8 or 4) bits a pixel, as a common encoder writes them: runs of a repeated index (of two
// alternating ones in 4 bits), literal stretches (padded to whole 16-bit words), an end of line
// after each row, bottom row first, and an end of bitmap.
inline std::string rle_encode(const std::vector<std::uint8_t>& indices, int width, int height, int bits) {
  std::string out;
  const auto emit = [&](int v) { out.push_back(static_cast<char>(v)); };
  // Runs shorter than this are written as literals.
  const int worth = bits == 4 ? 4 : 3;
  for (int y = height - 1; y >= 0; --y) {
    const std::uint8_t* row = indices.data() + static_cast<std::size_t>(y) * width;
    // The pixels from `x` that one run can give: one index repeated, or in 4 bits two alternating.
    const auto run_at = [&](int x) {
      int n = bits == 4 ? std::min(2, width - x) : 1;
      while (x + n < width && n < 255 && row[x + n] == row[x + n - (bits == 4 ? 2 : 1)]) ++n;
      return n;
    };
    const auto emit_run = [&](int x, int n) {
      emit(n);
      emit(bits == 4 ? (row[x] << 4) | (n > 1 ? row[x + 1] : 0) : row[x]);
    };
    int x = 0;
    while (x < width) {
      const int run = run_at(x);
      if (run >= worth || width - x < 3) {
        emit_run(x, run);
        x += run;
        continue;
      }
      int count = 0;
      while (x + count < width && count < 255 && !(count >= 3 && run_at(x + count) >= worth)) ++count;
      emit(0);
      emit(count);
      std::string literal;
      for (int i = 0; i < count; i += bits == 4 ? 2 : 1) {
        literal.push_back(static_cast<char>(
            bits == 4 ? (row[x + i] << 4) | (i + 1 < count ? row[x + i + 1] : 0) : row[x + i]));
      }
      if (literal.size() % 2 != 0) literal.push_back('\0');  // literals end on a 16-bit boundary
      out += literal;
      x += count;
    }
    if (y > 0) {
      emit(0);
      emit(0);  // end of line
    }
  }
  emit(0);
  emit(1);  // end of bitmap
  return out;
}

// `jpeg` with the size its frame header declares replaced by `width` x `height`: its data then ends
// before the declared image does. Unchanged when it has no frame header.
inline std::string jpeg_declaring(std::string jpeg, int width, int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    // A start-of-frame marker of any coding: 0xc0 to 0xcf but for 0xc4, 0xc8 and 0xcc.
    if (static_cast<unsigned char>(jpeg[i]) == 0xff && marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 &&
        marker != 0xc8 && marker != 0xcc) {
      jpeg[i + 5] = static_cast<char>((height >> 8) & 0xff);
      jpeg[i + 6] = static_cast<char>(height & 0xff);
      jpeg[i + 7] = static_cast<char>((width >> 8) & 0xff);
      jpeg[i + 8] = static_cast<char>(width & 0xff);
      break;
    }
  }
  return jpeg;
}

}  // namespace mf::test
