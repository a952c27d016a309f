#include "corvane/utils/image_ops.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

namespace corvane::img {
namespace {

std::uint8_t clip(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
  if (x < 2) return (((x - 5) * x + 8) * x - 4) * a;
  return 0;
}

double sinc(double x) {
  if (x == 0) return 1;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) {
  return (x > -3 && x < 3) ? sinc(x) * sinc(x / 3) : 0;
}

// Weights of each output position along one axis: [first source index, weights...].
struct Taps {
  std::vector<int> first;
  std::vector<std::vector<double>> weights;
};

Taps taps(int in, int out, Filter filter) {
  const double support_unit = filter == Filter::Lanczos ? 3.0 : 2.0;
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = support_unit * filter_scale;
  Taps t;
  t.first.resize(out);
  t.weights.resize(out);
  for (int o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    const int from = std::max(0, static_cast<int>(centre - support + 0.5));
    const int to = std::min(in, static_cast<int>(centre + support + 0.5));
    std::vector<double> w;
    double total = 0;
    for (int i = from; i < to; ++i) {
      const double x = (i - centre + 0.5) / filter_scale;
      const double v = filter == Filter::Lanczos ? lanczos(x) : bicubic(x);
      w.push_back(v);
      total += v;
    }
    if (total != 0)
      for (double& v : w) v /= total;
    t.first[o] = from;
    t.weights[o] = std::move(w);
  }
  return t;
}

struct ColourCount {
  std::uint32_t colour;  // 0xRRGGBB
  std::size_t count;
};

int channel(std::uint32_t colour, int axis) {
  return static_cast<int>((colour >> (16 - 8 * axis)) & 0xff);
}

struct Box {
  std::size_t begin, end;  // range in the colour list
  std::size_t pixels;
};

}  // namespace

Image to_rgb(const Image& image) {
  if (image.channels == 3) return image;
  Image out{image.width, image.height, 3, std::vector<std::uint8_t>(image.pixel_count() * 3)};
  const std::size_t n = image.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = image.pixels.data() + i * image.channels;
    std::uint8_t* q = out.pixels.data() + i * 3;
    if (image.channels == 1) {
      q[0] = q[1] = q[2] = p[0];
    } else {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }
  return out;
}

Image to_grey(const Image& image) {
  if (image.channels == 1) return image;
  Image out{image.width, image.height, 1, std::vector<std::uint8_t>(image.pixel_count())};
  const std::size_t n = image.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = image.pixels.data() + i * image.channels;
    out.pixels[i] = static_cast<std::uint8_t>((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
  }
  return out;
}

Image resize(const Image& image, int width, int height, Filter filter) {
  if (width < 1 || height < 1 || image.width < 1 || image.height < 1) {
    throw std::invalid_argument("cannot resize to or from an empty image");
  }
  const int c = image.channels;
  // Horizontal pass into doubles, then vertical into bytes.
  const Taps horizontal = taps(image.width, width, filter);
  std::vector<double> middle(static_cast<std::size_t>(width) * image.height * c);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& w = horizontal.weights[x];
      for (int k = 0; k < c; ++k) {
        double sum = 0;
        for (std::size_t i = 0; i < w.size(); ++i)
          sum += w[i] * image.at(horizontal.first[x] + static_cast<int>(i), y)[k];
        middle[(static_cast<std::size_t>(y) * width + x) * c + k] = sum;
      }
    }
  }
  const Taps vertical = taps(image.height, height, filter);
  Image out{width, height, c, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * c)};
  for (int y = 0; y < height; ++y) {
    const auto& w = vertical.weights[y];
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < c; ++k) {
        double sum = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
          sum +=
              w[i] *
              middle[(static_cast<std::size_t>(vertical.first[y] + static_cast<int>(i)) * width + x) * c + k];
        }
        out.pixels[(static_cast<std::size_t>(y) * width + x) * c + k] = clip(sum);
      }
    }
  }
  return out;
}

