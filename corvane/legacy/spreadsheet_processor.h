#pragma once
// Spreadsheet records: one row chunk per non-empty data row of an XLSX, XLSM, XLS, XLSB, ODS,
// CSV or TSV file. Each reader lives in a file of its own (xlsx_reader.cpp, xls_reader.cpp,
// xlsb_reader.cpp, ods_reader.cpp, csv_reader.cpp).
//
// Readers skip wholly empty data rows before widening rows to the sheet's width, and stop at the
// caps below: a workbook past a cap (a stray cell at the far corner of a sheet, a zip bomb) fails
// with ServiceError and a logged warning, never the service. Safe to call from several threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/errors.h"
#include "corvane/core/records.h"

namespace corvane::spreadsheet {

// The widest sheet read (columns); the format itself allows 16384.
inline constexpr std::size_t kMaxColumns = 4096;
// The most cells one workbook may give: non-empty rows times their sheet's width, plus header rows.
inline constexpr std::size_t kMaxCells = 2'000'000;
// The largest CSV, TSV or XLS file read (bytes).
inline constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{256} << 20;

// A data row that is not wholly empty, with its position in the sheet (the header row is 1).
struct SheetRow {
  std::int64_t number = 0;
  std::vector<std::string> values;
};

// What a reader gives for one sheet.
struct Sheet {
  std::string name;
  bool has_header = false;          // the sheet has at least one row
  std::vector<std::string> header;  // the first row's cell texts
  std::vector<SheetRow> rows;       // the data rows that are not wholly empty, in order
  std::size_t widest = 0;           // the longest row's length, empty rows included
};

// The spreadsheet record: the common file keys, `sheetCount`, `totalRowCount`,
// `totalColumnCount`, `sheetsMeta`, `topics` ([]), `chunks`, `warnings` ([]) and, when
// `compute_hash`, `sha256` last. Throws the reader's error (ServiceError), FileNotFoundError.
Record build_record(const std::filesystem::path& path, bool compute_hash,
                    const std::optional<std::string>& extension);

// The sheets by extension (with its dot, any case; the path's suffix when absent): ".xlsx",
// ".xlsm", ".xls", ".xlsb", ".ods", ".csv" (","), ".tsv" (tab); any other gives none.
std::vector<Sheet> extract_spreadsheet(const std::filesystem::path& path,
                                       const std::optional<std::string>& extension);

std::vector<Sheet> extract_xlsx_xlsm(const std::filesystem::path& path);
// Reads the workbook in a child process (see set_xls_reader_program). A reader that crashes,
// passes its limits or runs out of time fails the file with "The spreadsheet reader stopped while
// reading this file: <why>"; FreeXL's own errors come back as they are.
std::vector<Sheet> extract_xls(const std::filesystem::path& path);

// The XLS reader's child: the program set below, started with kXlsReaderOption and the file's
// path, reading within kXlsReaderMemoryBytes of address space and kXlsReaderTimeLimit (processor
// time in the child, wall-clock time in the parent).
inline constexpr const char* kXlsReaderOption = "--read-xls";
inline constexpr std::uint64_t kXlsReaderMemoryBytes = std::uint64_t{1} << 30;
inline constexpr std::chrono::seconds kXlsReaderTimeLimit{60};
// The program started as the XLS reader: the service's own ("/proc/self/exe"); tests name the
// service binary. Until one is set, XLS files fail. Thread-safe.
void set_xls_reader_program(std::filesystem::path program);
// The reading mode's body (the program's entry calls it for kXlsReaderOption): sets the limits,
// reads the workbook at `path` and writes the result to standard output. Gives the exit status.
int xls_reader_main(const char* path);
// Throws "xlsb read failed: <reason>".
std::vector<Sheet> extract_xlsb(const std::filesystem::path& path);
// Throws "content.xml not readable in ODS" or "ODS XML parse failed: <reason>".
std::vector<Sheet> extract_ods(const std::filesystem::path& path);
// UTF-8, then Latin-1, then Windows-1252; throws "csv/tsv read failed: <reason>".
std::vector<Sheet> extract_csv_tsv(const std::filesystem::path& path, char separator);

// Row chunks, their count, the longest row and the sheet descriptions.
struct RowChunks {
  Record chunks = Record::array();
  std::int64_t row_total = 0;
  std::int64_t largest_row = 0;
  Record sheets_meta = Record::array();
};
RowChunks build_row_chunks(const std::vector<Sheet>& sheets);

// The header texts: empty ones replaced by "Column_<position from 1>".
std::vector<std::string> headers_for_sheet(const std::vector<std::string>& first_row);

// True when every value is empty (also for no values).
bool is_row_empty(const std::vector<std::string>& values);

// The text forms of cell values.
std::string stringify_int(std::int64_t value);
// Shortest text that reads back to the same value, ".0" kept on whole values, exponent form
// (1e+16, 2.5e-05) at magnitudes of at least 1e16 or below 0.0001.
std::string stringify_float(double value);
std::string stringify_bool(bool value);
// A serial day number of the 1900 date system as "YYYY-MM-DD HH:MM:SS" (a fraction of seconds
// when present), or as "HH:MM:SS" for a value below 1. Empty when out of range.
std::string stringify_serial_date(double serial, bool date_1904 = false);

// Collects a sheet's rows from a reader: counts cells against the caps, drops wholly empty data
// rows and widens the kept ones at the end.
class SheetBuilder {
 public:
  SheetBuilder(const std::filesystem::path& path, std::string name, std::size_t cells_used);
  // Row `number` (from 1) with its cells as (column from 0, text); rows come in ascending order.
  // Throws ServiceError (and logs a warning) when a cap is passed.
  void add_row(std::int64_t number, std::vector<std::pair<std::size_t, std::string>> cells);
  // Declares the sheet's width (columns), e.g. from styled cells without a value.
  void widen_to(std::size_t columns);
  // The sheet; rows widened to the sheet's width when `rectangular`, else as given.
  Sheet finish(bool rectangular);
  // Cells counted so far, the ones of earlier sheets included.
  std::size_t cells_used() const { return cells_used_; }

 private:
  void check_width(std::size_t columns);
  const std::filesystem::path& path_;
  Sheet sheet_;
  std::size_t width_ = 0;
  std::size_t cells_used_;     // cells counted, earlier sheets included
  std::size_t earlier_cells_;  // cells of the earlier sheets
};

// The cap error: logs a warning and returns the ServiceError to throw.
ServiceError make_cap_error(const std::filesystem::path& path, const std::string& what);

}  // namespace corvane::spreadsheet
