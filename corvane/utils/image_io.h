#pragma once
// Reading image files: JPEG (libjpeg-turbo), PNG (libpng), GIF (giflib, first frame), WebP
// (libwebp, the first frame of an animation), TIFF and BigTIFF (libtiff, first page) and BMP (our
// own reader of its uncompressed and run-length forms), picked by the file's leading bytes,
// whatever its name says. The decoders read the file a piece at a time and stop at the image's
// end: what follows it is never read. Only WebP is read whole into memory, and only as far as its
// own header says it goes. Every function may run on several threads at once. Each decoder lives in
// a file of its own (image_jpeg.cpp, image_png.cpp, image_gif.cpp, image_webp.cpp, image_tiff.cpp,
// image_bmp.cpp) beside image_decoder.h.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "corvane/utils/image_ops.h"

namespace corvane::img {

// The most pixels an image may hold; a larger one is refused from its header, before any pixel
// memory is taken.
inline constexpr std::uint64_t kMaxImagePixels = 178'956'970;

// An image file that cannot be read: unknown format, damaged header, truncated data, too large.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImageInfo {
  std::string format;  // "JPEG", "PNG", "GIF", "WEBP", "TIFF", "BMP"
  int width = 0;
  int height = 0;
  int channels = 0;                 // of the decoded image: 1 grey, 3 RGB, 4 RGBA
  std::uint64_t decoder_bytes = 0;  // the most the decoder holds beside the decoded pixels
};

// The largest size an image is resampled to while its record is made (the "high" caption quality;
// the colour thumbnail is smaller), and every size a caption resamples to.
inline constexpr int kLargestResample = 768;
inline constexpr int kResampleSizes[] = {224, 448, kLargestResample};

// Reads and checks the file's header without decoding its pixels, holding a share of the decode
// budget for what the header's reading takes (kHeaderBytes, for a TIFF the tags and tables of its
// directory, for a PNG the colour profile libpng keeps; a PNG's text chunks are never inflated).
// Throws ImageError, also "The image is too large to read: W × H" when reading it would take more
// than the whole decode budget (working_bytes; for a TIFF whose directory alone would, before libtiff
// reads it), "The image's shape is too extreme to resample: W × H" when resampling it to
// `resample_width` x `resample_height` (the caption size of the request's quality) would take more
// than kMaxResizeWork, and a TIFF strip or tile that claims more stored bytes than its decoded size
// can need.
ImageInfo probe_image(const std::filesystem::path& path, int resample_width = kLargestResample,
                      int resample_height = kLargestResample);

// What reading any header may take beside a TIFF's directory and a PNG's colour profile: the
// library's state, the tables read before the pixels and the read buffers.
inline constexpr std::uint64_t kHeaderBytes = std::uint64_t{4} << 20;

// The most scans a JPEG may hold: far above any encoder's scan script (ten for a colour progressive
// file), far below the thousands of repeated scans that would hold a worker for minutes; it bounds
// the scans that each visit few blocks (of one small colour component), which kMaxJpegPasses lets
// through. A file with more is refused as its scans are read: "the JPEG holds more than 500 scans".
inline constexpr int kMaxJpegScans = 500;

// The most work a JPEG's scans may take, in passes over its picture: each scan visits every block of
// its components, and all its scans together may visit at most this many times the picture's blocks,
// whatever its size. A progressive encoder's own script goes over it up to six times, and one that
// sends every bit of every coefficient in a scan of its own (the DC coefficients and two bands of AC
// coefficients, eleven bits each) 33 times; a file that repeats its scans over a picture at the pixel
// cap is stopped within seconds instead of most of a minute. The scan that would pass the bound is
// refused before its data is read: "the JPEG's scans go over its picture more than 64 times".
inline constexpr int kMaxJpegPasses = 64;

// Decodes the whole image into grey, RGB or RGBA (8 bits a channel). Throws ImageError, also for
// data that ends early (a JPEG whose data stops before its header's size is reached, arithmetic
// codes among them; a TIFF strip cut short; BMP run-length codes that end before their end of
// bitmap or run past the image). Pixels that BMP run-length codes skip are black. Given `charged`
// (the probe a request's share of the budget was reckoned from), a file whose header now needs more
// (it changed since) is refused before its pixel memory is taken: "the file changed while it was
// read"; no single buffer of the TIFF library may exceed that share. `interrupt`, when given, is
// asked between bands of the pixel memory as it is zeroed, between the scans of a JPEG and between
// bands of rows of the JPEG, PNG (in each pass of an interlaced one), GIF and BMP decoders and
// between the strips or tiles of a grey, RGB or palette TIFF (WebP and other TIFFs decode in one
// call of their library); what it throws passes up. A TIFF's alpha is kept as stored: unassociated
// alpha beside the picture's own colours, associated alpha beside colours already multiplied by it.
Image decode_image(const std::filesystem::path& path, const ImageInfo* charged = nullptr,
                   const Interrupt& interrupt = {});

// The working memory of every image being decoded and worked on, all requests together: an image
// near the pixel cap needs most of it, so such images take their turns while small ones share it.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1} << 30;

// The fixed-size working memory of a caption beside the image: the resampled copies and the
// model's input made from them.
inline constexpr std::uint64_t kFixedWorkingBytes = std::uint64_t{32} << 20;

// The working memory of a whole request for an image of `info` while it is decoded, captioned and
// tagged: the decoded pixels, and beside them the largest of the decoder's own buffers (a TIFF's
// directory among them), the grey plane of the tags and a resample to any of kResampleSizes (whose
// memory does not grow with the image's height), plus kFixedWorkingBytes. Each step's copies are
// dropped before the next one.
std::uint64_t working_bytes(const ImageInfo& info);

// A share of kDecodeBudgetBytes, held while it lives. The constructor waits until the share is
// free; waiting requests are served in their order of arrival, so a large image is never passed
// over by small ones. Thread-safe.
class DecodeShare {
 public:
  explicit DecodeShare(std::uint64_t bytes);
  ~DecodeShare();
  DecodeShare(const DecodeShare&) = delete;
  DecodeShare& operator=(const DecodeShare&) = delete;

 private:
  std::uint64_t bytes_;
};

}  // namespace corvane::img
