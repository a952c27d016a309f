#pragma once
// The document readers: one per word-processor-like format (DOCX, ODT, RTF, HTML, Markdown,
// plain text) and the routing between them. The chunker and the record builder come with
// file_record.h.
//
// Readers never throw: a file that cannot be opened, read or converted gives an empty text and
// no tables (a DOCX gives what was collected before the failure). Each reader collects at most
// kMaxDocumentTextBytes of text and stops there, keeping what it has; ZIP members are read
// under ZipLimits. Safe to call from several threads at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/records.h"
#include "corvane/legacy/file_record.h"

namespace corvane {

// The most text (UTF-8 bytes, separators included) one reader collects from one file.
inline constexpr std::size_t kMaxDocumentTextBytes = std::size_t{32} << 20;
// The most of an RTF file read into memory (the rest is ignored).
inline constexpr std::size_t kMaxRtfFileBytes = std::size_t{64} << 20;
// The most of an HTML file handed to the HTML parser (the rest is ignored).
inline constexpr std::size_t kMaxHtmlFileBytes = std::size_t{32} << 20;

// What the DOCX and ODT readers give.
struct TextAndTables {
  std::string text;
  std::vector<std::string> tables;
};

// Reads a document by extension (with its dot, any case; the path's own suffix when absent):
// ".docx", ".odt", ".rtf", ".txt", ".md", ".html", ".htm"; any other extension (".doc",
// ".markdown", ...) gives an empty text. `page_count` stays empty; `has_tables` is set.
DocumentContents extract_document(const std::filesystem::path& path,
                                  const std::optional<std::string>& extension = std::nullopt);

// DOCX: the non-blank top-level body paragraphs (stripped, joined with "\n"); one text per
// top-level body table with rows on separate lines and cells (stripped) joined with " | ".
TextAndTables extract_text_tables_docx(const std::filesystem::path& path);

// ODT: every text paragraph of the body, in document order, stripped, non-empty ones joined with
// "\n"; the paragraphs holding a tab or a run of two or more whitespace characters (the first
// 2000) form one table text. Empty text and no tables when the document cannot be walked.
TextAndTables extract_text_odt_tables(const std::filesystem::path& path);

// RTF, read as UTF-8 with undecodable bytes dropped and converted by `rtf_to_text`.
std::string extract_text_rtf(const std::filesystem::path& path);

// Plain text and Markdown: the content as UTF-8 with undecodable bytes dropped, unchanged.
std::string extract_text_plain(const std::filesystem::path& path);

// HTML, read as UTF-8 with undecodable bytes dropped and converted by `html_to_text`.
std::string extract_text_html(const std::filesystem::path& path);

// The text of an RTF document: control words and groups removed, the text itself kept
// (paragraph and line breaks as "\n", \tab as "\t", \uN and \'hh characters decoded by the font's
// or document's code page); font, colour, style, picture, field-instruction, header/footer and
// other non-text destinations left out. A document nested beyond 4096 groups gives the text before
// that point, and a warning is logged.
std::string rtf_to_text(std::string_view rtf);

// The text pieces of an HTML document in document order, each unchanged (whitespace included),
// separated by "\n"; script, style and template contents, comments and NUL characters are no
// text. Text is gathered at any nesting depth; nesting deeper than 1024 elements is logged once
// as a warning.
std::string html_to_text(std::string_view html);

}  // namespace corvane
