#pragma once
// Automatic tags of an image, computed from its pixels and its path, that make it findable by
// words its caption may lack: orientation, aspect ratio, dominant colours, exposure, contrast,
// edge texture, source hints and the two enclosing folders. Each function returns empty results
// instead of failing, except for what its `interrupt` throws: that is asked between the steps and
// between bands of rows of each, and passes up unchanged (a cancelled request is no failed tag).
// Pure functions: any thread may call them.

#include <string>
#include <utility>
#include <vector>

#include "corvane/utils/image_ops.h"

namespace corvane {

// ("landscape" | "portrait" | "square", width / height rounded to two decimals as "1.78", "1.0");
// the aspect is empty when `height` is 0.
std::pair<std::string, std::string> compute_orientation_aspect(int width, int height);

// Up to `k` colours "#rrggbb", most frequent first, from a median-cut palette of max(1, min(8, 2k))
// colours of a copy shrunk to fit 256 x 256.
std::vector<std::string> dominant_colors(const img::Image& image, int k = 3,
                                         const img::Interrupt& interrupt = {});

struct ExposureContrast {
  std::string exposure;  // "low" (mean < 85), "high" (mean > 170), else "normal"
  std::string contrast;  // "low" (sd < 35), "high" (sd > 70), else "normal"
  double mean = 0;
  double sd = 0;
};
// From the luminance 0.299 R + 0.587 G + 0.114 B of every pixel.
ExposureContrast exposure_contrast(const img::Image& image, const img::Interrupt& interrupt = {});

// ("minimal" | "moderate" | "busy", share of strong edges) from an edge-filtered, auto-contrasted
// grey copy: under 1 % strong edges is minimal, above 5 % busy.
std::pair<std::string, double> edge_texture(const img::Image& image, const img::Interrupt& interrupt = {});

// The labels of the source-hint patterns found in the lower-cased path and name, in table order,
// and the two folder names before the file joined with "/".
std::pair<std::vector<std::string>, std::string> source_hints(const std::string& full_path,
                                                              const std::string& file_name);

// The tag text: " · #auto: " and the non-empty parts joined with "; ", or "" when there are none.
std::string auto_tags(const img::Image& image, int width, int height, const std::string& full_path,
                      const std::string& name, int color_k = 3, const img::Interrupt& interrupt = {});

}  // namespace corvane
