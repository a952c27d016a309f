// CSV and TSV files read by data-frame rules: the first line gives the column labels, blank lines
// are skipped, not-available markers are missing values, column types are inferred.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <unordered_set>

#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/data_frame.h"
#include "corvane/legacy/spreadsheet_processor.h"

namespace corvane::spreadsheet {
namespace {

// This failure makes extract_csv_tsv move on to the next encoding; only this type is caught there,
// so cap errors from tokenize leave at once.
struct ReadError {
  std::string message;
};

// The bytes in one of the three encodings, as UTF-8; ReadError when they do not decode.
std::string decode(std::string_view bytes, int encoding) {
  // Encoding 0 is UTF-8, checked whole before a leading byte-order mark is removed. Encoding 1
  // maps each byte to the code point of the same value and never fails. Encoding 2 does the same
  // except in 0x80-0x9F.
  if (encoding == 0) {
    if (!common::is_valid_utf8(bytes)) throw ReadError{"'utf-8' codec can't decode the file"};
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return std::string(bytes);
  }
  // Code page 1252 differs from Latin-1 in 0x80-0x9F; its five unassigned bytes do not decode.
  static constexpr char32_t kCp1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    char32_t cp = c;
    if (encoding == 2 && c >= 0x80 && c < 0xA0) {
      cp = kCp1252[c - 0x80];
      if (cp == 0) throw ReadError{"'charmap' codec can't decode the file"};
    }
    common::append_utf8(out, cp);
  }
  return out;
}

// The records of the text: fields split on `sep`, double quotes around fields ("" inside them),
// blank and whitespace-only lines skipped.
std::vector<std::vector<FrameField>> tokenize(std::string_view text, char sep,
                                              const std::filesystem::path& path) {
  std::vector<std::vector<FrameField>> records;
  std::vector<FrameField> record;
  std::string field;
  bool quoted = false;  // inside quotes
  bool was_quoted = false;
  bool at_record_start = true;
  std::size_t cells = 0;
  const auto end_field = [&] {
    record.push_back({std::move(field), false});
    field.clear();
    was_quoted = false;
    if (record.size() > kMaxColumns) {
      throw make_cap_error(path, fmt::format("a line has more than {} fields", kMaxColumns));
    }
  };
  const auto end_record = [&] {
    end_field();
    cells += record.size();
    // cells counts across all records, so kMaxCells caps the whole file, not one line.
    if (cells > kMaxCells) throw make_cap_error(path, fmt::format("more than {} cells", kMaxCells));
    records.push_back(std::move(record));
    record.clear();
    at_record_start = true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // i is left at the line start, so a non-blank line keeps its leading blanks in its first
    // field; tabs count as blanks only when they are not the separator.
    if (at_record_start) {
      // A line of nothing but blanks is skipped.
      std::size_t j = i;
      while (j < text.size() && (text[j] == ' ' || (text[j] == '\t' && sep != '\t'))) ++j;
      if (j == text.size()) break;
      if (text[j] == '\n' || text[j] == '\r') {
        i = j + 1;
        if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
        continue;
      }
      at_record_start = false;
    }
    const char c = text[i];
    // Inside quotes, separators and line breaks are field text. A doubled quote is one quote and a
    // single quote closes, so "a""b" gives a"b.
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field.push_back(c);
      }
      ++i;
      continue;
    }
    // A quote opens quoting only at the start of an unquoted field; elsewhere it is kept as text.
    // Text after a closing quote is appended, so "a"b gives ab.
    if (c == '"' && field.empty() && !was_quoted) {
      quoted = true;
      was_quoted = true;
    } else if (c == sep) {
      end_field();
    } else if (c == '\n' || c == '\r') {
      end_record();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      field.push_back(c);
    }
    ++i;
  }
  // Text that ends without a line break, or inside an open quote, still yields its last record.
  if (!at_record_start) end_record();
  return records;
}

}  // namespace

std::vector<Sheet> extract_csv_tsv(const std::filesystem::path& path, char separator) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // When the size cannot be read, the check is skipped and opening is still tried.
  if (!ec && size > kMaxFileBytes) {
    throw make_cap_error(path, fmt::format("{} bytes, more than the {} read", size, kMaxFileBytes));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ServiceError(fmt::format("csv/tsv read failed: cannot open {}", path.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw ServiceError(fmt::format("csv/tsv read failed: cannot read {}", path.string()));

  std::string last_error;
  // The encodings are tried in order; an encoding's ReadError is kept and the next one is tried. A
  // file holding only blanks and line breaks gives no records in any encoding, so the error is "No
  // columns to parse from file".
  for (int encoding = 0; encoding < 3; ++encoding) {
    try {
      auto records = tokenize(decode(bytes, encoding), separator, path);
      if (records.empty()) throw ReadError{"No columns to parse from file"};
      std::vector<Sheet> sheets;
      sheets.push_back(frame_sheet(std::move(records), "Sheet1", path));
      return sheets;
    } catch (const ReadError& e) {
      last_error = e.message;
    }
  }
  throw ServiceError("csv/tsv read failed: " + last_error);
}

}  // namespace corvane::spreadsheet
