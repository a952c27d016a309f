#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

// The most bytes of a BMP's rows read at once.
constexpr std::size_t kBmpBandBytes = std::size_t{1} << 20;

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

// The codes of a run-length encoded BMP, read a band of the file at a time from where its data
// begins.
class RunCodes {
 public:
  RunCodes(const File& file, std::uint64_t from) : file_(file), next_(from) {}

  // The next byte; throws "image file is truncated" at the end of the file.
  std::uint8_t next() {
    if (at_ == band_.size()) {
      file_.check_interrupt();
      band_ = next_ < file_.size() ? file_.read_at(next_, kBmpBandBytes) : Bytes{};
      if (band_.empty()) throw ImageError("image file is truncated");
      next_ += band_.size();
      at_ = 0;
    }
    return band_[at_++];
  }

  // The next byte, or false at the end of the file.
  bool next(std::uint8_t& byte) {
    if (at_ == band_.size() && next_ >= file_.size()) return false;
    byte = next();
    return true;
  }

 private:
  const File& file_;
  std::uint64_t next_;
  Bytes band_;
  std::size_t at_ = 0;
};

// The pixels of RLE8 (`bits` 8) or RLE4 (`bits` 4) codes, bottom row first: a run of one index (of
// two alternating ones in RLE4) or an escape: end of line, end of bitmap, a delta that moves right
// and up, or a literal stretch padded to a 16-bit word. Pixels the codes skip stay black. Pixels
// past the right edge are dropped (encoders write rows padded to whole words); codes that reach
// past the top row fail, and so does a file that ends before its end of bitmap (unless all its
// rows are there).
void bmp_runs(const File& file, std::uint64_t data_offset, int bits,
              const std::vector<std::array<std::uint8_t, 3>>& palette, Image& image) {
  RunCodes codes(file, data_offset);
  const std::uint64_t width = static_cast<std::uint64_t>(image.width);
  const std::uint64_t height = static_cast<std::uint64_t>(image.height);
  std::uint64_t x = 0, y = 0;  // y counts stored rows, from the bottom
  const auto past = [] { throw ImageError("the BMP's run-length data runs past the image"); };
  // Pixels at x, x + 1, ... of the current row, the ones past the right edge dropped (no pointer is
  // formed to them: past the bottom row's edge lies the end of the pixels).
  const auto put = [&](std::uint64_t count, auto index_of) {
    if (y >= height) past();
    const std::uint64_t shown = x < width ? std::min(count, width - x) : 0;
    for (std::uint64_t i = 0; i < shown; ++i) {
      const std::size_t index = index_of(i);
      if (index < palette.size())
        std::memcpy(image.pixels.data() + ((height - 1 - y) * width + x + i) * 3, palette[index].data(), 3);
    }
    x += count;
  };
  const auto next_row = [&](std::uint64_t rows) {
    const std::uint64_t before = y / kRowsBetweenChecks;
    y += rows;
    if (y > height) past();
    if (y / kRowsBetweenChecks != before) file.check_interrupt();
  };
  std::vector<std::uint8_t> literal;
  for (;;) {
    std::uint8_t count = 0;
    if (!codes.next(count)) {
      // A stream whose rows are all there may leave out its end of bitmap.
      if (y >= height || (y + 1 == height && x >= width)) return;
      throw ImageError("image file is truncated");
    }
    const std::uint8_t value = codes.next();
    if (count > 0) {
      put(count, [&](std::uint64_t i) { return bits == 8 ? value : i % 2 == 0 ? value >> 4 : value & 0x0f; });
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      next_row(1);
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // delta
      x += codes.next();
      const std::uint8_t up = codes.next();
      if (up > 0) next_row(up);
    } else {  // a literal stretch of `value` pixels, in whole 16-bit words
      const int bytes = bits == 8 ? value : (value + 1) / 2;
      literal.resize(static_cast<std::size_t>(bytes + bytes % 2));
      for (auto& byte : literal) byte = codes.next();
      put(value, [&](std::uint64_t i) {
        return bits == 8 ? literal[i] : i % 2 == 0 ? literal[i / 2] >> 4 : literal[i / 2] & 0x0f;
      });
    }
  }
}

}  // namespace

// Read a band of the file at a time; the bottom row is stored first unless the height is negative.
// Uncompressed rows are read in bands of whole rows; run-length codes (compression 1 for RLE8,
// 2 for RLE4) a band of codes at a time.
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
  const bool runs = compression == 1 || compression == 2;
  const std::size_t stride =
      ((static_cast<std::size_t>(std::max<std::int64_t>(width, 0)) * bpp + 31) / 32) * 4;
  const std::uint64_t band_bytes =
      runs ? kBmpBandBytes
           : std::min<std::uint64_t>(std::max<std::uint64_t>(stride, kBmpBandBytes),
                                     stride * static_cast<std::uint64_t>(std::max<std::int64_t>(height, 1)));
  header = {"BMP", static_cast<int>(width), static_cast<int>(height), 3, band_bytes + 1024};
  check_size(width, height);
  if (compression > 3 || (runs && bpp != (compression == 1 ? 8 : 4)))
    throw ImageError("unsupported BMP compression " + std::to_string(compression));
  if (runs && top_down) throw ImageError("a top-down BMP cannot be run-length encoded");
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
  if (runs) {
    if (data_offset > file.size()) throw ImageError("image file is truncated");
    Image image = blank(file, header);
    bmp_runs(file, data_offset, bpp, palette, image);
    return image;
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

}  // namespace corvane::img::detail