Image thumbnail(const Image& image, int max_width, int max_height) {
  if (image.width <= max_width && image.height <= max_height) return image;
  const double scale =
      std::min(static_cast<double>(max_width) / image.width, static_cast<double>(max_height) / image.height);
  const int w = std::max(1, static_cast<int>(std::lround(image.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(image.height * scale)));
  return resize(image, std::min(w, max_width), std::min(h, max_height), Filter::Bicubic);
}

Palette quantize(const Image& source, int colours) {
  const Image rgb = to_rgb(source);
  colours = std::clamp(colours, 1, 256);
  std::unordered_map<std::uint32_t, std::size_t> histogram;
  const std::size_t n = rgb.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = rgb.pixels.data() + i * 3;
    ++histogram[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
  }
  std::vector<ColourCount> list;
  list.reserve(histogram.size());
  for (const auto& [colour, count] : histogram) list.push_back({colour, count});
  std::sort(list.begin(), list.end(),
            [](const ColourCount& a, const ColourCount& b) { return a.colour < b.colour; });

  std::vector<Box> boxes;
  if (!list.empty()) boxes.push_back({0, list.size(), n});
  // Split the most populous box that holds more than one colour, at the pixel median of its widest
  // channel, until there are enough boxes.
  while (static_cast<int>(boxes.size()) < colours) {
    int pick = -1;
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (boxes[b].end - boxes[b].begin < 2) continue;
      if (pick < 0 || boxes[b].pixels > boxes[pick].pixels) pick = static_cast<int>(b);
    }
    if (pick < 0) break;
    Box box = boxes[pick];
    int axis = 0;
    int widest = -1;
    for (int a = 0; a < 3; ++a) {
      int lo = 255, hi = 0;
      for (std::size_t i = box.begin; i < box.end; ++i) {
        lo = std::min(lo, channel(list[i].colour, a));
        hi = std::max(hi, channel(list[i].colour, a));
      }
      if (hi - lo > widest) {
        widest = hi - lo;
        axis = a;
      }
    }
    std::stable_sort(list.begin() + static_cast<std::ptrdiff_t>(box.begin),
                     list.begin() + static_cast<std::ptrdiff_t>(box.end),
                     [axis](const ColourCount& a, const ColourCount& b) {
                       return channel(a.colour, axis) < channel(b.colour, axis);
                     });
    std::size_t seen = 0;
    std::size_t cut = box.begin + 1;
    for (std::size_t i = box.begin; i < box.end - 1; ++i) {
      seen += list[i].count;
      cut = i + 1;
      if (seen * 2 >= box.pixels) break;
    }
    const std::size_t left_pixels = [&] {
      std::size_t s = 0;
      for (std::size_t i = box.begin; i < cut; ++i) s += list[i].count;
      return s;
    }();
    boxes[pick] = {box.begin, cut, left_pixels};
    boxes.push_back({cut, box.end, box.pixels - left_pixels});
  }

  Palette palette;
  palette.indices.resize(n);
  std::unordered_map<std::uint32_t, std::uint8_t> index_of;
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    double sum[3] = {0, 0, 0};
    for (std::size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
      for (int a = 0; a < 3; ++a) sum[a] += static_cast<double>(channel(list[i].colour, a)) * list[i].count;
      index_of[list[i].colour] = static_cast<std::uint8_t>(b);
    }
    const double total = static_cast<double>(std::max<std::size_t>(boxes[b].pixels, 1));
    palette.colours.push_back({clip(sum[0] / total), clip(sum[1] / total), clip(sum[2] / total)});
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = rgb.pixels.data() + i * 3;
    palette.indices[i] = index_of[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]];
  }
  return palette;
}

std::vector<std::size_t> colour_counts(const Palette& palette) {
  std::vector<std::size_t> counts(palette.colours.size(), 0);
  for (std::uint8_t index : palette.indices) ++counts[index];
  return counts;
}

Image convolve3x3(const Image& grey, const std::array<int, 9>& kernel, int scale, int offset) {
  Image out = grey;
  if (scale == 0) scale = 1;
  for (int y = 1; y + 1 < grey.height; ++y) {
    for (int x = 1; x + 1 < grey.width; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += kernel[(dy + 1) * 3 + (dx + 1)] * grey.at(x + dx, y + dy)[0];
      out.pixels[static_cast<std::size_t>(y) * grey.width + x] =
          clip(static_cast<double>(sum) / scale + offset);
    }
  }
  return out;
}

Image autocontrast(const Image& grey) {
  if (grey.pixels.empty()) return grey;
  const auto [lo_it, hi_it] = std::minmax_element(grey.pixels.begin(), grey.pixels.end());
  const int lo = *lo_it;
  const int hi = *hi_it;
  if (hi <= lo) return grey;
  Image out = grey;
  // Integer arithmetic, so the darkest value lands on 0 and the brightest on 255 exactly.
  for (auto& v : out.pixels) v = static_cast<std::uint8_t>(((v - lo) * 255 + (hi - lo) / 2) / (hi - lo));
  return out;
}

}  // namespace corvane::img
