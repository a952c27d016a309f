/*
 * Routes a file to a document reader by the extension chosen for it and builds the record from
 * what that reader returns. extract first checks the file, then picks the extension through
 * get_extension and refuses any extension outside the document row. It sends ".pdf" to the PDF
 * reader with both cancel checks and every other extension to the generic reader, then chunks the
 * contents. Reader and builder failures are logged and rethrown, while refusals that come before
 * the try block are not logged.
 */
#include "corvane/extractors/document.h"

#include <fmt/format.h>

#include <exception>

#include "common/readable_types.h"
#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/extractors/pdf.h"
#include "corvane/legacy/doc_processor.h"
#include "corvane/utils/mime.h"

namespace corvane {

DocumentExtractor::DocumentExtractor() : logger_(log::get_logger("DocumentExtractor")) {}

const std::set<std::string>& DocumentExtractor::supported_extensions() {
  // A function-local static, so the set is built once, and C++ makes that first initialization
  // thread-safe.
  static const std::set<std::string> extensions = common::readable_extensions("document");
  return extensions;
}

bool DocumentExtractor::supports(const std::filesystem::path& path) const {
  // No options are passed, so only the file name's suffix decides.
  return supported_extensions().contains(get_extension(path, nullptr));
}

std::string DocumentExtractor::get_extension(const std::filesystem::path& path,
                                             const DocumentOptions* options) const {
  if (options != nullptr) {
    if (options->mime_type && !options->mime_type->empty()) {
      if (auto ext = MimeRegistry::system().extension_for_type(*options->mime_type, true)) {
        std::string lower = common::lower_text(*ext);
        // Only the MIME path maps ".markdown" to ".md"; an extension option of ".markdown" is kept
        // as given.
        return lower == ".markdown" ? ".md" : lower;
      }
    }
    if (options->extension && !options->extension->empty()) return common::lower_text(*options->extension);
  }
  return common::lower_text(path_suffix(path));
}

Record DocumentExtractor::extract(const std::filesystem::path& path, const DocumentOptions& options) {
  validate_file(path);
  const std::string ext = get_extension(path, &options);
  if (!supported_extensions().contains(ext)) {
    throw ValueError(fmt::format("Unsupported file type: {} (file: {})", ext, path.filename().string()));
  }
  try {
    const DocumentContents contents =
        ext == ".pdf"
            ? extract_pdf(path, options.ocr_mode, options.is_cancelled, options.is_request_cancelled)
            : extract_document(path, ext);
    Record record = build_record(path, contents, options.max_chars, options.word_overlap);
    logger_.debug(
        fmt::format("Extracted {} chunks from {}", record["chunks"].size(), path.filename().string()));
    return record;
  } catch (const std::exception& e) {
    logger_.error(fmt::format("Failed to extract document {}: {}", path.string(), e.what()));
    throw;
  }
}

}  // namespace corvane
