// Binary workbooks (XLSB): the records of the workbook, shared-string and worksheet parts read
// directly, each sheet then shaped by data-frame rules.

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/data_frame.h"
#include "corvane/legacy/office_package.h"
#include "corvane/legacy/spreadsheet_processor.h"

namespace corvane::spreadsheet {
namespace {

// Passed to the package helpers along with every member read.
constexpr std::string_view kLogger = "corvane.legacy.spreadsheet_processor";

// Record types used here.
enum : std::uint32_t {
  // Values of the record types matched by the readers below; read_sheet treats every type from
  // kCellBlank through kFormulaError as a cell record.
  kRowHeader = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellString = 6,
  kCellSharedString = 7,
  kFormulaString = 8,
  kFormulaNumber = 9,
  kFormulaBool = 10,
  kFormulaError = 11,
  kSharedStringItem = 19,
  kSheetBundle = 156,
};

// Raised by the record and field readers and turned into a ServiceError by extract_xlsb.
struct BadFile {
  std::string reason;
};

// Reads the records of a binary part one after the other.
class RecordReader {
 public:
  explicit RecordReader(std::string_view data) : data_(data) {}

  // The next record's type and body; false at the end of the part.
  bool next(std::uint32_t& type, std::string_view& body) {
    if (pos_ >= data_.size()) return false;
    type = 0;
    // The type is a variable-length number of up to two bytes, seven bits each, low bits first:
    // bytes 0x9C 0x01 give 28 + (1 << 7) = 156, kSheetBundle.
    for (int i = 0; i < 2; ++i) {
      const std::uint8_t b = byte();
      type |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    std::uint32_t size = 0;
    // The size uses the same encoding with up to four bytes.
    for (int i = 0; i < 4; ++i) {
      const std::uint8_t b = byte();
      size |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) break;
    }
    // byte() has kept pos_ within the data, so the subtraction cannot wrap.
    if (size > data_.size() - pos_) throw BadFile{"record runs past the end of its part"};
    body = data_.substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  std::uint8_t byte() {
    if (pos_ >= data_.size()) throw BadFile{"record header runs past the end of its part"};
    // A missing header byte throws instead of reading past the part.
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Little-endian fields of a record body.
class Fields {
 public:
  // Every read checks the remaining length first and throws BadFile when the body is too short.
  explicit Fields(std::string_view body) : body_(body) {}
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(body_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(body_[pos_++]);
  }
  double f64() {
    need(8);
    double v = 0;
    std::memcpy(&v, body_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }
  // A length-prefixed UTF-16 text; empty for the null marker 0xFFFFFFFF.
  std::string wide_string() {
    const std::uint32_t count = u32();
    if (count == 0xFFFFFFFFu) return "";
    // Each code unit takes two bytes, so the check uses half the remaining length; the lookahead
    // for a low surrogate below then stays within the body.
    if (count > (body_.size() - pos_) / 2) throw BadFile{"text runs past the end of its record"};
    std::u32string text;
    text.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      char32_t unit =
          static_cast<std::uint8_t>(body_[pos_]) | (static_cast<std::uint8_t>(body_[pos_ + 1]) << 8);
      pos_ += 2;
      // A high surrogate followed by a low one is joined: 0xD83D then 0xDE00 give 0x10000 + (0x3D
      // << 10) + 0x200 = 0x1F600; any other unit is kept as read.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
        const char32_t low =
            static_cast<std::uint8_t>(body_[pos_]) | (static_cast<std::uint8_t>(body_[pos_ + 1]) << 8);
        if (low >= 0xDC00 && low < 0xE000) {
          pos_ += 2;
          ++i;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
      }
      text.push_back(unit);
    }
    return common::to_utf8(text);
  }

 private:
  void need(std::size_t n) const {
    if (n > body_.size() - pos_) throw BadFile{"record shorter than its fields"};
  }
  std::string_view body_;
  std::size_t pos_ = 0;
};

// Bit 1 picks a 30-bit signed integer in the upper bits, shifted down keeping its sign; otherwise
// the upper 30 bits become the top of a double whose low bits are zero. Bit 0 then divides by 100,
// so 402 gives 100 and 403 gives 1.
double rk_value(std::uint32_t rk) {
  double v = 0;
  if (rk & 0x2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 0x1) ? v / 100 : v;
}

std::string error_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
    // Any other code gives this text.
    default:
      return "#GETTING_DATA";
  }
}

// A number as the data-frame reader reports it: whole values as integers.
std::string number_text(double v) {
  // The bound keeps the cast within the range of std::int64_t: 3.0 becomes "3", while 2.5, NaN and
  // infinities go through stringify_float.
  if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9.2e18) {
    return stringify_int(static_cast<std::int64_t>(v));
  }
  return stringify_float(v);
}

// Items keep their record order, so a shared-string cell's index is its position in this list.
std::vector<std::string> read_shared_strings(std::string_view data) {
  std::vector<std::string> out;
  RecordReader reader(data);
  std::uint32_t type = 0;
  std::string_view body;
  while (reader.next(type, body)) {
    if (type != kSharedStringItem) continue;
    Fields f(body);
    f.u8();  // rich-text and phonetic flags; the runs that follow are formatting only
    out.push_back(f.wide_string());
  }
  return out;
}

// One worksheet: its non-blank rows in order, each with its cells at their columns.
std::vector<std::vector<FrameField>> read_sheet(std::string_view data, const std::vector<std::string>& shared,
                                                const std::filesystem::path& path) {
  std::vector<std::vector<FrameField>> rows;
  std::map<std::size_t, FrameField> current;
  std::size_t cells = 0;
  const auto flush = [&] {
    // Empty texts at the end of a row are no cells; a row without cells is blank and skipped.
    while (!current.empty() && current.rbegin()->second.text.empty()) current.erase(std::prev(current.end()));
    if (current.empty()) return;
    std::vector<FrameField> row(current.rbegin()->first + 1, FrameField{"", true});
    // Gaps between stored columns stay filler fields: cells at columns 0 and 2 give a row of three
    // with column 1 filled with an empty text.
    for (auto& [column, field] : current) row[column] = std::move(field);
    // The cap counts row widths, fillers included, summed over the whole sheet.
    cells += row.size();
    if (cells > kMaxCells) throw make_cap_error(path, fmt::format("more than {} cells", kMaxCells));
    rows.push_back(std::move(row));
    current.clear();
  };
  RecordReader reader(data);
  std::uint32_t type = 0;
  std::string_view body;
  while (reader.next(type, body)) {
    if (type == kRowHeader) {
      // A row header closes the row gathered so far; row numbers are not kept, so the returned
      // rows are compact.
      flush();
      continue;
    }
    if (type < kCellBlank || type > kFormulaError) continue;
    Fields f(body);
    const std::uint32_t column = f.u32();
    f.skip(4);  // style and flags
    // Checked before the value is read, so an out-of-range column fails the file even for a blank
    // cell.
    if (column >= kMaxColumns) {
      throw make_cap_error(
          path, fmt::format("a cell in column {}, past the {} columns read", column + 1, kMaxColumns));
    }
    std::string text;
    switch (type) {
      case kCellBlank:
        break;
      case kCellRk:
        text = number_text(rk_value(f.u32()));
        break;
      case kCellError:
      case kFormulaError:
        text = error_text(f.u8());
        break;
      case kCellBool:
      case kFormulaBool:
        text = stringify_bool(f.u8() != 0);
        break;
      case kCellReal:
      case kFormulaNumber:
        text = number_text(f.f64());
        break;
      case kCellString:
      case kFormulaString:
        text = f.wide_string();
        break;
      case kCellSharedString: {
        const std::uint32_t index = f.u32();
        // An index past the shared-string list leaves the cell empty instead of failing.
        if (index < shared.size()) text = shared[index];
        break;
      }
    }
    // A second cell record for the same column replaces the first.
    current[column] = FrameField{std::move(text), false};
  }
  // The last row has no row header after it, so it is flushed here.
  flush();
  return rows;
}

// The sheets of the workbook part in workbook order: (name, relationship id).
std::vector<std::pair<std::string, std::string>> read_workbook(std::string_view data) {
  std::vector<std::pair<std::string, std::string>> out;
  RecordReader reader(data);
  std::uint32_t type = 0;
  std::string_view body;
  while (reader.next(type, body)) {
    if (type != kSheetBundle) continue;
    Fields f(body);
    // The relationship id comes before the name in the record, which is why the pair is built with
    // the name first.
    f.skip(8);  // visibility and tab id
    std::string id = f.wide_string();
    std::string name = f.wide_string();
    out.emplace_back(std::move(name), std::move(id));
  }
  return out;
}

}  // namespace

std::vector<Sheet> extract_xlsb(const std::filesystem::path& path) {
  std::optional<ZipArchive> archive = ZipArchive::open(path);
  if (!archive) throw ServiceError("xlsb read failed: File is not a zip file");
  try {
    const std::string workbook = main_part(*archive, path, kLogger, "xl/workbook.bin");
    const auto workbook_data = read_member(*archive, workbook, path, kLogger);
    if (!workbook_data) throw BadFile{fmt::format("There is no item named '{}' in the archive", workbook)};
    std::unordered_map<std::string, std::string> targets;
    std::vector<std::string> shared;
    for (const auto& rel : read_relationships(*archive, workbook, path, kLogger)) {
      // Only worksheet relationships are kept; a sheet whose id has no such target is skipped in
      // the loop below.
      if (rel.type.ends_with("/worksheet")) targets.emplace(rel.id, rel.target);
      if (rel.type.ends_with("/sharedStrings")) {
        // A workbook without a readable shared-strings part leaves the list empty, so
        // shared-string cells become empty texts; a later sharedStrings relationship replaces an
        // earlier list.
        if (const auto data = read_member(*archive, rel.target, path, kLogger))
          shared = read_shared_strings(*data);
      }
    }
    std::vector<Sheet> sheets;
    for (const auto& [name, id] : read_workbook(*workbook_data)) {
      const auto it = targets.find(id);
      if (it == targets.end()) continue;
      const auto data = read_member(*archive, it->second, path, kLogger);
      if (!data) throw BadFile{fmt::format("There is no item named '{}' in the archive", it->second)};
      // The fallback number counts only the sheets kept so far, not the skipped entries.
      const std::string sheet_name = name.empty() ? fmt::format("Sheet{}", sheets.size() + 1) : name;
      sheets.push_back(frame_sheet(read_sheet(*data, shared, path), sheet_name, path));
    }
    return sheets;
  } catch (const BadFile& e) {
    // Every failure inside the archive is reported with the same "xlsb read failed" prefix.
    throw ServiceError("xlsb read failed: " + e.reason);
  } catch (const ServiceError& e) {
    throw ServiceError(std::string("xlsb read failed: ") + e.what());
  }
}

}  // namespace corvane::spreadsheet
