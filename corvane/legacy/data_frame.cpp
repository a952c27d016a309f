// Sheets read by data-frame rules (CSV, TSV and XLSB): labels, missing markers, column types.

#include "corvane/legacy/data_frame.h"

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <unordered_set>

#include "common/utf8.h"

namespace corvane::spreadsheet {

// Exact, case-sensitive match on the unstripped text, so " NA" is not a marker while "" is.
bool is_na_marker(std::string_view text) {
  static const std::unordered_set<std::string_view> markers = {
      "",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
      "<NA>", "N/A",  "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};
  return markers.contains(text);
}

namespace {

std::optional<std::int64_t> as_int(std::string_view s) {
  // One leading plus sign is allowed; empty text, trailing characters or a value outside int64
  // give nullopt. For example "+12" gives 12, while "12a" and "++1" give nothing.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> as_float(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // After one plus is removed, a second is refused, as is a lone dot; from_chars also accepts
  // forms such as "1e5" and "inf".
  if (s.empty() || s.front() == '+' || s == ".") return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> as_bool(std::string_view s) {
  if (s == "True" || s == "TRUE" || s == "true") return true;
  if (s == "False" || s == "FALSE" || s == "false") return false;
  return std::nullopt;
}

}  // namespace

Sheet frame_sheet(std::vector<std::vector<FrameField>> records, std::string name,
                  const std::filesystem::path& path) {
  // No records at all gives a sheet without rows, not even a header.
  if (records.empty()) {
    SheetBuilder empty(path, std::move(name), 0);
    return empty.finish(false);
  }
  // Column labels: empty ones are "Unnamed: <position from 0>", repeated ones get ".1", ".2", ...
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < records[0].size(); ++i) {
    std::string label = records[0][i].text;
    // The empty check comes before stripping, so a label of blanks is not Unnamed but becomes
    // empty in the header.
    if (label.empty()) label = fmt::format("Unnamed: {}", i);
    // Suffixes are tried from .1 upward until one is unused, checking the labels already made, so
    // "a","a","a.1" become "a","a.1","a.1.1".
    if (seen.contains(label)) {
      for (int n = 1;; ++n) {
        std::string candidate = fmt::format("{}.{}", label, n);
        if (!seen.contains(candidate)) {
          label = std::move(candidate);
          break;
        }
      }
    }
    seen.insert(label);
    labels.push_back(std::move(label));
  }
  const std::size_t columns = labels.size();
  for (std::size_t r = 1; r < records.size(); ++r) {
    auto& row = records[r];
    if (row.size() < columns) row.resize(columns, FrameField{"", true});
    for (auto& f : row) f.missing = f.missing || is_na_marker(f.text);
  }
  // Column types from the data rows.
  for (std::size_t c = 0; c < columns; ++c) {
    bool all_int = true, all_float = true, all_bool = true, any_missing = false;
    for (std::size_t r = 1; r < records.size(); ++r) {
      const FrameField& f = records[r][c];
      if (f.missing) {
        any_missing = true;
        continue;
      }
      const std::string s = common::strip(f.text);
      // Each flag stays true only while every present field, stripped, parses that way.
      if (all_int && !as_int(s)) all_int = false;
      if (all_float && !as_float(s)) all_float = false;
      if (all_bool && !as_bool(s)) all_bool = false;
    }
    for (std::size_t r = 1; r < records.size(); ++r) {
      FrameField& f = records[r][c];
      if (f.missing) continue;
      const std::string s = common::strip(f.text);
      // Integers are used only when no field is missing; otherwise whole numbers fall to floating,
      // so "1","","3" gives floats. A number past the int64 range fails as_int but can still make
      // the column floating.
      if (all_int && !any_missing)
        f.text = stringify_int(*as_int(s));
      else if (all_float)
        f.text = stringify_float(*as_float(s));
      else if (all_bool)
        f.text = stringify_bool(*as_bool(s));
      else
        f.text = s;
    }
  }

  SheetBuilder builder(path, std::move(name), 0);
  std::vector<std::pair<std::size_t, std::string>> header;
  for (std::size_t i = 0; i < labels.size(); ++i) header.emplace_back(i, common::strip(labels[i]));
  builder.add_row(1, std::move(header));
  for (std::size_t r = 1; r < records.size(); ++r) {
    std::vector<std::pair<std::size_t, std::string>> cells;
    cells.reserve(records[r].size());
    // Fields past the labelled columns skip typing and are only stripped; missing fields, padded
    // ones included, are written as empty text.
    for (std::size_t c = 0; c < records[r].size(); ++c) {
      const FrameField& f = records[r][c];
      // Fields past the labelled columns are kept as written.
      cells.emplace_back(c, f.missing ? std::string() : (c < columns ? f.text : common::strip(f.text)));
    }
    // The header is row 1, so data record r is row r+1.
    builder.add_row(static_cast<std::int64_t>(r) + 1, std::move(cells));
  }
  return builder.finish(false);
}

}  // namespace corvane::spreadsheet
