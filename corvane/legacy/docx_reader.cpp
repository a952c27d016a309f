#include <string>
#include <unordered_set>
#include <vector>

#include "common/utf8.h"
#include "corvane/legacy/doc_processor.h"
#include "corvane/legacy/doc_reading.h"
#include "corvane/utils/xml_stream.h"
#include "corvane/utils/zip_archive.h"

namespace corvane {

using namespace doc_reading;

namespace {

constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrictNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kCompatNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";

// The package member holding the main document (from the package relationships).
std::string main_document_part(const ZipArchive& archive) {
  const std::string fallback = "word/document.xml";
  const auto rels = archive.read("_rels/.rels");
  if (!rels) return fallback;
  XmlStream x(*rels);
  while (x.next()) {
    if (x.kind() != XmlStream::Kind::Start || !x.is(kRelationshipsNs, "Relationship")) continue;
    const auto type = x.attribute("", "Type");
    const auto target = x.attribute("", "Target");
    if (!type || !target || !type->ends_with("/officeDocument")) continue;
    std::string part = *target;
    while (part.starts_with("/")) part.erase(0, 1);
    if (part.starts_with("./")) part.erase(0, 2);
    if (archive.contains(part)) return part;
  }
  return fallback;
}

class DocxReader {
 public:
  DocxReader(XmlStream& x, TextBudget& budget) : x_(x), budget_(budget) {}

  // Walks the document body, filling `paragraphs` and `tables` as elements complete.
  void read_body(std::vector<std::string>& paragraphs, std::vector<std::string>& tables) {
    int body_depth = -1;
    while (x_.next()) {
      if (x_.kind() != XmlStream::Kind::Start) continue;
      if (body_depth < 0) {
        if (x_.depth() == 1 && word("body")) body_depth = x_.depth();
        continue;
      }
      if (x_.depth() != body_depth + 1) continue;
      if (word("p")) {
        std::string text = common::strip(paragraph());
        if (!text.empty()) {
          if (!paragraphs.empty()) budget_.take(1);
          paragraphs.push_back(std::move(text));
        }
      } else if (word("tbl")) {
        if (auto text = table()) tables.push_back(std::move(*text));
      } else {
        x_.skip_subtree();
      }
    }
    if (x_.failed()) throw ReadFailed{};
  }

 private:
  bool word(std::string_view local) const {
    const auto ns = x_.namespace_uri();
    return x_.local_name() == local && (ns == kWordNs || ns == kWordStrictNs);
  }

  void advance() {
    if (!x_.next()) throw ReadFailed{};
  }

  bool at_end_of(int depth) const { return x_.kind() == XmlStream::Kind::End && x_.depth() == depth; }

  // At a paragraph's start: the text of its runs (tabs as "\t", line breaks as "\n").
  std::string paragraph() {
    const int depth = x_.depth();
    std::string out;
    bool in_text = false;
    for (;;) {
      advance();
      if (at_end_of(depth)) return out;
      if (x_.kind() == XmlStream::Kind::Text) {
        if (in_text) budget_.append(out, x_.text());
        continue;
      }
      if (x_.kind() == XmlStream::Kind::End) {
        if (word("t")) in_text = false;
        continue;
      }
      if (x_.kind() != XmlStream::Kind::Start) continue;
      if (word("t")) {
        in_text = true;
      } else if (word("tab") || word("ptab")) {
        budget_.append(out, "\t");
      } else if (word("br")) {
        const auto type = x_.attribute(x_.namespace_uri(), "type");
        if (!type || *type == "textWrapping") budget_.append(out, "\n");
      } else if (word("cr")) {
        budget_.append(out, "\n");
      } else if (word("noBreakHyphen")) {
        budget_.append(out, "-");
      } else if (skipped_in_paragraph()) {
        x_.skip_subtree();
      }
    }
  }

  // Parts of a paragraph that hold no text of its own: properties, deleted or moved-away runs,
  // text boxes and drawings, and the fallback copies of alternate content.
  bool skipped_in_paragraph() const {
    static const std::unordered_set<std::string_view> names = {
        "pPr", "rPr", "del", "moveFrom", "txbxContent", "drawing", "pict", "object", "delText", "instrText"};
    if (x_.local_name() == "Fallback" && x_.namespace_uri() == kCompatNs) return true;
    const auto ns = x_.namespace_uri();
    return (ns == kWordNs || ns == kWordStrictNs) && names.contains(x_.local_name());
  }

  // At an element's start: `read` applied to each of its direct children named `child`, in
  // order; other children are skipped. Ends at the element's end.
  template <typename Read>
  std::vector<std::string> children(std::string_view child, Read read) {
    const int depth = x_.depth();
    std::vector<std::string> out;
    for (;;) {
      advance();
      if (at_end_of(depth)) return out;
      if (x_.kind() != XmlStream::Kind::Start || x_.depth() != depth + 1) continue;
      if (word(child)) {
        out.push_back(read());
      } else {
        x_.skip_subtree();
      }
    }
  }

  // At a table's start: its rows on separate lines; nothing for a table without rows.
  std::optional<std::string> table() {
    const auto rows = children("tr", [this] { return row(); });
    if (rows.empty()) return std::nullopt;
    return join(rows, "\n", &budget_);
  }

  // At a row's start: its cells' texts (stripped) joined with " | ".
  std::string row() {
    return join(children("tc", [this] { return common::strip(cell()); }), " | ", &budget_);
  }

  // At a cell's start: its own paragraphs joined with "\n" (nested tables are not its text).
  std::string cell() {
    return join(children("p", [this] { return paragraph(); }), "\n", &budget_);
  }

  XmlStream& x_;
  TextBudget& budget_;
};

}  // namespace

TextAndTables extract_text_tables_docx(const std::filesystem::path& path) {
  ensure_loaded();
  const auto archive = ZipArchive::open(path);
  if (!archive) return {};
  const auto document = archive->read(main_document_part(*archive));
  if (!document) return {};
  std::vector<std::string> paragraphs;
  std::vector<std::string> tables;
  TextBudget budget;
  XmlStream x(*document);
  try {
    DocxReader(x, budget).read_body(paragraphs, tables);
  } catch (const ReadFailed&) {
    // what was collected so far stands
  } catch (const TextCapReached&) {
    warn_cut(path);
  }
  return {join(paragraphs, "\n"), std::move(tables)};
}

}  // namespace corvane
