/*
 * Builds the automatic tag text of an image from its pixels, its size and its path. auto_tags runs
 * compute_orientation_aspect, dominant_colors, exposure_contrast, edge_texture and source_hints,
 * then joins each non-empty result into one string. Every step catches std::exception and gives an
 * empty part, so one failed measure drops only its own tag. A caller's interrupt is wrapped by
 * carried() so that what it throws becomes an Interrupted, which is no std::exception and so
 * passes those handlers; interruptible() then rethrows the original. The compiled source-hint
 * patterns are built once and only read afterwards.
 */
#include "corvane/models/adapters/image_tags.h"

// PCRE2 needs the code unit width defined before pcre2.h is included; 8 selects the byte API that
// pcre2_compile and pcre2_match use on the UTF-8 text below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>

namespace corvane {
namespace {

struct SourceHint {
  const char* label;
  const char* pattern;
};

// Each pattern is matched against lower-cased text, so lower-case patterns are enough. Hints come
// back in this table's order, and auto_tags sorts them later. "download" needs a slash or
// backslash after it, or "~/download" at the start, so a bare word in a file name does not match.
constexpr SourceHint kSourceHints[] = {
    {"screenshot", "screenshot|screen[-_ ]?shot|screen[-_ ]?capture|snip"},
    {"render", "render|rend|arnold|cycles|vray|corona|unreal|ue[45]|blender|sketchup"},
    {"iphone", "iphone|ios|apple|img_\\d{3,4}|heic"},
    {"android", "android|dcim|snapseed|miui|oneplus|pixel"},
    {"whatsapp", "whatsapp|wa[ _-]?img"},
    {"telegram", "telegram"},
    {"instagram", "instagram|insta"},
    {"download", "download(s)?[\\\\/]|^~/download"},
};

// Deleter that lets unique_ptr free a compiled pattern with pcre2_code_free.
struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// The compiled patterns of the table, made once.
const std::vector<std::unique_ptr<pcre2_code, CodeFree>>& compiled_hints() {
  // The function-local static is initialised once, even if several threads call at the same time.
  // A pattern that fails to compile is stored as nullptr rather than skipped, so index i still
  // lines up with kSourceHints[i].
  static const auto patterns = [] {
    std::vector<std::unique_ptr<pcre2_code, CodeFree>> list;
    for (const auto& hint : kSourceHints) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // PCRE2_MATCH_INVALID_UTF lets matching run on text with invalid UTF-8 bytes, which lower()
      // passes through unchanged.
      list.emplace_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(hint.pattern), PCRE2_ZERO_TERMINATED,
                                      PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    }
    return list;
  }();
  return patterns;
}

bool found(const pcre2_code* code, const std::string& text) {
  if (code == nullptr) return false;
  // Match data is made and freed on each call, so concurrent callers share only the read-only
  // compiled pattern. Any non-negative rc counts as a match, and no-match and errors both give
  // false.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

// Decodes each code point, lower-cases it with utf8proc and re-encodes it; an undecodable byte is
// copied on its own and the scan moves on by one. Example: "IMG_1234" becomes "img_1234", which
// the iphone pattern then matches.
std::string lower(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));  // an invalid byte stays as it is
      n = 1;
    } else {
      // Four bytes hold the UTF-8 form of any code point.
      utf8proc_uint8_t buffer[4];
      const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
      out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(m));
    }
    p += n;
    left -= n;
  }
  return out;
}

// What an interrupt threw, carried past the tag functions' own handling of their failures (it is no
// std::exception) and thrown again as it was where the tags are left.
struct Interrupted {
  std::exception_ptr thrown;
};

// Without an interrupt this returns an empty function, so the callees' `if (asked)` checks skip
// it. The returned function holds `interrupt` by reference, so it is only valid within the
// interruptible() call that made it.
img::Interrupt carried(const img::Interrupt& interrupt) {
  if (!interrupt) return {};
  return [&interrupt] {
    try {
      interrupt();
    } catch (...) {
      throw Interrupted{std::current_exception()};
    }
  };
}

// Runs `work` with `interrupt` carried through it, and throws again what the interrupt threw.
template <class Work>
auto interruptible(const img::Interrupt& interrupt, Work&& work) {
  try {
    return work(carried(interrupt));
  } catch (const Interrupted& stopped) {
    // Rethrows the caller's own exception, such as CancelledError, with its type intact.
    std::rethrow_exception(stopped.thrown);
  }
}

