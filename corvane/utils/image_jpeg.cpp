// jpeglib.h needs the types of <cstdio> first.
// clang-format off
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <vector>

#include "corvane/utils/image_decoder.h"

namespace corvane::img::detail {

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  std::exception_ptr stopped;  // what the interrupt threw inside libjpeg, thrown again after the jump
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

// Asked by libjpeg as it reads each block row of each scan (all the scans of a progressive file are
// read before its first row comes out) and as rows come out. At each new scan, whose header is read
// but none of its data, it refuses the file past kMaxJpegScans scans, or once the blocks the scans
// visit, this one's among them, come to more than kMaxJpegPasses times the image's blocks; it asks
// the file's interrupt there and every kRowsBetweenChecks calls between. What the interrupt throws
// may not pass through libjpeg: it is kept, and libjpeg left by the jump its errors take.
struct JpegProgress {
  jpeg_progress_mgr manager;
  const File* file = nullptr;
  JpegErrors* errors = nullptr;
  int scan = 0;
  long calls = 0;
  std::uint64_t visited = 0;      // the blocks of the scans read so far, the current one's among them
  std::uint64_t most_visits = 0;  // kMaxJpegPasses times the image's blocks
};

[[noreturn]] void jpeg_refuse(JpegErrors* errors, const char* format, int limit) {
  std::snprintf(errors->message, sizeof errors->message, format, limit);
  std::longjmp(errors->jump, 1);
}

void jpeg_progress(j_common_ptr common) {
  auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
  const auto* info = reinterpret_cast<j_decompress_ptr>(common);
  const int scan = info->input_scan_number;
  JpegErrors* errors = progress->errors;
  if (scan != progress->scan) {
    progress->scan = scan;
    if (scan > kMaxJpegScans) jpeg_refuse(errors, "the JPEG holds more than %d scans", kMaxJpegScans);
    // An interleaved scan visits every block of its components, MCU by MCU; a scan of one
    // component, that component's blocks (an MCU of one block each).
    progress->visited += std::uint64_t{info->MCUs_per_row} * info->MCU_rows_in_scan *
                         static_cast<std::uint64_t>(std::max(info->blocks_in_MCU, 0));
    if (progress->visited > progress->most_visits) {
      jpeg_refuse(errors, "the JPEG's scans go over its picture more than %d times", kMaxJpegPasses);
    }
  } else if (++progress->calls % kRowsBetweenChecks != 0) {
    return;
  }
  try {
    progress->file->check_interrupt();
  } catch (...) {
    errors->stopped = std::current_exception();
  }
  if (errors->stopped) std::longjmp(errors->jump, 1);
}

// The blocks of coefficients of the whole image: each component's rows and columns of blocks made
// whole MCUs, as an interleaved scan visits them (a scan of one component visits no more).
std::uint64_t jpeg_image_blocks(j_decompress_ptr info) {
  std::uint64_t blocks = 0;
  for (int i = 0; i < info->num_components; ++i) {
    const jpeg_component_info& c = info->comp_info[i];
    const auto whole = [](std::uint64_t count, int factor) {
      const auto f = static_cast<std::uint64_t>(std::max(factor, 1));
      return (count + f - 1) / f * f;
    };
    blocks += whole(c.width_in_blocks, c.h_samp_factor) * whole(c.height_in_blocks, c.v_samp_factor);
  }
  return blocks;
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

// Arithmetic codes may leave out the end of a scan's data that zero bytes would give (a uniform end
// of the picture, black among others): the decoder reads on as if they were there. A scan whose data
// ends with more block rows to come is therefore taken as whole only when the rows decoded from
// there on (past the two block rows that the last bits and the smoothing of colour reach) are one
// colour; else its data ended early, like a Huffman-coded scan that meets a marker.
class ArithmeticEnd {
 public:
  // Once the decompression has started.
  void start(j_decompress_ptr info) {
    checked_ = info->arith_code && !jpeg_has_multiple_scans(info);
    rows_per_block_row_ = info->max_v_samp_factor * DCTSIZE;
    channels_ = info->output_components;
  }

  // After output row `y` (`row`) came out.
  void check(const jpeg_decompress_struct& info, int y, const std::vector<JSAMPLE>& row) {
    if (!checked_) return;
    const int block_row = y / rows_per_block_row_;
    const int marker = info.unread_marker;
    if (ended_at_ < 0) {
      // A restart marker only ends an interval of the scan.
      if (marker != 0 && (marker < 0xd0 || marker > 0xd7)) ended_at_ = block_row;
      return;
    }
    if (block_row < ended_at_ + 3) return;
    if (colour_.empty()) colour_.assign(row.begin(), row.begin() + channels_);
    for (std::size_t x = 0; x < row.size(); x += static_cast<std::size_t>(channels_)) {
      if (std::memcmp(row.data() + x, colour_.data(), colour_.size()) != 0) {
        throw ImageError("Corrupt JPEG data: premature end of data segment");
      }
    }
  }

 private:
  bool checked_ = false;
  int rows_per_block_row_ = DCTSIZE;
  int channels_ = 1;
  int ended_at_ = -1;  // the block row in whose decoding the scan's data ended
  std::vector<JSAMPLE> colour_;
};

}  // namespace

// libjpeg reports its errors by a long jump back here; everything that must be freed is made before
// the jump's target, so that the error thrown from there frees it.
Image jpeg(const File& file, bool header_only, ImageInfo& header) {
  JpegErrors errors{};
  JpegProgress progress{};
  JpegReader reader;
  jpeg_decompress_struct& info = reader.info;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_message;
  progress.manager.progress_monitor = jpeg_progress;
  progress.file = &file;
  progress.errors = &errors;
  Image image;
  std::vector<JSAMPLE> row;
  ArithmeticEnd arithmetic_end;
  if (setjmp(errors.jump)) {
    if (errors.stopped) std::rethrow_exception(errors.stopped);
    throw ImageError(errors.message);
  }
  jpeg_create_decompress(&info);
  info.progress = &progress.manager;
  jpeg_stdio_src(&info, file.get());
  jpeg_read_header(&info, TRUE);
  header = {"JPEG", static_cast<int>(info.image_width), static_cast<int>(info.image_height),
            info.num_components == 1 ? 1 : 3, 0};
  check_size(info.image_width, info.image_height);
  header.decoder_bytes = jpeg_decoder_bytes(&info);
  if (header_only) return image;
  progress.most_visits = jpeg_image_blocks(&info) * kMaxJpegPasses;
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
  arithmetic_end.start(&info);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    const int y = static_cast<int>(info.output_scanline);
    if (y % kRowsBetweenChecks == 0) file.check_interrupt();
    jpeg_read_scanlines(&info, rows, 1);
    arithmetic_end.check(info, y, row);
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
