#pragma once
// The image operations the service needs: conversion between grey, RGB and RGBA, resampling
// (Lanczos, bicubic), thumbnails, an adaptive palette by median cut without dithering and its
// pixel counts, a 3 x 3 convolution and auto-contrast. 8 bits a channel, pixels row by row,
// channels interleaved. Pure functions: any thread may call them at once.

#include <array>
#include <cstddef>
#include <cstdint>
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

// RGB: grey is repeated into the three channels, alpha is dropped (not composited).
Image to_rgb(const Image& image);

// Grey by the ITU-R 601-2 luma transform (299 R + 587 G + 114 B) / 1000, rounded.
Image to_grey(const Image& image);

enum class Filter { Bicubic, Lanczos };

// The image resampled to `width` x `height` (both at least 1); the filter widens when shrinking,
// so every source pixel contributes. Besides its source it holds the result, its sums and the
// weights of one row (resize_bytes), never anything that grows with the source's height.
Image resize(const Image& image, int width, int height, Filter filter);

// The most memory `resize` takes to resample an image `in_width` wide to `width` x `height`, the
// result included; the source's height does not count.
std::uint64_t resize_bytes(int in_width, int width, int height, int channels, Filter filter);

// A copy shrunk to fit within `max_width` x `max_height`, keeping the aspect ratio and never
// enlarging (bicubic).
Image thumbnail(const Image& image, int max_width, int max_height);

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
// to spare a copy), with two rows beside it.
Image convolve3x3(Image grey, const std::array<int, 9>& kernel, int scale = 1, int offset = 0);

// Stretches a grey image so its darkest value becomes 0 and its brightest 255 (a uniform image is
// returned unchanged). Works in the given image.
Image autocontrast(Image grey);

}  // namespace corvane::img
