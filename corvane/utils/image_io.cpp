/*
 * Opens an image file, names its format from its leading bytes and hands it to that format's
 * decoder. probe_image reads only the header while holding a DecodeShare sized for the header's
 * reading. It then refuses images whose whole request would pass the budget or whose resample is
 * too costly. decode_image ties the file to the probed header and the interrupt before decoding,
 * so blank() can refuse a changed file before pixel memory is taken. The budget is one
 * process-wide counter that serves shares strictly in order of arrival.
 */
#include "corvane/utils/image_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "corvane/utils/image_decoder.h"

namespace corvane::img {

namespace fs = std::filesystem;

namespace detail {

File::File(const fs::path& path) : file_(std::fopen(path.c_str(), "rb")) {
  if (file_ == nullptr) throw ImageError(std::string("cannot open the file: ") + std::strerror(errno));
  struct stat info {};
  // Directories, pipes and devices are refused. The stream is closed here because a throwing
  // constructor never runs the destructor.
  if (::fstat(::fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(file_);
    throw ImageError("cannot read the file");
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

File::~File() {
  std::fclose(file_);
}

void File::admit(const ImageInfo& found) const {
  // With no charged header anything is admitted; otherwise the shape and channels must match
  // exactly, and the decoder may need less than was charged but never more.
  if (charged_ != nullptr &&
      (found.width != charged_->width || found.height != charged_->height ||
       found.channels != charged_->channels || found.decoder_bytes > charged_->decoder_bytes)) {
    throw ImageError("the file changed while it was read");
  }
}

std::uint64_t File::share() const {
  // Capped at the budget, since no single request can hold more than the whole of it.
  return charged_ != nullptr ? std::min(working_bytes(*charged_), kDecodeBudgetBytes) : kDecodeBudgetBytes;
}

Bytes File::read_at(std::uint64_t offset, std::size_t count) const {
  Bytes bytes(count);
  if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) throw ImageError("cannot read the file");
  // A short read only shrinks the result; ferror below tells a read error apart from the file's
  // end.
  bytes.resize(std::fread(bytes.data(), 1, count, file_));
  if (std::ferror(file_)) throw ImageError("cannot read the file");
  return bytes;
}

bool File::read_exactly(std::uint64_t offset, std::uint8_t* into, std::size_t count) const {
  // Reports a failed seek or a short read as false instead of throwing.
  return ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0 &&
         std::fread(into, 1, count, file_) == count;
}

void File::rewind() const {
  if (::fseeko(file_, 0, SEEK_SET) != 0) throw ImageError("cannot read the file");
}

std::uint64_t pixels_of(const ImageInfo& info) {
  // Negative sizes count as zero pixels.
  return static_cast<std::uint64_t>(std::max(info.width, 0)) *
         static_cast<std::uint64_t>(std::max(info.height, 0));
}

void check_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) throw ImageError("the image has no pixels");
  // Both sides are positive and came from ints, so the product fits; 20000 x 20000 gives
  // 400,000,000, above the cap, and is refused.
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > kMaxImagePixels) {
    throw ImageError("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                     std::to_string(kMaxImagePixels) + " pixels");
  }
}

Image blank(const File& file, const ImageInfo& info) {
  check_size(info.width, info.height);
  // Checked before any memory is reserved, so a changed file takes none.
  file.admit(info);
  Image image{info.width, info.height, info.channels, {}};
  const std::size_t bytes = image.pixel_count() * static_cast<std::size_t>(info.channels);
  // Taken at once and zeroed a band at a time (a large image's zeroing takes seconds).
  image.pixels.reserve(bytes);
  // Each band adds up to 16 MiB of zeros after one interrupt check; 178,956,970 RGB pixels
  // (536,870,910 bytes) take 32 bands and 32 checks.
  while (image.pixels.size() < bytes) {
    file.check_interrupt();
    image.pixels.resize(std::min(bytes, image.pixels.size() + kFillBandBytes));
  }
  return image;
}

std::string too_large_text(std::int64_t width, std::int64_t height) {
  return "The image is too large to read: " + std::to_string(width) + " \u00d7 " + std::to_string(height);
}

}  // namespace detail

namespace {

using detail::Bytes;
using detail::File;

bool starts_with(const Bytes& b, std::string_view magic, std::size_t at = 0) {
  // The length check lets a file shorter than the magic fail the match instead of reading past the
  // bytes read.
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

std::string format_of(const Bytes& b) {
  if (starts_with(b, "\xff\xd8\xff")) return "JPEG";
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return "PNG";
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return "GIF";
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return "WEBP";
  // Classic TIFF and BigTIFF, little- and big-endian.
  for (const std::string_view tiff : {std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
                                      std::string_view("II+\0", 4), std::string_view("MM\0+", 4)}) {
    if (starts_with(b, tiff)) return "TIFF";
  }
  // Only two bytes are checked, so this comes last among the signatures.
  if (starts_with(b, "BM")) return "BMP";
  throw ImageError("cannot identify image file");
}

// The format by the file's leading bytes.
std::string format_of(const File& file) {
  // A file shorter than 16 bytes yields fewer bytes, which starts_with handles.
  const std::string format = format_of(file.read_at(0, 16));
  // Decoders read from the start of the stream, so the position is reset after the peek.
  file.rewind();
  return format;
}

Image read(const File& file, const std::string& format, bool header_only, ImageInfo& header) {
  if (format == "JPEG") return detail::jpeg(file, header_only, header);
  if (format == "PNG") return detail::png(file, header_only, header);
  if (format == "GIF") return detail::gif(file, header_only, header);
  if (format == "WEBP") return detail::webp(file, header_only, header);
  if (format == "TIFF") return detail::tiff(file, header_only, header);
  // format_of yields only the six names, so what remains is BMP.
  return detail::bmp(file, header_only, header);
}

}  // namespace

ImageInfo probe_image(const fs::path& path, int resample_width, int resample_height) {
  ImageInfo info;
  {
    // The scope closes the file and releases the share before the checks below, which need
    // neither.
    const File file(path);
    const std::string format = format_of(file);
    // What the format's library takes to read the header, charged while it does.
    const std::uint64_t extra = format == "TIFF"  ? detail::tiff_directory_bytes(file)
                                : format == "PNG" ? detail::kPngAncillaryBytes
                                                  : 0;
    const DecodeShare share(kHeaderBytes + extra);
    read(file, format, true, info);
  }
  // A request that could never fit in the budget is refused now rather than waiting for a share it
  // can never get.
  if (working_bytes(info) > kDecodeBudgetBytes)
    throw ImageError(detail::too_large_text(info.width, info.height));
  if (resize_work(info.width, info.height, resample_width, resample_height, std::max(info.channels, 1),
                  Filter::Lanczos) > kMaxResizeWork) {
    throw ImageError("The image's shape is too extreme to resample: " + std::to_string(info.width) +
                     " \u00d7 " + std::to_string(info.height));
  }
  return info;
}

Image decode_image(const fs::path& path, const ImageInfo* charged, const Interrupt& interrupt) {
  File file(path);
  file.expect(charged);
  file.interrupt_with(interrupt);
  ImageInfo info;
  return read(file, format_of(file), false, info);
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
  // Leaked on purpose: a DecodeShare destroyed during exit still finds the counters.
  static Budget* b = new Budget();  // never destroyed: shares may be held by threads at exit
  return *b;
}

}  // namespace

std::uint64_t working_bytes(const ImageInfo& info) {
  const std::uint64_t pixels = detail::pixels_of(info);
  const int channels = std::max(info.channels, 1);
  // After the decode, the largest of: the grey plane of the edge measure (worked in place, with two
  // rows beside it), and a resample to any size a caption uses.
  const std::uint64_t grey = pixels + 2 * static_cast<std::uint64_t>(std::max(info.width, 0));
  std::uint64_t resample = 0;
  for (int size : kResampleSizes) {
    resample =
        std::max(resample, resize_bytes(info.width, info.height, size, size, channels, Filter::Lanczos));
  }
  return pixels * static_cast<std::uint64_t>(channels) + std::max({info.decoder_bytes, grey, resample}) +
         kFixedWorkingBytes;
}

// The cap lets an oversized request still be served once the whole budget is free, instead of
// waiting forever.
DecodeShare::DecodeShare(std::uint64_t bytes) : bytes_(std::min(bytes, kDecodeBudgetBytes)) {
  Budget& b = budget();
  std::unique_lock guard(b.lock);
  const std::uint64_t turn = b.next_ticket++;
  // A request waits both for its turn and for room, so a large request at the head holds back
  // smaller ones behind it.
  b.changed.wait(guard, [&] { return b.serving == turn && b.free >= bytes_; });
  b.free -= bytes_;
  // Passes the turn on once the bytes are taken; notify_all wakes the next ticket, whose condition
  // has just become possible.
  ++b.serving;
  b.changed.notify_all();
}

DecodeShare::~DecodeShare() {
  Budget& b = budget();
  {
    const std::lock_guard guard(b.lock);
    // Returned bytes can unblock the request at the head; waiters are woken after the lock is
    // released.
    b.free += bytes_;
  }
  b.changed.notify_all();
}

}  // namespace corvane::img
