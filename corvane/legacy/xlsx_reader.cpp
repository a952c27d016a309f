// Office Open XML workbooks (XLSX, XLSM): cached formula results, shared and inline strings,
// dates by the cell's number format, merged ranges filled from their top-left cell.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/office_package.h"
#include "corvane/legacy/spreadsheet_processor.h"
#include "corvane/utils/xml_stream.h"

namespace corvane::spreadsheet {
namespace {

// Logger name handed to the package helpers (main_part, read_member, read_relationships), so this
// reader's messages share the spreadsheet processor's channel.
constexpr std::string_view kLogger = "corvane.legacy.spreadsheet_processor";
// Transitional and strict SpreadsheetML namespaces; is_s accepts an element in either one.
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
// Relationship namespaces for the r:id attribute of each sheet entry in the workbook part. The
// transitional one is tried first, then the strict one.
constexpr std::string_view kOfficeRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kStrictRelNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";

using Kind = XmlStream::Kind;

// Matches by local name and namespace, never by prefix, so an element with the same local name in
// another namespace does not match.
bool is_s(const XmlStream& x, std::string_view local) {
  const auto ns = x.namespace_uri();
  return x.local_name() == local && (ns == kMainNs || ns == kStrictNs);
}

// "B12" -> (row 12, column 2); the parts missing give 0.
std::pair<std::int64_t, std::int64_t> parse_ref(std::string_view ref) {
  // Letters build a base-26 number that has no zero digit, so "AB" is 1*26 + 2 = 28.
  std::int64_t column = 0;
  std::size_t i = 0;
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    column = column * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // A column past 2^40 turns the whole reference into (0, 0), which callers treat as missing,
    // before the product can overflow.
    if (column > (std::int64_t{1} << 40)) return {0, 0};
  }
  std::int64_t row = 0;
  if (i < ref.size()) {
    const auto r = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
    // The digits must run to the end of the text. "B12x", or a row too large for int64, gives row
    // 0 and keeps the column.
    if (r.ec != std::errc() || r.ptr != ref.data() + ref.size()) row = 0;
  }
  return {row, column};
}

// The text of the string item (si, is) the stream is at: its t elements outside phonetic runs.
std::string string_item(XmlStream& x) {
  // Depth of the si or is start element. The loop stops at its matching end, so the caller resumes
  // after the item.
  const int depth = x.depth();
  std::string out;
  // Depth of the open t element, or -1 outside one. Text is collected only while a t is open, so
  // each run's t adds its text in order.
  int text_depth = -1;
  while (x.next()) {
    if (x.kind() == Kind::End && x.depth() == depth) break;
    if (x.kind() == Kind::Start) {
      // Phonetic runs are skipped whole, so their reading hints never enter the text.
      if (is_s(x, "rPh"))
        x.skip_subtree();
      else if (is_s(x, "t"))
        text_depth = x.depth();
    } else if (x.kind() == Kind::End) {
      // Closing the t ends collection, so text between runs, such as whitespace inside r, is
      // dropped.
      if (x.depth() == text_depth) text_depth = -1;
    } else if (x.kind() == Kind::Text && text_depth >= 0) {
      out.append(x.text());
    }
  }
  return out;
}

// One entry per si in document order, so a cell's shared-string index is the position in this
// vector.
std::vector<std::string> read_shared_strings(std::string_view xml) {
  std::vector<std::string> out;
  XmlStream x(xml);
  while (x.next()) {
    if (x.kind() == Kind::Start && is_s(x, "si")) out.push_back(string_item(x));
  }
  return out;
}

// True when a number format shows dates or times.
bool is_date_format(std::string_view code) {
  // Only the first section is judged, so "yyyy-mm-dd;@" is judged as "yyyy-mm-dd".
  code = code.substr(0, code.find(';'));
  std::string kept;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // Quoted literals are dropped, so the D in a quoted "Day " does not make a date. An unclosed
    // quote ends the scan.
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    // Bracketed parts such as colors, conditions or locales are dropped. Elapsed-time codes like
    // [h] or [mm] are kept, and their letter then makes the format a date.
    if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) break;
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      if (inside == "h" || inside == "hh" || inside == "m" || inside == "mm" || inside == "s" ||
          inside == "ss") {
        kept.append(code.substr(i, close - i + 1));
      }
      i = close;
      continue;
    }
    kept.push_back(c);
  }
  // From the second character on, a date or time letter not escaped by a preceding backslash makes
  // a date. For example, "0.00" gives false and "yy" gives true at its second letter.
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (kept[i - 1] != '\\' && std::string_view("dmhysDMHYS").find(kept[i]) != std::string_view::npos)
      return true;
  }
  return false;
}

