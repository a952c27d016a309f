#pragma once
// Sheets read by data-frame rules, shared by the CSV/TSV and XLSB readers: the first record gives
// the column labels (an empty one is "Unnamed: <position from 0>", a repeated one gets ".1",
// ".2", ...); a field that is empty or a not-available marker ("NA", "N/A", "NULL", "nan", ...)
// is missing; a column whose present fields are all whole numbers holds integers, or floating
// values when a field is missing; one of numbers holds floating values; one of truth values
// holds True and False; any other keeps its texts (stripped). Short records are filled with
// missing fields; fields past the labelled columns are kept as they are.

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/legacy/spreadsheet_processor.h"

namespace corvane::spreadsheet {

// A field as read, before the column types are applied.
struct FrameField {
  std::string text;
  bool missing = false;
};

// The not-available markers (the empty text included).
bool is_na_marker(std::string_view text);

// The sheet of the records; a sheet without rows when there are none. Throws on the caps.
Sheet frame_sheet(std::vector<std::vector<FrameField>> records, std::string name,
                  const std::filesystem::path& path);

}  // namespace corvane::spreadsheet
