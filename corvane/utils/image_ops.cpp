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

double support_unit(Filter filter) {
  return filter == Filter::Lanczos ? 3.0 : 2.0;
}

double weigh(Filter filter, double x) {
  return filter == Filter::Lanczos ? lanczos(x) : bicubic(x);
}

// Where each output position along one axis reads its source: the source positions [from, to) and
// the sum of their raw weights, by which each weight is divided.
struct Span {
  int from = 0;
  int to = 0;
  double centre = 0;
  double total = 0;
};

// Shrinking an axis by more than kMaxFilterScale source positions per output position first
// averages runs of source positions into one filter position, so that the filter shrinks by about
// kGroupedScale: its taps stay few whatever the image's length, and every source pixel still
// counts. Ordinary shapes never reach it.
constexpr double kMaxFilterScale = 64;
constexpr double kGroupedScale = 32;

struct Axis {
  int in = 0;               // source positions
  int group = 1;            // source positions averaged into one filter position
  int positions = 0;        // filter positions: in / group, rounded up
  double scale = 1;         // filter positions per output position
  double filter_scale = 1;  // the filter's widening when shrinking
  std::vector<Span> spans;  // one per output position, over filter positions
};

Axis axis(int in, int out, Filter filter) {
  Axis a;
  a.in = in;
  const double ratio = static_cast<double>(in) / out;
  a.group = ratio > kMaxFilterScale ? static_cast<int>(ratio / kGroupedScale) : 1;
  a.positions = (in + a.group - 1) / a.group;
  a.scale = ratio / a.group;
  a.filter_scale = std::max(a.scale, 1.0);
  const double support = support_unit(filter) * a.filter_scale;
  a.spans.resize(static_cast<std::size_t>(out));
  for (int o = 0; o < out; ++o) {
    Span& span = a.spans[o];
    span.centre = (o + 0.5) * a.scale;
    span.from = std::max(0, static_cast<int>(span.centre - support + 0.5));
    span.to = std::min(a.positions, static_cast<int>(span.centre + support + 0.5));
    for (int i = span.from; i < span.to; ++i)
      span.total += weigh(filter, (i - span.centre + 0.5) / a.filter_scale);
  }
  return a;
}

// The weight of filter position `i` in output position `span`.
double weight(const Axis& a, const Span& span, int i, Filter filter) {
  const double v = weigh(filter, (i - span.centre + 0.5) / a.filter_scale);
  return span.total != 0 ? v / span.total : v;
}

// The normalised weights of every output position along one axis, one after the other.
struct Taps {
  std::vector<std::size_t> first_weight;  // per output position, where its weights start
  std::vector<double> weights;
};

Taps taps(const Axis& a, Filter filter) {
  Taps t;
  t.first_weight.reserve(a.spans.size() + 1);
  for (const Span& span : a.spans) {
    t.first_weight.push_back(t.weights.size());
    for (int i = span.from; i < span.to; ++i) t.weights.push_back(weight(a, span, i, filter));
  }
  t.first_weight.push_back(t.weights.size());
  return t;
}

// The most filter positions one output position reads along an axis of `in` resampled to `out`.
std::uint64_t span_limit(std::uint64_t in, std::uint64_t out, Filter filter) {
  double ratio = static_cast<double>(in) / static_cast<double>(out);
  if (ratio > kMaxFilterScale) ratio /= std::floor(ratio / kGroupedScale);
  const std::uint64_t reach =
      static_cast<std::uint64_t>(std::ceil(2 * support_unit(filter) * std::max(ratio, 1.0))) + 2;
  return std::min(reach, in);
}

// The source positions one filter position averages along an axis of `in` resampled to `out`.
std::uint64_t group_of(std::uint64_t in, std::uint64_t out) {
  const double ratio = static_cast<double>(in) / static_cast<double>(out);
  return ratio > kMaxFilterScale ? static_cast<std::uint64_t>(ratio / kGroupedScale) : 1;
}