// For each cell format (xf) of the workbook, whether it shows dates.
std::vector<bool> read_date_styles(std::string_view xml) {
  // Custom formats by id from numFmt elements. An id that does not parse leaves -1 as the key.
  std::map<long, std::string> custom;
  // Format id of each xf under cellXfs, in order, so position i matches style index i on a cell.
  // xf elements elsewhere, such as under cellStyleXfs, are skipped by the in_cell_xfs flag.
  std::vector<long> xf_formats;
  XmlStream x(xml);
  // True only between the start and end tags of cellXfs.
  bool in_cell_xfs = false;
  while (x.next()) {
    if (x.kind() == Kind::Start) {
      if (is_s(x, "numFmt")) {
        long id = -1;
        const std::string v = x.attribute("", "numFmtId").value_or("-1");
        std::from_chars(v.data(), v.data() + v.size(), id);
        custom[id] = x.attribute("", "formatCode").value_or("");
      } else if (is_s(x, "cellXfs")) {
        in_cell_xfs = true;
      } else if (in_cell_xfs && is_s(x, "xf")) {
        // An xf without numFmtId uses format 0, which is not a built-in date id.
        long id = 0;
        const std::string v = x.attribute("", "numFmtId").value_or("0");
        std::from_chars(v.data(), v.data() + v.size(), id);
        xf_formats.push_back(id);
      }
    } else if (x.kind() == Kind::End && is_s(x, "cellXfs")) {
      in_cell_xfs = false;
    }
  }
  std::vector<bool> out;
  out.reserve(xf_formats.size());
  for (long id : xf_formats) {
    // A custom definition takes precedence over the built-in meaning of the same id.
    if (const auto it = custom.find(id); it != custom.end()) {
      out.push_back(is_date_format(it->second));
    } else {
      // Built-in ids 14 to 22 and 45 to 47 count as dates, so id 14 gives true and id 2 gives
      // false.
      out.push_back((id >= 14 && id <= 22) || (id >= 45 && id <= 47));
    }
  }
  return out;
}

// An ISO-8601 date-time cell ("2024-05-01T10:20:30Z") in the record's date-time form.
std::string iso_cell(std::string_view v) {
  // "2024-05-01T10:20:30Z" becomes "2024-05-01 10:20:30", and a bare "2024-05-01" becomes
  // "2024-05-01 00:00:00". Fractional seconds and offsets other than Z are kept as written.
  std::string out(v);
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  if (out.size() > 10 && out[10] == 'T') out[10] = ' ';
  if (out.size() == 10) out += " 00:00:00";
  return out;
}

// Holds references, so the shared-string and style vectors must outlive it, as they do inside
// extract_xlsx_xlsm.
struct WorkbookContext {
  const std::vector<std::string>& shared;
  const std::vector<bool>& date_styles;
  // Set from workbookPr after construction and passed to stringify_serial_date with every date
  // serial.
  bool date_1904 = false;
};

