/*
 * Reads document files by routing a lowercased extension to the matching reader and packing its
 * text and tables into DocumentContents; ensure_loaded is called before any reading.
 */
#include "corvane/legacy/doc_processor.h"

#include <string>

#include "common/utf8.h"
#include "corvane/legacy/doc_reading.h"
#include "corvane/utils/mime.h"

namespace corvane {

using namespace doc_reading;

std::string extract_text_plain(const std::filesystem::path& path) {
  ensure_loaded();
  const auto bytes = read_capped(path, kMaxDocumentTextBytes);
  // Reading stops at kMaxDocumentTextBytes. When read_capped gives nothing the text is empty;
  // otherwise invalid UTF-8 bytes are dropped.
  return bytes ? common::drop_invalid_utf8(*bytes) : std::string();
}

DocumentContents extract_document(const std::filesystem::path& path,
                                  const std::optional<std::string>& extension) {
  ensure_loaded();
  const std::string ext = common::lower_text(extension ? *extension : path_suffix(path));
  DocumentContents contents;
  if (ext == ".docx") {
    auto read = extract_text_tables_docx(path);
    contents.text = std::move(read.text);
    contents.tables = std::move(read.tables);
  } else if (ext == ".odt") {
    auto read = extract_text_odt_tables(path);
    contents.text = std::move(read.text);
    contents.tables = std::move(read.tables);
  } else if (ext == ".rtf") {
    contents.text = extract_text_rtf(path);
  } else if (ext == ".txt" || ext == ".md") {
    contents.text = extract_text_plain(path);
  } else if (ext == ".html" || ext == ".htm") {
    contents.text = extract_text_html(path);
  }
  // Only DOCX and ODT fill tables, so every other extension gives has_tables false.
  contents.has_tables = !contents.tables.empty();
  return contents;
}

}  // namespace corvane
