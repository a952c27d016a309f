// Legacy XLS workbooks through FreeXL: every worksheet's rows and columns as FreeXL reports them
// (cached results for formula cells; dates and times as FreeXL's texts).
//
// FreeXL runs in a child process, the service's own program in its reading mode: a crafted workbook
// can make the library read or free memory it does not own, or take gigabytes while it opens the
// file, and that ends the child with a memory limit, a processor-time limit and a wall-clock limit,
// never the service. The child writes its sheets (or the reader's error) as one JSON document to
// its standard output.

#include <fmt/format.h>
#include <freexl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/legacy/spreadsheet_processor.h"

namespace corvane::spreadsheet {
namespace {

// The child's exit status when it ran out of memory under its limit.
constexpr int kOutOfMemoryStatus = 3;
// The most bytes of result read from the child.
constexpr std::size_t kMaxResultBytes = std::size_t{256} << 20;

// The program started as the reader; empty until set. Guarded by reader_program_lock (a leaf lock).
std::mutex reader_program_lock;
std::filesystem::path reader_program;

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

// Reads the workbook with FreeXL in this process: only the reading mode of the child does.
std::vector<Sheet> read_with_freexl(const std::filesystem::path& path) {
  // Owns the FreeXL handle, so every throw below closes the workbook on the way out.
  Handle handle;
  if (const int rc = freexl_open(path.c_str(), &handle.ptr); rc != FREEXL_OK) {
    // A failed open may leave something in the pointer; clearing it keeps the destructor from
    // passing it to freexl_close.
    handle.ptr = nullptr;
    // Turned into std::bad_alloc so that xls_reader_main reports it with kOutOfMemoryStatus
    // instead of as a damaged file.
    if (rc == FREEXL_INSUFFICIENT_MEMORY) throw std::bad_alloc();
    throw ServiceError(fmt::format("Unsupported format, or corrupt file: {}", freexl_error(rc)));
  }
  unsigned int count = 0;
  if (const int rc = freexl_get_info(handle.ptr, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    throw ServiceError(fmt::format("Unsupported format, or corrupt file: {}", freexl_error(rc)));
  }
  std::vector<Sheet> sheets;
  std::size_t cells_used = 0;
  // The index is narrowed to unsigned short below, so the loop stops after index 0xFFFF even if
  // FreeXL reports more sheets.
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* raw_name = nullptr;
    std::string name;
    if (freexl_get_worksheet_name(handle.ptr, index, &raw_name) == FREEXL_OK && raw_name != nullptr) {
      name = common::repair_utf8(raw_name);
    }
    // A sheet without a readable name takes its 1-based position, for example "Sheet3" for index
    // 2.
    if (name.empty()) name = fmt::format("Sheet{}", i + 1);
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(handle.ptr, index) != FREEXL_OK ||
        freexl_worksheet_dimensions(handle.ptr, &rows, &columns) != FREEXL_OK) {
      throw ServiceError(fmt::format("Unsupported format, or corrupt file: sheet {} cannot be read", i + 1));
    }
    // cells_used is passed in and read back after each sheet, so the builder's count runs on
    // across the whole workbook instead of restarting per sheet.
    SheetBuilder builder(path, std::move(name), cells_used);
    builder.widen_to(columns);
    // Every row up to the reported dimensions is handed to the builder, even one with no stored
    // cells; the 1-based row number keeps row 0 as row 1.
    for (unsigned int r = 0; r < rows; ++r) {
      std::vector<std::pair<std::size_t, std::string>> cells;
      for (unsigned short c = 0; c < columns; ++c) {
        FreeXL_CellValue cell;
        // A cell FreeXL cannot read is skipped like an empty one instead of failing the sheet.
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

nlohmann::json sheets_to_json(const std::vector<Sheet>& sheets) {
  nlohmann::json list = nlohmann::json::array();
  for (const Sheet& sheet : sheets) {
    nlohmann::json rows = nlohmann::json::array();
    // Each row becomes a two-element array [number, values], which sheets_from_json reads back by
    // position.
    for (const SheetRow& row : sheet.rows) rows.push_back(nlohmann::json::array({row.number, row.values}));
    list.push_back({{"name", sheet.name},
                    {"has_header", sheet.has_header},
                    {"header", sheet.header},
                    {"rows", std::move(rows)},
                    {"widest", sheet.widest}});
  }
  return list;
}

// Uses at() and get<>(), so a missing key or a value of the wrong type throws a nlohmann::json
// exception; extract_xls turns that into a reader_stopped error.
std::vector<Sheet> sheets_from_json(const nlohmann::json& list) {
  std::vector<Sheet> sheets;
  for (const auto& item : list) {
    Sheet sheet;
    sheet.name = item.at("name").get<std::string>();
    sheet.has_header = item.at("has_header").get<bool>();
    sheet.header = item.at("header").get<std::vector<std::string>>();
    for (const auto& row : item.at("rows")) {
      sheet.rows.push_back({row.at(0).get<std::int64_t>(), row.at(1).get<std::vector<std::string>>()});
    }
    sheet.widest = item.at("widest").get<std::size_t>();
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

ServiceError reader_stopped(const std::string& why) {
  return ServiceError("The spreadsheet reader stopped while reading this file: " + why);
}

// True when this process's address space came within kMaxAllocationRefused of its limit: an
// allocation was then refused, whatever error FreeXL made of it (it often reports a damaged file).
constexpr std::uint64_t kMaxAllocationRefused = std::uint64_t{256} << 20;
bool came_near_memory_limit() {
  // If the status file cannot be opened or has no VmPeak line, this returns false and the caught
  // error is reported as it is.
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmPeak:", 0) == 0) {
      // VmPeak is given in kB and strtoull skips the spaces after the label, so "VmPeak:   524288
      // kB" gives 524288 * 1024 bytes (512 MiB).
      const std::uint64_t peak = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
      // With a 1024 MiB limit, for example, any peak of 768 MiB or more counts as near the limit.
      return peak + kMaxAllocationRefused >= kXlsReaderMemoryBytes;
    }
  }
  return false;
}

// Writes until the whole string is out, since write may accept only part of it; an interrupted
// write is retried, and an error or a zero-byte write returns false.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void set_xls_reader_program(std::filesystem::path program) {
  const std::lock_guard lock(reader_program_lock);
  reader_program = std::move(program);
}

// Entry point of the child started by extract_xls; its exit status and standard output are what
// extract_xls reads.
int xls_reader_main(const char* path) {
  const rlimit memory{kXlsReaderMemoryBytes, kXlsReaderMemoryBytes};
  const auto seconds = static_cast<rlim_t>(kXlsReaderTimeLimit.count());
  // The soft limit delivers SIGXCPU after the given seconds, and the hard limit one second later
  // ends the process if it is still running.
  const rlimit processor{seconds, seconds + 1};
  const rlimit no_core{0, 0};
  // The limits are set before the file is opened; if any of them cannot be set, the child exits
  // with status 1 without reading anything.
  if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_CPU, &processor) != 0 ||
      ::setrlimit(RLIMIT_CORE, &no_core) != 0) {
    return 1;
  }
  nlohmann::json result;
  try {
    result["sheets"] = sheets_to_json(read_with_freexl(path));
  } catch (const std::bad_alloc&) {
    return kOutOfMemoryStatus;
  } catch (const std::exception& e) {
    // Checked before the message is kept, because FreeXL may report a refused allocation as some
    // other error.
    if (came_near_memory_limit()) return kOutOfMemoryStatus;
    result = {{"error", e.what()}};
  }
  try {
    // The replace handler puts replacement characters in place of invalid UTF-8 instead of letting
    // dump throw.
    return write_all(STDOUT_FILENO, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
               ? 0
               : 1;
  } catch (const std::bad_alloc&) {
    // Building the JSON text can itself exhaust the address-space limit.
    return kOutOfMemoryStatus;
  }
}

std::vector<Sheet> extract_xls(const std::filesystem::path& path) {
  std::error_code ec;
  // If the size cannot be read, the check is skipped and the child still runs.
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxFileBytes) {
    throw make_cap_error(path, fmt::format("{} bytes, more than the {} read", size, kMaxFileBytes));
  }
  std::filesystem::path program;
  {
    const std::lock_guard lock(reader_program_lock);
    program = reader_program;
  }
  if (program.empty()) throw reader_stopped("no reader program is set");

  common::RunOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kXlsReaderTimeLimit);
  options.max_output_bytes = kMaxResultBytes;
  const common::RunResult run =
      common::run_process({program.string(), kXlsReaderOption, path.string()}, options);
  if (!run.started) throw reader_stopped("it could not be started: " + run.error);
  if (run.timed_out)
    throw reader_stopped(fmt::format("it took longer than {} s", kXlsReaderTimeLimit.count()));
  // Tested before the general signal case, so that running past the processor-time limit gets its
  // own message.
  if (run.status.signal == SIGXCPU) {
    throw reader_stopped(
        fmt::format("it used more than {} s of processor time", kXlsReaderTimeLimit.count()));
  }
  if (run.status.signal != 0) {
    // sigdescr_np returns null for an unknown signal number, hence the fallback text.
    const char* name = ::sigdescr_np(run.status.signal);
    throw reader_stopped(fmt::format("it ended with signal {} ({})", run.status.signal,
                                     name != nullptr ? name : "unknown signal"));
  }
  // The child returns this status for bad_alloc and for errors raised close to its memory limit.
  if (run.status.code == kOutOfMemoryStatus) {
    throw reader_stopped(
        fmt::format("it needed more than its {} MiB of memory", kXlsReaderMemoryBytes >> 20));
  }
  if (run.status.code != 0) throw reader_stopped(fmt::format("it ended with status {}", run.status.code));
  // Checked only after the exit status, so a child that failed and also wrote too much is reported
  // by its failure.
  if (run.out_truncated) throw reader_stopped(fmt::format("its result passed {} MiB", kMaxResultBytes >> 20));
  try {
    const nlohmann::json result = nlohmann::json::parse(run.out);
    if (const auto error = result.find("error"); error != result.end()) {
      // A ServiceError is not a json exception, so the child's own error message passes the catch
      // below unchanged; an "error" value that is not a string throws a json type error instead.
      throw ServiceError(error->get<std::string>());
    }
    return sheets_from_json(result.at("sheets"));
  } catch (const nlohmann::json::exception& e) {
    throw reader_stopped(std::string("its result cannot be read: ") + e.what());
  }
}

}  // namespace corvane::spreadsheet
