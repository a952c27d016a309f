// Legacy XLS workbooks through FreeXL: every worksheet's rows and columns as FreeXL reports them
// (cached results for formula cells; dates and times as FreeXL's texts).

#include <fmt/format.h>
#include <freexl.h>

#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/spreadsheet_processor.h"

namespace corvane::spreadsheet {
namespace {

std::string freexl_error(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND:
      return "file not found";
    case FREEXL_INSUFFICIENT_MEMORY:
      return "insufficient memory";
    case FREEXL_UNSUPPORTED_CHARSET:
      return "unsupported character set";
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE:
      return "not an XLS workbook (invalid compound file header)";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return "no workbook stream in the file";
    case FREEXL_CRAFTED_FILE:
      return "crafted or damaged file";
    default:
      return fmt::format("unsupported or damaged XLS workbook (FreeXL error {})", code);
  }
}

struct Handle {
  const void* ptr = nullptr;
  ~Handle() {
    if (ptr != nullptr) freexl_close(ptr);
  }
};

std::string cell_text(const FreeXL_CellValue& cell) {
  switch (cell.type) {
    case FREEXL_CELL_INT:
      return stringify_int(cell.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return stringify_float(cell.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME:
      return cell.value.text_value == nullptr ? std::string()
                                              : common::strip(common::repair_utf8(cell.value.text_value));
    default:
      return "";
  }
}

}  // namespace

std::vector<Sheet> extract_xls(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxFileBytes) {
    throw make_cap_error(path, fmt::format("{} bytes, more than the {} read", size, kMaxFileBytes));
  }
  Handle handle;
  if (const int rc = freexl_open(path.c_str(), &handle.ptr); rc != FREEXL_OK) {
    handle.ptr = nullptr;
    throw ServiceError(fmt::format("Unsupported format, or corrupt file: {}", freexl_error(rc)));
  }
  unsigned int count = 0;
  if (const int rc = freexl_get_info(handle.ptr, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    throw ServiceError(fmt::format("Unsupported format, or corrupt file: {}", freexl_error(rc)));
  }
  std::vector<Sheet> sheets;
  std::size_t cells_used = 0;
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* raw_name = nullptr;
    std::string name;
    if (freexl_get_worksheet_name(handle.ptr, index, &raw_name) == FREEXL_OK && raw_name != nullptr) {
      name = common::repair_utf8(raw_name);
    }
    if (name.empty()) name = fmt::format("Sheet{}", i + 1);
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(handle.ptr, index) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle.ptr, &rows, &columns) != FREEXL_OK) {
      throw ServiceError(fmt::format("Unsupported format, or corrupt file: sheet {} cannot be read", i + 1));
    }
    SheetBuilder builder(path, std::move(name), cells_used);
    builder.widen_to(columns);
    for (unsigned int r = 0; r < rows; ++r) {
      std::vector<std::pair<std::size_t, std::string>> cells;
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue cell;
        if (freexl_get_cell_value(handle.ptr, r, c, &cell) != FREEXL_OK) continue;
        std::string text = cell_text(cell);
        if (!text.empty()) cells.emplace_back(c, std::move(text));
      }
      builder.add_row(static_cast<std::int64_t>(r) + 1, std::move(cells));
    }
    sheets.push_back(builder.finish(true));
    cells_used = builder.cells_used();
  }
  return sheets;
}

}  // namespace corvane::spreadsheet
