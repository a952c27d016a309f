/*
 * Reads an OpenDocument text file's content.xml into its stripped, non-empty paragraphs joined by
 * newlines. Paragraphs that look like tab- or space-aligned rows are also copied into a single
 * table block. Paragraph text is charged to a TextBudget; when it runs out, the paragraphs read so
 * far are kept and the cut is logged. A missing archive or member, or malformed XML, gives an
 * empty result.
 */
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "corvane/legacy/doc_processor.h"
#include "corvane/legacy/doc_reading.h"
#include "corvane/utils/xml_stream.h"
#include "corvane/utils/zip_archive.h"

namespace corvane {

using namespace doc_reading;

namespace {

constexpr std::string_view kOdfTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
// Caps the table block only; tabular paragraphs past this count still appear in the text.
constexpr std::size_t kMaxOdtTableLines = 2000;

// True when the text holds a tab or two whitespace characters in a row.
bool looks_tabular(std::string_view text) {
  // Works on code points, so a multi-byte space counts as one character.
  const std::u32string cps = common::to_u32(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i] == U'\t') return true;
    // Example: "a  b" with two spaces counts as tabular, "a b" does not.
    if (i + 1 < cps.size() && common::is_space(cps[i]) && common::is_space(cps[i + 1])) return true;
  }
  return false;
}

// The paragraphs of content.xml in document order. A paragraph nested in another (a note, a
// frame) gives its own entry and also belongs to the text of the one around it.
void read_odt_paragraphs(XmlStream& x, TextBudget& budget, std::vector<std::string>& paragraphs) {
  std::vector<std::size_t> open;
  const auto add = [&](std::string_view text) {
    // Every open paragraph gets the text, so nested text is charged to the budget once per
    // enclosing paragraph.
    for (std::size_t index : open) budget.append(paragraphs[index], text);
  };
  while (x.next()) {
    switch (x.kind()) {
      case XmlStream::Kind::Text:
        if (!open.empty()) add(x.text());
        break;
      case XmlStream::Kind::Start:
        // Elements from other namespaces are passed over, but text inside them still reaches the
        // open paragraphs.
        if (x.namespace_uri() != kOdfTextNs) break;
        if (x.local_name() == "p") {
          open.push_back(paragraphs.size());
          paragraphs.emplace_back();
        } else if (open.empty()) {
          break;
        } else if (x.local_name() == "s") {
          long long count = 1;
          if (const auto c = x.attribute(kOdfTextNs, "c")) {
            const auto [end, ec] = std::from_chars(c->data(), c->data() + c->size(), count);
            // A bad or partly numeric count, such as "3x", falls back to one space.
            if (ec != std::errc() || end != c->data() + c->size()) count = 1;
          }
          if (count > 0) {
            // Capping at one past the document text limit bounds the product below while still
            // exceeding the limit; the budget is charged for all the spaces in every open
            // paragraph before they are appended.
            count = std::min<long long>(count, static_cast<long long>(kMaxDocumentTextBytes) + 1);
            budget.take(static_cast<std::size_t>(count) * open.size());
            for (std::size_t index : open) paragraphs[index].append(static_cast<std::size_t>(count), ' ');
          }
          // Any content of the element is skipped so it is not read as paragraph text.
          x.skip_subtree();
        } else if (x.local_name() == "tab") {
          add("\t");
          x.skip_subtree();
        } else if (x.local_name() == "line-break") {
          add("\n");
          x.skip_subtree();
        }
        break;
      case XmlStream::Kind::End:
        // Any text:p end tag closes the innermost open paragraph.
        if (!open.empty() && x.is(kOdfTextNs, "p")) open.pop_back();
        break;
      case XmlStream::Kind::Other:
        break;
    }
  }
  // The caller turns this into an empty result.
  if (x.failed()) throw ReadFailed{};
}

}  // namespace

TextAndTables extract_text_odt_tables(const std::filesystem::path& path) {
  ensure_loaded();
  const auto archive = ZipArchive::open(path);
  if (!archive) return {};
  const auto content = archive->read("content.xml");
  if (!content) return {};
  std::vector<std::string> paragraphs;
  TextBudget budget;
  XmlStream x(*content);
  try {
    read_odt_paragraphs(x, budget, paragraphs);
  } catch (const ReadFailed&) {
    return {};
  } catch (const TextCapReached&) {
    // The paragraphs gathered before the cap are still used below.
    warn_cut(path);
  }
  std::vector<std::string> kept;
  std::vector<std::string> table_lines;
  for (const auto& p : paragraphs) {
    std::string text = common::strip(p);
    if (text.empty()) continue;
    // Tabular paragraphs stay in the main text as well.
    if (table_lines.size() < kMaxOdtTableLines && looks_tabular(text)) table_lines.push_back(text);
    kept.push_back(std::move(text));
  }
  TextAndTables out;
  out.text = join(kept, "\n");
  if (!table_lines.empty()) out.tables.push_back(join(table_lines, "\n"));
  return out;
}

}  // namespace corvane
