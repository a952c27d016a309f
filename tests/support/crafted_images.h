#pragma once
// Image files made at test time: a few bytes or kilobytes that declare a picture of any shape.
// Used by tests only.

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// A black grey baseline JPEG of `width` x `height` (each at most 65500).
inline std::string black_jpeg(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width), 0);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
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
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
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
  const std::uint64_t entries[][4] = {
      {256, 4, 1, width},
      {257, 4, 1, height},
      {258, 3, 1, bits},
      {259, 3, 1, compression},
      {262, 3, 1, 1},  // black is zero
      {273, 4, strips, strips == 1 ? data : arrays},
      {277, 3, 1, 1},  // samples per pixel
      {278, 4, 1, rows_per_strip},
      {279, 4, strips, strips == 1 ? stored : arrays + strips * 4},
  };
  put(entry_count, 2);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
    put(e[3], 4);
  }
  put(0, 4);  // no further directory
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

// Where the strips of a grey_tiff of `height` rows in strips of `rows_per_strip` begin.
inline std::uint64_t tiff_data_offset(std::uint32_t height, std::uint32_t rows_per_strip) {
  const std::uint64_t strips = (height + rows_per_strip - 1) / rows_per_strip;
  const std::uint64_t directory_end = 8 + 2 + 9 * 12 + 4;
  return strips == 1 ? directory_end : directory_end + strips * 8;
}

// A BMP of `width` x `height` in 24 bits, bottom row first: only its headers, the rows left for the
// caller to add (a sparse file's hole reads as black rows).
inline std::string bmp_header(std::int32_t width, std::int32_t height) {
  std::string b = "BM";
  const auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * 24 + 31) / 32 * 4;
  put(54 + stride * static_cast<std::uint64_t>(height), 4);  // file size (readers ignore it)
  put(0, 4);
  put(54, 4);  // the rows follow the headers
  put(40, 4);  // information header size
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(height), 4);
  put(1, 2);   // planes
  put(24, 2);  // bits a pixel
  put(0, 4);   // no compression
  put(0, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  return b;
}

// `jpeg` (a baseline JPEG) with the size its frame header declares replaced by `width` x `height`:
// its data then ends before the declared image does. Unchanged when it has no frame header.
inline std::string jpeg_declaring(std::string jpeg, int width, int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xff && static_cast<unsigned char>(jpeg[i + 1]) == 0xc0) {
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
