// OpenDocument spreadsheets: every table of content.xml with its rows and cells as written
// (repetition attributes are not expanded, covered cells are not read).

#include <fmt/format.h>

#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/office_package.h"
#include "corvane/legacy/spreadsheet_processor.h"
#include "corvane/utils/xml_stream.h"

namespace corvane::spreadsheet {
namespace {

constexpr std::string_view kLogger = "corvane.legacy.spreadsheet_processor";
constexpr std::string_view kTableNs = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kTextNs = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";

using Kind = XmlStream::Kind;

// A table being read.
struct OpenTable {
  // Depth of the table's start tag, used to find its matching end tag.
  int depth;
  std::unique_ptr<SheetBuilder> builder;
  std::int64_t rows = 0;
};

}  // namespace

std::vector<Sheet> extract_ods(const std::filesystem::path& path) {
  auto archive = ZipArchive::open(path);
  std::optional<std::string> content;
  try {
    if (archive) content = read_member(*archive, "content.xml", path, kLogger);
  } catch (const ServiceError&) {
    content.reset();  // damaged or past a cap; the warning is logged
  }
  // No archive, no member and a caught read error all end in this same error.
  if (!content) throw ServiceError("content.xml not readable in ODS");

  std::vector<Sheet> sheets;
  // Cell total passed to each new SheetBuilder and taken back from each finished one, so counting
  // continues across sheets.
  std::size_t cells_used = 0;
  std::vector<OpenTable> tables;  // nested tables are sheets of their own
  int row_depth = -1;
  std::vector<std::pair<std::size_t, std::string>> row_cells;
  int cell_depth = -1;
  std::vector<std::string> cell_texts;
  int paragraph_depth = -1;
  bool leading = false;  // still before the paragraph's first child element
  std::string paragraph;

  XmlStream x(*content);
  while (x.next()) {
    const Kind kind = x.kind();
    if (kind == Kind::Start) {
      // Any child element ends the leading text, so text inside or after a span is not read:
      // <text:p>Total <text:span>42</text:span></text:p> gives "Total".
      if (paragraph_depth >= 0 && x.depth() > paragraph_depth) leading = false;
      if (x.is(kTableNs, "table") && row_depth < 0) {  // a table inside a cell is part of its text
        std::string name = x.attribute(kTableNs, "name").value_or("");
        // Unnamed tables are numbered by sheets finished plus tables still open, plus one, so the
        // first unnamed top-level table is Sheet1.
        if (name.empty()) name = fmt::format("Sheet{}", sheets.size() + tables.size() + 1);
        tables.push_back({x.depth(), std::make_unique<SheetBuilder>(path, std::move(name), cells_used)});
      } else if (x.is(kTableNs, "table-row") && !tables.empty() && row_depth < 0) {
        row_depth = x.depth();
        row_cells.clear();
      } else if (x.is(kTableNs, "table-cell") && row_depth >= 0 && cell_depth < 0) {
        cell_depth = x.depth();
        cell_texts.clear();
      } else if (x.is(kTextNs, "p") && cell_depth >= 0 && paragraph_depth < 0) {
        paragraph_depth = x.depth();
        leading = true;
        paragraph.clear();
      }
      continue;
    }
    if (kind == Kind::Text) {
      if (paragraph_depth >= 0 && leading) paragraph.append(x.text());
      continue;
    }
    if (kind != Kind::End) continue;
    if (x.depth() == paragraph_depth && x.is(kTextNs, "p")) {
      if (std::string text = common::strip(paragraph); !text.empty()) cell_texts.push_back(std::move(text));
      paragraph_depth = -1;
    } else if (x.depth() == cell_depth && x.is(kTableNs, "table-cell")) {
      std::string text;
      for (std::size_t i = 0; i < cell_texts.size(); ++i) {
        if (i > 0) text.push_back(' ');
        text += cell_texts[i];
      }
      // The column index is the cell's place among the row's read cells, and its paragraphs are
      // joined with single spaces; an empty cell still takes an index.
      row_cells.emplace_back(row_cells.size(), std::move(text));
      cell_depth = -1;
    } else if (x.depth() == row_depth && x.is(kTableNs, "table-row")) {
      OpenTable& table = tables.back();
      // Row numbers start at 1 and count the rows read in this table.
      table.builder->add_row(++table.rows, std::move(row_cells));
      row_cells.clear();
      row_depth = -1;
    } else if (!tables.empty() && x.depth() == tables.back().depth && x.is(kTableNs, "table")) {
      // The matching end tag turns the builder into a sheet; an inner table closes first, so its
      // sheet precedes the one around it.
      Sheet sheet = tables.back().builder->finish(false);
      cells_used = tables.back().builder->cells_used();
      tables.pop_back();
      sheets.push_back(std::move(sheet));
    }
  }
  // Malformed XML fails the whole file, even when some sheets were already built.
  if (x.failed()) throw ServiceError("ODS XML parse failed: content.xml is not well-formed");
  return sheets;
}

}  // namespace corvane::spreadsheet