// The shape of one resample: its sizes, and whether the columns are resampled first, each into
// the output's rows, or (for shapes much taller than the output's) the rows first, each output row
// from the source rows it spans.
struct Plan {
  std::uint64_t in_width, in_height, width, height, channels;
  bool rows_first = false;
  std::uint64_t work = 0;   // multiply-adds
  std::uint64_t bytes = 0;  // working memory, the result included
};

Plan plan(int in_width, int in_height, int width, int height, int channels, Filter filter) {
  Plan p{static_cast<std::uint64_t>(std::max(in_width, 1)),
         static_cast<std::uint64_t>(std::max(in_height, 1)), static_cast<std::uint64_t>(std::max(width, 1)),
         static_cast<std::uint64_t>(std::max(height, 1)), static_cast<std::uint64_t>(std::max(channels, 1))};
  const std::uint64_t span_x = span_limit(p.in_width, p.width, filter);
  const std::uint64_t span_y = span_limit(p.in_height, p.height, filter);
  const std::uint64_t group_x = group_of(p.in_width, p.width);
  const std::uint64_t group_y = group_of(p.in_height, p.height);
  // One row across: averaging the groups, then the taps of every output column.
  const std::uint64_t across = (group_x > 1 ? p.in_width : 0) + p.width * span_x;
  const std::uint64_t down = p.height * span_y * p.width;
  const std::uint64_t columns_first = p.in_height * across + (group_y > 1 ? p.in_height * p.width : 0) + down;
  const std::uint64_t rows_first = p.height * span_y * group_y * p.in_width + p.height * across;
  // Only a shape that gains a lot leaves the usual order, so ordinary images resample as before.
  p.rows_first = columns_first > 4 * rows_first;
  p.work = p.channels * (p.rows_first ? rows_first : columns_first);
  const std::uint64_t taps = (p.width * span_x + p.height * span_y) * sizeof(double) +
                             (p.width + p.height + 2) * (sizeof(std::size_t) + sizeof(Span));
  const std::uint64_t reduced = ((p.in_width + group_x - 1) / group_x) * p.channels * sizeof(double);
  const std::uint64_t sums = p.rows_first ? p.in_width * p.channels * sizeof(double)
                                          : (p.width * p.height + 2 * p.width) * p.channels * sizeof(double);
  p.bytes = p.width * p.height * p.channels + sums + reduced + taps;
  return p;
}

// The taps of every output position across, applied to one row of `values` (filter positions x
// channels).
template <typename Value>
void apply_taps(const Axis& across, const Taps& t, const Value* values, int c, double* out) {
  const int width = static_cast<int>(across.spans.size());
  for (int x = 0; x < width; ++x) {
    const double* w = t.weights.data() + t.first_weight[x];
    const std::size_t count = t.first_weight[x + 1] - t.first_weight[x];
    const Value* from = values + static_cast<std::size_t>(across.spans[x].from) * c;
    for (int k = 0; k < c; ++k) {
      double sum = 0;
      for (std::size_t i = 0; i < count; ++i) sum += w[i] * from[i * c + k];
      out[static_cast<std::size_t>(x) * c + k] = sum;
    }
  }
}

// One row resampled across: `out` (width x channels) from `row` (in x channels), through the
// group averages in `reduced` when the axis groups its positions.
template <typename Sample>
void resample_row(const Axis& across, const Taps& t, const Sample* row, int c, std::vector<double>& reduced,
                  double* out) {
  if (across.group == 1) {
    apply_taps(across, t, row, c, out);
    return;
  }
  std::fill(reduced.begin(), reduced.end(), 0.0);
  for (int i = 0; i < across.in; ++i) {
    double* into = reduced.data() + static_cast<std::size_t>(i / across.group) * c;
    for (int k = 0; k < c; ++k) into[k] += static_cast<double>(row[static_cast<std::size_t>(i) * c + k]);
  }
  for (int r = 0; r < across.positions; ++r) {
    const int count = std::min(across.group, across.in - r * across.group);
    for (int k = 0; k < c; ++k) reduced[static_cast<std::size_t>(r) * c + k] /= count;
  }
  apply_taps(across, t, reduced.data(), c, out);
}

// Source rows resampled between two checks for an interrupt.
constexpr int kRowsBetweenChecks = 256;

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