// Two decimals in the shortest form that reads back as the rounded number, always with a fraction.
std::string two_decimals(double value) {
  // Examples: 1920/1080 formats as "1.78"; 1.5 formats as "1.50" and trims to "1.5"; 1.0 formats
  // as "1.00" and stops at "1.0", because the loop keeps the digit after the point.
  std::string text = fmt::format("{:.2f}", value);
  while (text.size() > 1 && text.back() == '0' && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

}  // namespace

std::pair<std::string, std::string> compute_orientation_aspect(int width, int height) {
  // Equal sides give "square". Height 0 still yields an orientation (5x0 is landscape), but the
  // aspect stays empty so there is no division by zero.
  const std::string orientation = width > height ? "landscape" : height > width ? "portrait" : "square";
  if (height == 0) return {orientation, ""};
  return {orientation, two_decimals(static_cast<double>(width) / height)};
}

std::vector<std::string> dominant_colors(const img::Image& image, int k, const img::Interrupt& interrupt) {
  return interruptible(interrupt, [&](const img::Interrupt& asked) {
    std::vector<std::string> colours;
    try {
      // The channels are resampled apart: the thumbnail is made RGB, not the full image.
      if (asked) asked();
      const img::Image small = img::to_rgb(img::thumbnail(image, 256, 256, asked));
      // Palette size is twice k, kept within 1..8: k=3 gives 6, k=5 gives 8, k=0 gives 1.
      const img::Palette palette = img::quantize(small, std::max(1, std::min(8, 2 * k)));
      const std::vector<std::size_t> counts = img::colour_counts(palette);
      std::vector<std::size_t> order(counts.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // stable_sort keeps palette order among equal counts, so ties always come out in the same
      // order.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
      for (std::size_t i : order) {
        // Empty palette slots are skipped, and a hex text already taken is not added twice, so an
        // image of one colour yields a single entry whatever k is.
        if (counts[i] == 0) continue;
        const auto& c = palette.colours[i];
        const std::string text = fmt::format("#{:02x}{:02x}{:02x}", c[0], c[1], c[2]);
        if (std::find(colours.begin(), colours.end(), text) == colours.end()) colours.push_back(text);
        if (static_cast<int>(colours.size()) >= k) break;
      }
    } catch (const std::exception&) {
      // Any std::exception from the image steps gives an empty list, which auto_tags leaves out.
      // An Interrupted is not a std::exception, so it passes this handler.
      colours.clear();
    }
    return colours;
  });
}

ExposureContrast exposure_contrast(const img::Image& image, const img::Interrupt& interrupt) {
  ExposureContrast result;
  // The pixels are read in place: grey counts as the same value in all three channels, alpha is
  // left out (as in the RGB form of the image), and no copy of a large image is made.
  const std::size_t n = image.pixel_count();
  if (n == 0) return result;
  const int channels = image.channels;
  // With fewer than three channels, the green and blue indices fall back to channel 0, so grey
  // counts with weights summing to 1. Any channel past the third, such as alpha, is never read,
  // because the stride is `channels`.
  const int green = channels >= 3 ? 1 : 0;
  const int blue = channels >= 3 ? 2 : 0;
  double sum = 0;
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The interrupt is asked at pixel 0 and then every kPixelsBetweenChecks pixels.
    if (interrupt && i % img::kPixelsBetweenChecks == 0) interrupt();
    const std::uint8_t* p = image.pixels.data() + i * channels;
    const double l = static_cast<float>(0.299f * p[0] + 0.587f * p[green] + 0.114f * p[blue]);
    sum += l;
    squares += l * l;
  }
  result.mean = sum / static_cast<double>(n);
  // Variance is the mean of squares minus the squared mean. max with 0 stops a tiny negative
  // rounding result from reaching sqrt.
  result.sd = std::sqrt(std::max(0.0, squares / static_cast<double>(n) - result.mean * result.mean));
  result.exposure = result.mean < 85 ? "low" : result.mean > 170 ? "high" : "normal";
  result.contrast = result.sd < 35 ? "low" : result.sd > 70 ? "high" : "normal";
  return result;
}

std::pair<std::string, double> edge_texture(const img::Image& image, const img::Interrupt& interrupt) {
  // An empty image returns an empty label, which auto_tags leaves out; this also avoids a 0/0
  // ratio below.
  if (image.pixel_count() == 0) return {"", 0};
  // One grey copy, filtered and stretched in place.
  const img::Image edges = img::autocontrast(
      img::convolve3x3(img::to_grey(image, interrupt), {-1, -1, -1, -1, 8, -1, -1, -1, -1}, 1, 0, interrupt),
      interrupt);
  std::size_t strong = 0;
  for (std::size_t i = 0; i < edges.pixels.size(); ++i) {
    if (interrupt && i % img::kPixelsBetweenChecks == 0) interrupt();
    // A pixel counts as a strong edge when its value after the contrast stretch is above 200.
    strong += edges.pixels[i] > 200;
  }
  const double ratio = static_cast<double>(strong) / static_cast<double>(edges.pixels.size());
  // The bounds are strict: a ratio of exactly 0.01 or 0.05 is "moderate".
  return {ratio < 0.01 ? "minimal" : ratio > 0.05 ? "busy" : "moderate", ratio};
}

std::pair<std::vector<std::string>, std::string> source_hints(const std::string& full_path,
                                                              const std::string& file_name) {
  std::vector<std::string> hints;
  // The path and name are joined with a space so a pattern can match in either. A label is added
  // at most once per pattern, even when both contain the match.
  const std::string text = lower(full_path + " " + file_name);
  const auto& patterns = compiled_hints();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (found(patterns[i].get(), text)) hints.emplace_back(kSourceHints[i].label);
  }
  // Split at each run of slashes or backslashes.
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < full_path.size(); ++i) {
    if (full_path[i] != '/' && full_path[i] != '\\') {
      parts.back().push_back(full_path[i]);
      continue;
    }
    while (i + 1 < full_path.size() && (full_path[i + 1] == '/' || full_path[i + 1] == '\\')) ++i;
    parts.emplace_back();
  }
  std::string project;
  const std::size_t last = parts.size() - 1;
  // Takes the two parts before the file name and skips empty ones. Example: for
  // "/srv/pics/black.png", last=3, so parts 1 and 2 give "srv/pics". For "/top.png", last=1, so
  // only the empty part 0 is read and the result is "".
  for (std::size_t i = last >= 2 ? last - 2 : 0; i < last; ++i) {
    if (!parts[i].empty()) project += (project.empty() ? "" : "/") + parts[i];
  }
  return {hints, project};
}