// The text of one cell from its type, style and raw value.
std::string cell_text(const WorkbookContext& wb, std::string_view type, std::size_t style,
                      const std::string& raw, bool has_value) {
  // A cell with neither v nor is gives empty text, which read_sheet does not store or count.
  if (!has_value) return "";
  // For a shared string, the value is an index into wb.shared. A non-number or an index past the
  // end gives empty text.
  if (type == "s") {
    std::size_t index = 0;
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), index);
    if (r.ec != std::errc() || index >= wb.shared.size()) return "";
    return common::strip(wb.shared[index]);
  }
  // Formula strings, inline strings and error codes such as "#DIV/0!" are shown trimmed, as
  // written.
  if (type == "str" || type == "inlineStr" || type == "e") return common::strip(raw);
  // Only "1" or "true" is true; anything else, "0" included, is false.
  if (type == "b") return stringify_bool(common::strip(raw) == "1" || common::strip(raw) == "true");
  if (type == "d") return iso_cell(common::strip(raw));
  const std::string v = common::strip(raw);
  if (v.empty()) return "";
  // A style index past the cellXfs list counts as not a date.
  const bool is_date = style < wb.date_styles.size() && wb.date_styles[style];
  // Text without '.', 'e' or 'E' takes the int64 path, so "42" prints as an integer. "2.5" and
  // "1e3" take the double path, as does a whole number too large for int64.
  const bool whole = v.find_first_of(".eE") == std::string::npos;
  if (whole) {
    std::int64_t i = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), i);
    if (r.ec == std::errc() && r.ptr == v.data() + v.size()) {
      if (is_date) {
        // With a date style, the serial becomes date text. If stringify_serial_date returns empty,
        // the plain integer is shown instead.
        if (std::string d = stringify_serial_date(static_cast<double>(i), wb.date_1904); !d.empty()) return d;
      }
      return stringify_int(i);
    }
  }
  double d = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), d);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return v;  // not a number: shown as written
  if (is_date) {
    if (std::string text = stringify_serial_date(d, wb.date_1904); !text.empty()) return text;
  }
  return stringify_float(d);
}