Image to_grey(const Image& image, const Interrupt& interrupt) {
  if (interrupt) interrupt();
  if (image.channels == 1) return image;
  Image out{image.width, image.height, 1, std::vector<std::uint8_t>(image.pixel_count())};
  const std::size_t n = image.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    if (interrupt && i % kPixelsBetweenChecks == 0) interrupt();
    const std::uint8_t* p = image.pixels.data() + i * image.channels;
    out.pixels[i] = static_cast<std::uint8_t>((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
  }
  return out;
}

std::uint64_t resize_bytes(int in_width, int in_height, int width, int height, int channels, Filter filter) {
  return plan(in_width, in_height, width, height, channels, filter).bytes;
}

std::uint64_t resize_work(int in_width, int in_height, int width, int height, int channels, Filter filter) {
  return plan(in_width, in_height, width, height, channels, filter).work;
}

Image resize(const Image& image, int width, int height, Filter filter, const Interrupt& interrupt) {
  if (width < 1 || height < 1 || image.width < 1 || image.height < 1) {
    throw std::invalid_argument("cannot resize to or from an empty image");
  }
  const Plan shape = plan(image.width, image.height, width, height, image.channels, filter);
  if (shape.work > kMaxResizeWork) {
    throw std::length_error("The image's shape is too extreme to resample: " + std::to_string(image.width) +
                            " \u00d7 " + std::to_string(image.height));
  }
  const int c = image.channels;
  const Axis across = axis(image.width, width, filter);
  const Taps horizontal = taps(across, filter);
  const Axis down = axis(image.height, height, filter);
  const Taps vertical = taps(down, filter);
  const std::size_t out_row = static_cast<std::size_t>(width) * c;
  const std::size_t in_row = static_cast<std::size_t>(image.width) * c;
  std::vector<double> reduced(static_cast<std::size_t>(across.positions) * c);
  Image out{width, height, c, std::vector<std::uint8_t>(out_row * static_cast<std::size_t>(height))};

  if (shape.rows_first) {
    // Each output row from the source rows it spans, then across: one source-wide row of sums.
    std::vector<double> sums(in_row);
    std::vector<double> row(out_row);
    for (int o = 0; o < height; ++o) {
      if (interrupt) interrupt();
      std::fill(sums.begin(), sums.end(), 0.0);
      const Span& span = down.spans[o];
      const double* w = vertical.weights.data() + vertical.first_weight[o];
      for (int r = span.from; r < span.to; ++r) {
        const int first = r * down.group;
        const int last = std::min(first + down.group, image.height);
        const double share = w[r - span.from] / (last - first);
        for (int y = first; y < last; ++y) {
          const std::uint8_t* source = image.pixels.data() + static_cast<std::size_t>(y) * in_row;
          for (std::size_t i = 0; i < in_row; ++i) sums[i] += share * source[i];
        }
      }
      resample_row(across, horizontal, sums.data(), c, reduced, row.data());
      std::uint8_t* into = out.pixels.data() + static_cast<std::size_t>(o) * out_row;
      for (std::size_t i = 0; i < out_row; ++i) into[i] = clip(row[i]);
    }
    return out;
  }

  // Each source row is resampled across (rows of one group averaged), then added into the output
  // rows whose span holds it, so only the output's sums and two rows are kept, whatever the
  // source's height. The sums of each output value are made in the order of its source rows.
  std::vector<double> sums(out_row * static_cast<std::size_t>(height), 0.0);
  std::vector<double> row(out_row);
  std::vector<double> group_sum(down.group > 1 ? out_row : 0);
  int first_output = 0;  // the first output row whose span has not ended
  for (int y = 0; y < image.height; ++y) {
    if (interrupt && y % kRowsBetweenChecks == 0) interrupt();
    const int r = y / down.group;
    while (first_output < height && down.spans[first_output].to <= r) ++first_output;
    if (first_output >= height || down.spans[first_output].from > r) continue;
    resample_row(across, horizontal, image.pixels.data() + static_cast<std::size_t>(y) * in_row, c, reduced,
                 row.data());
    if (down.group > 1) {
      for (std::size_t i = 0; i < out_row; ++i) group_sum[i] += row[i];
      const int last = std::min((r + 1) * down.group, image.height);
      if (y + 1 < last) continue;
      const int count = last - r * down.group;
      for (std::size_t i = 0; i < out_row; ++i) row[i] = group_sum[i] / count;
      std::fill(group_sum.begin(), group_sum.end(), 0.0);
    }
    for (int o = first_output; o < height && down.spans[o].from <= r; ++o) {
      if (down.spans[o].to <= r) continue;
      const double w = vertical.weights[vertical.first_weight[o] + (r - down.spans[o].from)];
      double* into = sums.data() + static_cast<std::size_t>(o) * out_row;
      for (std::size_t i = 0; i < out_row; ++i) into[i] += w * row[i];
    }
  }
  for (std::size_t i = 0; i < sums.size(); ++i) out.pixels[i] = clip(sums[i]);
  return out;
}

Image thumbnail(const Image& image, int max_width, int max_height, const Interrupt& interrupt) {
  if (image.width <= max_width && image.height <= max_height) return image;
  const double scale =
      std::min(static_cast<double>(max_width) / image.width, static_cast<double>(max_height) / image.height);
  const int w = std::max(1, static_cast<int>(std::lround(image.width * scale)));
  const int h = std::max(1, static_cast<int>(std::lround(image.height * scale)));
  return resize(image, std::min(w, max_width), std::min(h, max_height), Filter::Bicubic, interrupt);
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

Image convolve3x3(Image grey, const std::array<int, 9>& kernel, int scale, int offset,
                  const Interrupt& interrupt) {
  if (scale == 0) scale = 1;
  if (grey.width < 3 || grey.height < 3) return grey;
  // In place: the rows above and at the one being written are kept as they were.
  const std::size_t width = static_cast<std::size_t>(grey.width);
  std::vector<std::uint8_t> above(grey.pixels.begin(),
                                  grey.pixels.begin() + static_cast<std::ptrdiff_t>(width));
  std::vector<std::uint8_t> current(width);
  // Rows between two checks for an interrupt: a band of about kPixelsBetweenChecks pixels.
  const int band = static_cast<int>(std::max<std::size_t>(1, kPixelsBetweenChecks / width));
  for (int y = 1; y + 1 < grey.height; ++y) {
    if (interrupt && (y - 1) % band == 0) interrupt();
    std::uint8_t* row = grey.pixels.data() + static_cast<std::size_t>(y) * width;
    std::copy_n(row, width, current.begin());
    const std::uint8_t* rows[3] = {above.data(), current.data(), row + width};
    for (std::size_t x = 1; x + 1 < width; ++x) {
      int sum = 0;
      for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) sum += kernel[dy * 3 + dx] * rows[dy][x + dx - 1];
      row[x] = clip(static_cast<double>(sum) / scale + offset);
    }
    above.swap(current);
  }
  return grey;
}

Image autocontrast(Image grey, const Interrupt& interrupt) {
  if (grey.pixels.empty()) return grey;
  const std::size_t n = grey.pixels.size();
  int lo = 255;
  int hi = 0;
  for (std::size_t from = 0; from < n; from += kPixelsBetweenChecks) {
    if (interrupt) interrupt();
    const auto first = grey.pixels.begin() + static_cast<std::ptrdiff_t>(from);
    const auto [lo_it, hi_it] = std::minmax_element(
        first, first + static_cast<std::ptrdiff_t>(std::min(kPixelsBetweenChecks, n - from)));
    lo = std::min<int>(lo, *lo_it);
    hi = std::max<int>(hi, *hi_it);
  }
  if (hi <= lo) return grey;
  // Integer arithmetic, so the darkest value lands on 0 and the brightest on 255 exactly.
  for (std::size_t i = 0; i < n; ++i) {
    if (interrupt && i % kPixelsBetweenChecks == 0) interrupt();
    std::uint8_t& v = grey.pixels[i];
    v = static_cast<std::uint8_t>(((v - lo) * 255 + (hi - lo) / 2) / (hi - lo));
  }
  return grey;
}

}  // namespace corvane::img
