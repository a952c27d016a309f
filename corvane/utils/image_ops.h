#pragma once
// The image operations the service needs: conversion between grey, RGB and RGBA, resampling
// (Lanczos, bicubic), thumbnails, an adaptive palette by median cut without dithering and its
// pixel counts, a 3 x 3 convolution and auto-contrast. 8 bits a channel, pixels row by row,
// channels interleaved. Pure functions: any thread may call them at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace corvane::img {

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;

  std::size_t pixel_count() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }
  const std::uint8_t* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * channels;
  }
};

// Asked between bands of a long piece of work; it throws to stop the work (a cancelled request).
using Interrupt = std::function<void()>;

// RGB: grey is repeated into the three channels, alpha is dropped (not composited).
Image to_rgb(const Image& image);

// Grey by the ITU-R 601-2 luma transform (299 R + 587 G + 114 B) / 1000, rounded. `interrupt`,
// when given, is asked between bands of rows.
Image to_grey(const Image& image, const Interrupt& interrupt = {});

enum class Filter { Bicubic, Lanczos };

// The most multiply-adds one resample may take (some seconds of one core): every image under the
// pixel cap resampled to a caption's size needs a fraction of it.
inline constexpr std::uint64_t kMaxResizeWork = std::uint64_t{16} << 30;

// The image resampled to `width` x `height` (both at least 1); the filter widens when shrinking,
// so every source pixel contributes (an axis shrunk more than 64 times averages runs of pixels
// first). A shape much taller than the result's is resampled down its rows first, so the work
// stays near a few multiply-adds a source pixel whatever the shape (resize_work). Besides its
// source it holds the result, its sums, one row and the weights (resize_bytes), never anything
// that grows with the source's height. Throws std::length_error "The image's shape is too extreme
// to resample: W × H" when the work would pass kMaxResizeWork, before starting; `interrupt`, when
// given, is asked between bands of rows.
Image resize(const Image& image, int width, int height, Filter filter, const Interrupt& interrupt = {});

// The most memory `resize` takes to resample an image of `in_width` x `in_height` to `width` x
// `height`, the result included.
std::uint64_t resize_bytes(int in_width, int in_height, int width, int height, int channels, Filter filter);

// The multiply-adds `resize` does for that resample.
std::uint64_t resize_work(int in_width, int in_height, int width, int height, int channels, Filter filter);

// A copy shrunk to fit within `max_width` x `max_height`, keeping the aspect ratio and never
// enlarging (bicubic).
Image thumbnail(const Image& image, int max_width, int max_height, const Interrupt& interrupt = {});

// An adaptive palette of at most `colours` colours by median cut (no dithering) and the palette
// index of every pixel.
struct Palette {
  std::vector<std::array<std::uint8_t, 3>> colours;
  std::vector<std::uint8_t> indices;  // one per pixel
};
Palette quantize(const Image& rgb, int colours);

// How many pixels use each palette colour.
std::vector<std::size_t> colour_counts(const Palette& palette);

// A 3 x 3 convolution of a grey image: each result is (sum of kernel x pixels) / scale + offset,
// clipped to 0..255; the border pixels keep their values. Works in the given image (pass it moved
// to spare a copy), with two rows beside it. `interrupt`, when given, is asked between bands of rows.
Image convolve3x3(Image grey, const std::array<int, 9>& kernel, int scale = 1, int offset = 0,
                  const Interrupt& interrupt = {});

// Stretches a grey image so its darkest value becomes 0 and its brightest 255 (a uniform image is
// returned unchanged). Works in the given image. `interrupt`, when given, is asked between bands.
Image autocontrast(Image grey, const Interrupt& interrupt = {});

// Pixels (of any channels) worked on between two checks for an interrupt in the operations that
// run over a whole image once.
inline constexpr std::size_t kPixelsBetweenChecks = std::size_t{1} << 20;

}  // namespace corvane::img