// One worksheet read into a sparse grid, then handed to the builder row by row.
Sheet read_sheet(const std::filesystem::path& path, std::string name, std::string_view xml,
                 const WorkbookContext& wb, std::size_t& cells_used) {
  // Ordered maps keep rows and columns sorted for the builder and hold only filled cells, so
  // far-apart cells cost nothing in between.
  std::map<std::int64_t, std::map<std::size_t, std::string>> grid;  // row -> column from 0 -> text
  std::int64_t max_row = 0;
  std::int64_t max_column = 0;
  // Starts from the cells counted in earlier sheets, so kMaxCells caps the whole workbook rather
  // than each sheet.
  std::size_t values = cells_used;
  // Tracks the sheet's extent, including cells with empty text and merge corners. It throws before
  // a cell past kMaxColumns can be stored.
  const auto note_position = [&](std::int64_t row, std::int64_t column) {
    if (column > static_cast<std::int64_t>(kMaxColumns)) {
      throw make_cap_error(path, fmt::format("sheet '{}' has a cell in column {}, past the {} columns read",
                                             name, column, kMaxColumns));
    }
    max_row = std::max(max_row, row);
    max_column = std::max(max_column, column);
  };
  // Merged ranges as (top-left, bottom-right) pairs of (row, column). They are filled only after
  // every cell has been read.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::int64_t>>> merges;

  XmlStream x(xml);
  // Running position carried between elements, so a row or cell without r follows the previous
  // one.
  std::int64_t row = 0;
  std::int64_t column = 0;
  while (x.next()) {
    if (x.kind() != Kind::Start) continue;
    if (is_s(x, "row")) {
      const auto r = x.attribute("", "r");
      std::int64_t number = 0;
      if (r) std::from_chars(r->data(), r->data() + r->size(), number);
      // A missing, unparsable or zero r means the row after the previous one.
      row = number > 0 ? number : row + 1;
      column = 0;
    } else if (is_s(x, "c")) {
      const int depth = x.depth();
      const auto ref = x.attribute("", "r");
      // The cell's own reference wins over the running position. A reference without row digits
      // keeps the current row, and a cell before any row element goes to row 1.
      auto [ref_row, ref_column] = ref ? parse_ref(*ref) : std::pair<std::int64_t, std::int64_t>{0, 0};
      if (ref_row > 0) row = ref_row;
      if (row == 0) row = 1;
      // After C5, a cell with no r lands at D5 (column 4). A new row element resets the column, so
      // its first unreferenced cell is column 1.
      column = ref_column > 0 ? ref_column : column + 1;
      // A missing t means a number.
      const std::string type = x.attribute("", "t").value_or("n");
      std::size_t style = 0;
      // Style index into the cellXfs list. A missing or unparsable s stays 0.
      if (const auto s = x.attribute("", "s")) std::from_chars(s->data(), s->data() + s->size(), style);
      std::string raw;
      bool has_value = false;
      // Depth of an open v element, so only text inside v is appended to raw.
      int value_depth = -1;
      while (x.next()) {
        if (x.kind() == Kind::End && x.depth() == depth) break;
        if (x.kind() == Kind::Start) {
          if (is_s(x, "v")) {
            value_depth = x.depth();
            has_value = true;
          } else if (is_s(x, "is")) {
            // string_item stops at the end of is, so this loop carries on with the cell's next
            // child.
            raw = string_item(x);
            has_value = true;
          } else if (!is_s(x, "v")) {
            x.skip_subtree();  // formulas and extensions
          }
        } else if (x.kind() == Kind::End && x.depth() == value_depth) {
          value_depth = -1;
        } else if (x.kind() == Kind::Text && value_depth >= 0) {
          raw.append(x.text());
        }
      }
      // Every c element widens the extent, even one whose text turns out empty.
      note_position(row, column);
      std::string text = cell_text(wb, type, style, raw, has_value);
      if (!text.empty()) {
        // Only cells with non-empty text count toward kMaxCells.
        if (++values > kMaxCells) throw make_cap_error(path, fmt::format("more than {} cells", kMaxCells));
        // Columns are stored from 0, so column A goes to index 0. A later cell with the same
        // reference overwrites the earlier one.
        grid[row][static_cast<std::size_t>(column - 1)] = std::move(text);
      }
    } else if (is_s(x, "mergeCell")) {
      const std::string ref = x.attribute("", "ref").value_or("");
      const std::size_t colon = ref.find(':');
      // A ref without a colon, such as "A1", is not a range and fills nothing.
      if (colon == std::string::npos) continue;
      const auto a = parse_ref(std::string_view(ref).substr(0, colon));
      const auto b = parse_ref(std::string_view(ref).substr(colon + 1));
      // Ranges with a missing row or column, or corners out of order such as "C3:A1", are ignored.
      if (a.first < 1 || a.second < 1 || b.first < a.first || b.second < a.second) continue;
      merges.push_back({a, b});
    }
  }
  // Checked after the loop, so a sheet that breaks mid-parse throws instead of returning a partial
  // grid.
  if (x.failed())
    throw ServiceError(fmt::format("Worksheet '{}' of '{}' could not be parsed", name, path.string()));

  for (const auto& [a, b] : merges) {
    // The bottom-right corner widens the extent and is checked against kMaxColumns even when the
    // range has no top-left value.
    note_position(b.first, b.second);
    const auto row_it = grid.find(a.first);
    if (row_it == grid.end()) continue;
    const auto cell_it = row_it->second.find(static_cast<std::size_t>(a.second - 1));
    // A range whose top-left cell is empty fills nothing.
    if (cell_it == row_it->second.end()) continue;
    const std::string value = cell_it->second;
    // The area is computed in double so huge ranges cannot overflow. B2:D4 is 3 * 3 = 9, checked
    // together with the count so far before any filling.
    const auto area =
        static_cast<double>(b.first - a.first + 1) * static_cast<double>(b.second - a.second + 1);
    if (area + static_cast<double>(values) > static_cast<double>(kMaxCells)) {
      throw make_cap_error(
          path, fmt::format("merged range of sheet '{}' spans more than {} cells", name, kMaxCells));
    }
    for (std::int64_t r = a.first; r <= b.first; ++r) {
      auto& cells = grid[r];
      for (std::int64_t c = a.second; c <= b.second; ++c) {
        // Cells that already hold text keep it, and only newly filled cells are counted. For B2:D4
        // with only B2 set, 8 are added.
        if (cells.emplace(static_cast<std::size_t>(c - 1), value).second) ++values;
      }
    }
  }

  // Seeded with the workbook count so far. Its final count is returned through cells_used for the
  // next sheet.
  SheetBuilder builder(path, std::move(name), cells_used);
  // Widened to the furthest column seen, so empty cells and merge corners still set the width.
  builder.widen_to(static_cast<std::size_t>(max_column));
  if (max_row > 0) {
    // When row 1 has no values, it is added empty before the grid's rows.
    if (!grid.contains(1)) builder.add_row(1, {});
    for (auto& [number, cells] : grid) {
      std::vector<std::pair<std::size_t, std::string>> row_cells;
      row_cells.reserve(cells.size());
      for (auto& [c, text] : cells) row_cells.emplace_back(c, std::move(text));
      builder.add_row(number, std::move(row_cells));
    }
  }
  Sheet sheet = builder.finish(true);
  cells_used = builder.cells_used();
  return sheet;
}

}  // namespace

