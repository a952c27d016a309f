#pragma once
// Document extraction: picks a file's extension (MIME type first, then the extension option,
// then the file name), routes the file to its reader (PDFs to `extract_pdf`, the rest to
// `extract_document`) and builds the document record.

#include <filesystem>
#include <set>
#include <string>

#include "corvane/config/logging.h"
#include "corvane/core/records.h"
#include "corvane/extractors/base.h"

namespace corvane {

class DocumentExtractor {
 public:
  DocumentExtractor();

  // The lower-case extensions this extractor reads, the document row of the readable-types table
  // (common/readable_types.h): ".txt", ".pdf", ".rtf", ".html", ".md", ".docx", ".markdown", ".odt",
  // ".doc" (".htm" only reaches it through its MIME type).
  static const std::set<std::string>& supported_extensions();

  // The document record of the file (keys in reply order). Throws FileNotFoundError or
  // ValueError from `validate_file`; ValueError "Unsupported file type: <ext> (file: <name>)";
  // and, after logging "Failed to extract document <path>: <error>", whatever the reader or the
  // record builder threw (ServiceError family, OCRCancelledError included), unchanged.
  // Keeps no state: several threads may use one extractor at once.
  Record extract(const std::filesystem::path& path, const DocumentOptions& options);

  // True when the file name's extension is supported.
  bool supports(const std::filesystem::path& path) const;

  // The lower-case extension with its dot: the registry's extension for a non-empty `mime_type`
  // (non-standard registrations included; ".markdown" given as ".md") when it knows one, else a
  // non-empty `extension` option, else the file name's suffix ("" when it has none).
  std::string get_extension(const std::filesystem::path& path, const DocumentOptions* options) const;

 private:
  log::Logger logger_;
};

}  // namespace corvane
