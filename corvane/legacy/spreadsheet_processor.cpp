/*
 * Turns a spreadsheet file into a record of row chunks. extract_spreadsheet picks a format reader
 * by extension. Readers feed rows through SheetBuilder, which counts cells against kMaxCells and
 * kMaxColumns; passing one builder's cells_used() to the next builder's constructor keeps one
 * count for the whole workbook. build_row_chunks turns each sheet into a description and each
 * non-empty row into a chunk, and build_record adds these to the common file keys. The stringify_*
 * functions give the cell texts, and stringify_serial_date uses civil_from_days and time_text.
 */
#include "corvane/legacy/spreadsheet_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/utf8.h"
#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/file_record.h"
#include "corvane/utils/mime.h"
#include "corvane/utils/sha256.h"

namespace corvane::spreadsheet {
namespace {

// Built on first use; initialising a function-local static is thread-safe in C++, so concurrent
// readers share one logger.
const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.legacy.spreadsheet_processor");
  return instance;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count so that day 0 is 0000-03-01, which puts any leap day at the end of a year; an
  // era is a 400-year block of 146097 days, and the negative branch makes the division round down.
  // Example: z = 0 gives era 4 and doe 135080, so yoe = 369, doy = 306, mp = 10, d = 1 and m = 1,
  // and the January bump gives 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March (mp 0 = March), so mp 10 and 11 are January and February of the
  // following civil year, hence the increment below.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Expects 0 <= ms_of_day < 86400000. The fraction is printed as six digits, in microseconds:
// 37230500 gives "10:20:30.500000", and 37230000 gives just "10:20:30".
std::string time_text(std::int64_t ms_of_day) {
  const std::int64_t seconds = ms_of_day / 1000;
  const std::int64_t ms = ms_of_day % 1000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  if (ms != 0) out += fmt::format(".{:06}", ms * 1000);
  return out;
}

}  // namespace

// Returns the error instead of throwing it, so callers write `throw make_cap_error(...)` and the
// warning is logged before the stack unwinds.
ServiceError make_cap_error(const std::filesystem::path& path, const std::string& what) {
  const std::string message = fmt::format("Spreadsheet {} not read: {}", path.string(), what);
  logger().warning(message);
  return ServiceError(message);
}

std::string stringify_int(std::int64_t value) {
  return std::to_string(value);
}

std::string stringify_bool(bool value) {
  return value ? "True" : "False";
}

std::string stringify_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(r.ptr - buffer));
  const bool negative = sci.front() == '-';
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so that sign is stepped over, while a '-' is parsed
  // as part of the number.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // Exponent form is used for 1e16 and up (point 17) and below 0.0001 (2.5e-05 has point -4). 1e15
  // has point 16 and stays positional.
  if (point > 16 || point < -3) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole values: 1e15 has digits "1" and point 16, so 15 zeros and ".0" are appended.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string stringify_serial_date(double serial, bool date_1904) {
  // Rejects NaN, infinities and huge magnitudes before llround and the int64 casts below, which
  // need the value in range.
  if (!std::isfinite(serial) || std::abs(serial) > 2958466.0 * 2) return "";
  double day = std::floor(serial);
  const double fraction = serial - day;
  std::int64_t ms = std::llround(fraction * 86400.0 * 1000.0);
  // Only a fraction that still falls short of a full day after rounding is shown as a time. 0.5
  // gives 43200000 ms and "12:00:00", while 0.9999999999 rounds up to 86400000 and takes the date
  // path instead.
  if (!date_1904 && serial >= 0 && serial < 1 && ms < 86400000) return time_text(ms);
  if (!date_1904 && serial > 0 && serial < 60) day += 1;  // the 1900 system counts a 29 February 1900
  // Epochs as days since 1970-01-01: 1899-12-30 and 1904-01-01.
  std::int64_t days = static_cast<std::int64_t>(day) + (date_1904 ? -24107 : -25569);
  // Carries a fraction that rounded up to a whole day into the day count. Example: 45413.25 gives
  // day 45413 and 21600000 ms, so days = 19844 and the result is "2024-05-01 06:00:00".
  days += ms / 86400000;
  ms %= 86400000;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  // Keeps the four-digit year field of the format.
  if (y < 1 || y > 9999) return "";
  return fmt::format("{:04}-{:02}-{:02} {}", y, m, d, time_text(ms));
}

bool is_row_empty(const std::vector<std::string>& values) {
  return std::all_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); });
}

std::vector<std::string> headers_for_sheet(const std::vector<std::string>& first_row) {
  std::vector<std::string> out = first_row;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].empty()) out[i] = fmt::format("Column_{}", i + 1);
  }
  return out;
}

// path_ is a reference member, so the path passed in must outlive the builder. earlier_cells_
// keeps the count as it stood on entry, so finish can recount this sheet from scratch.
SheetBuilder::SheetBuilder(const std::filesystem::path& path, std::string name, std::size_t cells_used)
    : path_(path), cells_used_(cells_used), earlier_cells_(cells_used) {
  sheet_.name = std::move(name);
}

void SheetBuilder::check_width(std::size_t columns) {
  if (columns > kMaxColumns) {
    throw make_cap_error(path_, fmt::format("sheet '{}' is {} columns wide, more than the {} read",
                                            sheet_.name, columns, kMaxColumns));
  }
}

void SheetBuilder::widen_to(std::size_t columns) {
  check_width(columns);
  width_ = std::max(width_, columns);
}