// Reads the workbook's relationships, shared strings and styles first, then each worksheet in the
// workbook's sheet order, into one Sheet each.
std::vector<Sheet> extract_xlsx_xlsm(const std::filesystem::path& path) {
  const ZipArchive archive = open_package(path);
  const std::string workbook = main_part(archive, path, kLogger, "xl/workbook.xml");
  const auto workbook_xml = read_member(archive, workbook, path, kLogger);
  if (!workbook_xml) throw ServiceError(fmt::format("There is no item named '{}' in the archive", workbook));

  std::unordered_map<std::string, std::string> targets;
  std::vector<std::string> shared;
  std::vector<bool> date_styles;
  // A missing sharedStrings part leaves every shared-string cell empty. A missing styles part
  // means no number is shown as a date.
  for (const auto& rel : read_relationships(archive, workbook, path, kLogger)) {
    // Worksheets are kept by relationship id so sheet entries can be resolved. Chart sheets and
    // other parts have other types and are skipped.
    if (rel.type.ends_with("/worksheet")) targets.emplace(rel.id, rel.target);
    if (rel.type.ends_with("/sharedStrings")) {
      if (const auto xml = read_member(archive, rel.target, path, kLogger))
        shared = read_shared_strings(*xml);
    } else if (rel.type.ends_with("/styles")) {
      if (const auto xml = read_member(archive, rel.target, path, kLogger))
        date_styles = read_date_styles(*xml);
    }
  }

  // Built before date1904 is known; the flag is set on it while the workbook XML is scanned.
  WorkbookContext wb{shared, date_styles};
  std::vector<std::pair<std::string, std::string>> sheet_parts;  // name, member
  {
    XmlStream x(*workbook_xml);
    while (x.next()) {
      if (x.kind() != Kind::Start) continue;
      if (is_s(x, "workbookPr")) {
        const std::string v = x.attribute("", "date1904").value_or("");
        wb.date_1904 = v == "1" || v == "true";
      } else if (is_s(x, "sheet")) {
        auto id = x.attribute(kOfficeRelNs, "id");
        if (!id) id = x.attribute(kStrictRelNs, "id");
        const auto it = id ? targets.find(*id) : targets.end();
        if (it == targets.end()) continue;  // chart sheets and dangling entries are no worksheets
        // Sheets keep the workbook's order, not the relationship order.
        sheet_parts.emplace_back(x.attribute("", "name").value_or(""), it->second);
      }
    }
    if (x.failed())
      throw ServiceError(fmt::format("Workbook part of '{}' could not be parsed", path.string()));
  }

  std::vector<Sheet> sheets;
  // One running count across all sheets, so the cell cap covers the workbook.
  std::size_t cells_used = 0;
  for (std::size_t i = 0; i < sheet_parts.size(); ++i) {
    auto& [name, member] = sheet_parts[i];
    const auto xml = read_member(archive, member, path, kLogger);
    // A sheet whose part is absent from the archive is skipped and gets no entry.
    if (!xml) continue;
    // Unnamed sheets are numbered after those already read, so an unnamed third sheet becomes
    // "Sheet3".
    if (name.empty()) name = fmt::format("Sheet{}", sheets.size() + 1);
    sheets.push_back(read_sheet(path, name, *xml, wb, cells_used));
  }
  return sheets;
}

}  // namespace corvane::spreadsheet