std::string auto_tags(const img::Image& image, int width, int height, const std::string& full_path,
                      const std::string& name, int color_k, const img::Interrupt& interrupt) {
  std::vector<std::string> parts;
  const auto [orientation, aspect] = compute_orientation_aspect(width, height);
  const std::vector<std::string> colours = dominant_colors(image, color_k, interrupt);
  // Exposure and edges are caught separately, so one failing still leaves the other's tags;
  // wrapping both in interruptible lets an interrupt escape either.
  const auto [light, texture] = interruptible(interrupt, [&](const img::Interrupt& asked) {
    ExposureContrast measured;
    std::pair<std::string, double> edges;
    try {
      measured = exposure_contrast(image, asked);
    } catch (const std::exception&) {
    }
    try {
      edges = edge_texture(image, asked);
    } catch (const std::exception&) {
    }
    return std::make_pair(measured, edges);
  });
  std::pair<std::vector<std::string>, std::string> hints;
  // A failure here drops both the source labels and the project.
  try {
    hints = source_hints(full_path, name);
  } catch (const std::exception&) {
  }
  if (!orientation.empty()) parts.push_back("orientation=" + orientation);
  if (!aspect.empty()) parts.push_back("aspect=" + aspect);
  if (!colours.empty()) parts.push_back("colors=" + fmt::format("{}", fmt::join(colours, ",")));
  if (!light.exposure.empty()) parts.push_back("exposure=" + light.exposure);
  if (!light.contrast.empty()) parts.push_back("contrast=" + light.contrast);
  if (!texture.first.empty()) parts.push_back("texture=" + texture.first);
  // The std::set sorts and de-duplicates labels, so "screenshot" and "download" in table order
  // print as "download,screenshot".
  const std::set<std::string> labels(hints.first.begin(), hints.first.end());
  if (!labels.empty()) parts.push_back("source=" + fmt::format("{}", fmt::join(labels, ",")));
  if (!hints.second.empty()) parts.push_back("project=" + hints.second);
  if (parts.empty()) return "";
  // The leading space and middle dot let the result be appended directly after a caption; with no
  // parts there is nothing to append.
  return " \u00b7 #auto: " + fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace corvane