// Cells may be sparse, so a row's width is its highest column + 1. Row 1 becomes the header and is
// left out of the cell count here; a column repeated within one row keeps its last text.
void SheetBuilder::add_row(std::int64_t number, std::vector<std::pair<std::size_t, std::string>> cells) {
  std::size_t row_width = 0;
  bool empty = true;
  for (const auto& [column, text] : cells) {
    row_width = std::max(row_width, column + 1);
    if (!text.empty()) empty = false;
  }
  // Widening happens before the empty check, so a row of empty texts still widens the sheet even
  // though it is dropped.
  widen_to(row_width);
  if (number == 1) {
    sheet_.has_header = true;
    sheet_.header.assign(row_width, std::string());
    for (auto& [column, text] : cells) sheet_.header[column] = std::move(text);
  } else {
    sheet_.has_header = true;  // a sheet whose first row has no cells still has its header row
    if (empty) return;
    // Counts every cell given for a kept row, including ones with empty text.
    cells_used_ += cells.size();
    if (cells_used_ > kMaxCells) {
      throw make_cap_error(path_, fmt::format("more than {} cells", kMaxCells));
    }
    SheetRow row;
    row.number = number;
    row.values.assign(row_width, std::string());
    for (auto& [column, text] : cells) row.values[column] = std::move(text);
    sheet_.rows.push_back(std::move(row));
  }
}

// Call once: sheet_ is moved out. A sheet with no rows and no declared width comes back with
// has_header false.
Sheet SheetBuilder::finish(bool rectangular) {
  if (!sheet_.has_header) {
    if (width_ > 0)
      sheet_.has_header = true;  // a sheet of styled cells only
    else
      return std::move(sheet_);
  }
  if (rectangular) {
    // Rows are widened only now, and only the non-empty ones: bounded by the cell cap.
    const std::size_t total = (sheet_.rows.size() + 1) * width_;
    if (earlier_cells_ + total > kMaxCells) {
      throw make_cap_error(path_, fmt::format("sheet '{}' spans {} rows of {} columns, more than {} cells",
                                              sheet_.name, sheet_.rows.size() + 1, width_, kMaxCells));
    }
    sheet_.header.resize(width_);
    for (auto& row : sheet_.rows) row.values.resize(width_);
    sheet_.widest = width_;
    cells_used_ = earlier_cells_ + total;
  } else {
    sheet_.widest = width_;
  }
  return std::move(sheet_);
}

// chunk_id runs on across sheets, while sheetIndex and rowNumber restart. Rows shorter than the
// headers are padded with empty texts and longer ones are kept whole; a sheet without a header
// gets no padding.
RowChunks build_row_chunks(const std::vector<Sheet>& sheets) {
  RowChunks out;
  std::int64_t chunk_id = 0;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    const Sheet& sheet = sheets[s];
    const auto sheet_index = static_cast<std::int64_t>(s) + 1;
    out.largest_row = std::max(out.largest_row, static_cast<std::int64_t>(sheet.widest));
    const std::vector<std::string> headers =
        sheet.has_header ? headers_for_sheet(sheet.header) : std::vector<std::string>();
    Record meta;
    meta["sheetIndex"] = sheet_index;
    meta["sheetName"] = sheet.name.empty() ? fmt::format("Sheet{}", sheet_index) : sheet.name;
    meta["headers"] = headers;
    out.sheets_meta.push_back(std::move(meta));
    for (const auto& row : sheet.rows) {
      std::vector<std::string> values = row.values;
      if (!headers.empty() && values.size() < headers.size()) values.resize(headers.size());
      // Checked after padding, so a row of only empty texts is never a chunk, even when a reader
      // kept it.
      if (is_row_empty(values)) continue;
      Record chunk;
      chunk["chunkType"] = "row";
      chunk["chunkId"] = chunk_id++;
      chunk["sheetIndex"] = sheet_index;
      chunk["rowNumber"] = row.number;
      chunk["values"] = std::move(values);
      chunk["topics"] = Record::array();
      out.chunks.push_back(std::move(chunk));
      ++out.row_total;
    }
  }
  return out;
}

std::vector<Sheet> extract_spreadsheet(const std::filesystem::path& path,
                                       const std::optional<std::string>& extension) {
  // An explicit extension overrides the path's suffix, so a file can be read as another format; an
  // unknown one gives zero sheets and an otherwise normal record.
  const std::string ext = common::lower_text(extension.value_or(path_suffix(path)));
  if (ext == ".xlsx" || ext == ".xlsm") return extract_xlsx_xlsm(path);
  if (ext == ".xls") return extract_xls(path);
  if (ext == ".xlsb") return extract_xlsb(path);
  if (ext == ".ods") return extract_ods(path);
  if (ext == ".csv") return extract_csv_tsv(path, ',');
  if (ext == ".tsv") return extract_csv_tsv(path, '\t');
  return {};
}

Record build_record(const std::filesystem::path& path, bool compute_hash,
                    const std::optional<std::string>& extension) {
  // The keys are set in the order the record lists them, and sha256 is added last, only when it
  // was computed.
  Record record = begin_file_record(path, "spreadsheet");
  std::optional<std::string> digest;
  if (compute_hash) digest = sha256_file(path);
  const std::vector<Sheet> sheets = extract_spreadsheet(path, extension);
  RowChunks rows = build_row_chunks(sheets);
  record["sheetCount"] = static_cast<std::int64_t>(sheets.size());
  record["totalRowCount"] = rows.row_total;
  record["totalColumnCount"] = rows.largest_row;
  record["sheetsMeta"] = std::move(rows.sheets_meta);
  record["topics"] = Record::array();
  record["chunks"] = std::move(rows.chunks);
  record["warnings"] = Record::array();
  if (digest) record["sha256"] = *digest;
  return record;
}

}  // namespace corvane::spreadsheet
