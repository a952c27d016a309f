#pragma once
// Image extraction: checks the file, makes sure it is an image the service reads (by MIME type
// first, then the extension option, then the file name) and whose header decodes, and asks the
// vision model for the image record (caption and automatic tags).

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "corvane/config/logging.h"
#include "corvane/core/records.h"
#include "corvane/extractors/base.h"

namespace corvane {

class ModelRegistry;

// What the request handler hands to the image extractor.
struct ImageOptions {
  std::string quality = "medium";
  ModelRegistry* model_registry = nullptr;
  std::optional<std::string> extension;  // with its dot, as the desktop program sends it
  std::optional<std::string> mime_type;
  CancelCheck is_cancelled;          // the request's folder
  CancelCheck is_request_cancelled;  // the request
};

class ImageExtractor {
 public:
  ImageExtractor();

  // The image row of the readable-types table (common/readable_types.h): ".tiff", ".tif", ".jpeg",
  // ".jpg", ".png", ".gif", ".webp", ".bmp".
  static const std::set<std::string>& supported_extensions();

  bool supports(const std::filesystem::path& path, const ImageOptions* options) const;

  // The lower-case extension with its dot: the MIME tables' extension of a non-empty `mime_type`
  // (".jpeg" given as ".jpg", ".tiff" as ".tif") when they know one, else a non-empty `extension`
  // option, else the file name's suffix.
  std::string get_extension(const std::filesystem::path& path, const ImageOptions* options) const;

  // The image record. Throws the file check's errors; ValueError "Unsupported file type: <ext>";
  // ValueError "Cannot open image file: <error>" when the header does not decode (or the image is
  // larger than the pixel cap, the budget or the resampling work at the caption size of the
  // request's quality allows); the vision model's load or processing failure; and CancelledError
  // "Image processing cancelled for <name>" as soon as one of the two cancel checks, asked between
  // bands of the decoding, resampling and tagging and between the caption's tokens, answers true.
  // The header is probed once, and its reading charged to the decode budget. Keeps no state.
  Record extract(const std::filesystem::path& path, const ImageOptions& options);

 private:
  log::Logger logger_;
};

}  // namespace corvane
