/*
 * Checks an image file, picks its extension (from the MIME type, with ".jpeg" and ".jpe" folded to
 * ".jpg" and ".tiff" to ".tif", then from the extension option, then from the name) and turns the
 * image into a record through the registry's "vision" model. extract probes the image header at
 * the caption size of the requested quality before any model work, so an unreadable image fails as
 * a ValueError, and the probed header is handed on to process_image. The cancel checks become an
 * interrupt callback that throws CancelledError; that error is rethrown without a failure log,
 * while other failures are logged and rethrown.
 */
#include "corvane/extractors/image.h"

#include "common/readable_types.h"
#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/extractors/base.h"
#include "corvane/models/adapters/florence2_vision.h"
#include "corvane/models/registry.h"
#include "corvane/utils/image_io.h"
#include "corvane/utils/mime.h"

namespace corvane {

ImageExtractor::ImageExtractor() : logger_(log::get_logger("corvane.extractors.image")) {}

const std::set<std::string>& ImageExtractor::supported_extensions() {
  static const std::set<std::string> extensions = common::readable_extensions("image");
  return extensions;
}

bool ImageExtractor::supports(const std::filesystem::path& path, const ImageOptions* options) const {
  return supported_extensions().contains(get_extension(path, options));
}

std::string ImageExtractor::get_extension(const std::filesystem::path& path,
                                          const ImageOptions* options) const {
  if (options != nullptr) {
    if (options->mime_type && !options->mime_type->empty()) {
      if (auto ext = MimeRegistry::system().extension_for_type(*options->mime_type, true)) {
        const std::string lower = common::lower_text(*ext);
        // The aliases are folded only on the MIME path; an extension option such as ".jpeg" stays
        // as given.
        if (lower == ".jpeg" || lower == ".jpe") return ".jpg";
        if (lower == ".tiff") return ".tif";
        return lower;
      }
    }
    if (options->extension && !options->extension->empty()) return common::lower_text(*options->extension);
  }
  return common::lower_text(path_suffix(path));
}

Record ImageExtractor::extract(const std::filesystem::path& path, const ImageOptions& options) {
  validate_file(path);
  const std::string extension = get_extension(path, &options);
  // Unlike the document extractor's message, this one names only the extension, not the file.
  if (!supported_extensions().contains(extension)) throw ValueError("Unsupported file type: " + extension);
  // Checked at the caption size of the request's quality, whose resample the record needs.
  const QualitySettings row = Florence2Vision::quality_settings(options.quality);
  img::ImageInfo header;
  try {
    // A probe failure is logged with the path and the original text, then rethrown as a
    // ValueError, so the original exception type is not passed on.
    header = img::probe_image(path, row.width, row.height);
  } catch (const std::exception& e) {
    logger_.error("Invalid image file " + path.string() + ": " + e.what());
    throw ValueError(std::string("Cannot open image file: ") + e.what());
  }
  try {
    logger_.debug("Processing image: " + path.string());
    if (options.model_registry == nullptr) throw ServiceError("No model registry for image extraction");
    auto vision = std::dynamic_pointer_cast<Florence2Vision>(options.model_registry->get("vision"));
    if (!vision) throw ServiceError("The vision model is not an image caption model");
    const std::string name = path.filename().string();
    // The callback holds references to options and name, which stay valid only while extract runs;
    // process_image calls it within that span, and either cancel check returning true stops the
    // work with a CancelledError.
    const img::Interrupt interrupt = [&options, &name] {
      if ((options.is_cancelled && options.is_cancelled()) ||
          (options.is_request_cancelled && options.is_request_cancelled())) {
        throw CancelledError("Image processing cancelled for " + name);
      }
    };
    Record record = vision->process_image(path.string(), options.quality, interrupt, &header);
    logger_.debug("Extracted image content from " + path.string());
    return record;
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    logger_.error("Failed to extract image " + path.string() + ": " + e.what());
    throw;
  }
}

}  // namespace corvane
