// Spreadsheet records from generated workbooks of every format, CSV and TSV files written by the
// tests, and the hostile ones.

#include "corvane/legacy/spreadsheet_processor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/core/errors.h"
#include "tests/support/service_log.h"
#include "tests/support/temp_dir.h"

namespace corvane::spreadsheet {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Fixture workbooks live under the office directory of the generated fixtures.
fs::path office(const std::string& name) {
  return fs::path(MF_FIXTURE_DIR) / "office" / name;
}

// Lists the keys in iteration order, so the tests below also check the order in which build_record
// inserts them.
std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The values of the record's chunks of sheet `sheet`, each preceded by its row number.
Rows chunk_rows(const Record& record, int sheet) {
  // Each entry starts with the row number as text, followed by the chunk's values, so a test can
  // compare whole rows at once.
  Rows out;
  for (const auto& chunk : record["chunks"]) {
    if (chunk["sheetIndex"] != sheet) continue;
    std::vector<std::string> row{std::to_string(chunk["rowNumber"].get<int>())};
    for (const auto& v : chunk["values"]) row.push_back(v.get<std::string>());
    out.push_back(row);
  }
  return out;
}

// sheetsMeta is in sheet order, so sheet n is at index n - 1.
std::vector<std::string> headers(const Record& record, int sheet) {
  return record["sheetsMeta"][sheet - 1]["headers"].get<std::vector<std::string>>();
}

TEST(Stringify, TextFormsOfValues) {
  // Covers each branch of stringify_float: a whole value gets ".0", 1e15 (point 16) stays
  // positional, 1e16 (point 17) and 2.5e-05 (point -4) switch to exponent form, and 0.0001 (point
  // -3) does not.
  const std::pair<double, const char*> floats[] = {
      {5.0, "5.0"},          {0.1, "0.1"},
      {1e16, "1e+16"},       {2.5e-05, "2.5e-05"},
      {0.0001, "0.0001"},    {123456.789, "123456.789"},
      {-3.25, "-3.25"},      {1e15, "1000000000000000.0"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& [value, text] : floats) EXPECT_EQ(stringify_float(value), text) << value;
  EXPECT_EQ(stringify_int(-42), "-42");
  EXPECT_EQ(stringify_bool(true), "True");
  // 45413 is at least 60, so it gets no leap-day correction: 45413 - 25569 = 19844 days after
  // 1970-01-01, which is 2024-05-01.
  EXPECT_EQ(stringify_serial_date(45413), "2024-05-01 00:00:00");
  EXPECT_EQ(stringify_serial_date(0.5), "12:00:00");
  EXPECT_EQ(stringify_serial_date(45413.25), "2024-05-01 06:00:00");
  // A serial below 60 gets one extra day: 1 becomes 2, and two days after 1899-12-30 is
  // 1900-01-01.
  EXPECT_EQ(stringify_serial_date(1.0), "1900-01-01 00:00:00");
  // In the 1904 system, serial 0 is the epoch itself, so there is no time-only shortcut.
  EXPECT_EQ(stringify_serial_date(0, true), "1904-01-01 00:00:00");
}

TEST(XlsxReader, CellsMergedRangesDatesAndSheetNames) {
  const Record record = build_record(office("book.xlsx"), true, std::nullopt);
  // sha256 appears at the end only because compute_hash is true here.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"type", "name", "fullPath", "createdAt", "modifiedAt",
                                                       "mimeType", "fileType", "fileSizeBytes", "sheetCount",
                                                       "totalRowCount", "totalColumnCount", "sheetsMeta",
                                                       "topics", "chunks", "warnings", "sha256"}));
  EXPECT_EQ(record["sheetCount"], 3);
  // totalColumnCount is the widest row of any sheet, not a sum over sheets.
  EXPECT_EQ(record["totalColumnCount"], 5);
  // Empty header cells are named by their position from 1.
  EXPECT_EQ(headers(record, 1), (std::vector<std::string>{"name", "Column_2", "age", "when", "Column_5"}));
  EXPECT_EQ(chunk_rows(record, 1), (Rows{
                                       {"2", "Ann", "inline", "31", "2024-05-01 00:00:00", ""},
                                       {"3", "Total", "Total", "Total", "", ""},
                                       {"4", "Bob", "True", "2.5", "2024-05-01 10:20:00", ""},
                                       {"7", "padded", "namename", "62", "12:00:00", "#DIV/0!"},
                                       {"8", "1e+16", "1e-05", "-7", "", ""},
                                   }));
  // A header-only sheet counts in the descriptions only; an untitled sheet is named by position.
  EXPECT_EQ(record["sheetsMeta"][1]["sheetName"], "Header only");
  EXPECT_EQ(headers(record, 2), (std::vector<std::string>{"name", "age"}));
  EXPECT_EQ(chunk_rows(record, 2), Rows{});
  EXPECT_EQ(record["sheetsMeta"][2]["sheetName"], "Sheet3");
  // Chunk ids run on across sheets; row numbers restart.
  const Record& last = record["chunks"].back();
  // Ids count from 0 across all sheets: the six chunks (5 on sheet 1, none on sheet 2, 1 on sheet
  // 3) end at id 5.
  EXPECT_EQ(last["chunkId"], 5);
  EXPECT_EQ(last["sheetIndex"], 3);
  EXPECT_EQ(last["rowNumber"], 2);
  EXPECT_EQ(record["totalRowCount"], 6);
  EXPECT_EQ(keys_of(last), (std::vector<std::string>{"chunkType", "chunkId", "sheetIndex", "rowNumber",
                                                     "values", "topics"}));
}

TEST(XlsxReader, WorkbooksWrittenByOtherProgramsAndMacroWorkbooks) {
  const Record record = build_record(office("openpyxl.xlsx"), false, std::nullopt);
  EXPECT_EQ(record["sheetsMeta"][0]["sheetName"], "Inventory");
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "coffee", "3", "12.5"}, {"3", "green tea", "1", "40"}}));
  EXPECT_EQ(chunk_rows(build_record(office("macros.xlsm"), false, std::nullopt), 1), (Rows{{"2", "Ann"}}));
}

TEST(XlsxReader, EmptyRowsAreSkippedBeforeWidening) {
  const Record record = build_record(office("sparse.xlsx"), false, std::nullopt);
  // Row 1000000 is reached without building the rows in between, because wholly empty rows are
  // skipped before widening; Ann's row is padded to the sheet's width.
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "Ann", ""}, {"1000000", "Bob", "7"}}));
}

TEST(XlsxReader, HostileWorkbooksFailAlone) {
  mf::test::ServiceLog log("WARNING");
  // Each hostile file must fail on its own with ServiceError. The captured WARNING log then shows
  // that the cap messages were logged as well as thrown.
  for (const char* name : {"corner.xlsx", "merged_sheet.xlsx", "bomb.xlsx", "truncated.xlsx"}) {
    EXPECT_THROW(build_record(office(name), false, std::nullopt), ServiceError) << name;
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("column 16384"), std::string::npos) << text;
  EXPECT_NE(text.find("past the size caps"), std::string::npos) << text;
  // A worksheet target outside the package is not followed: no sheet.
  EXPECT_EQ(build_record(office("escape.xlsx"), false, std::nullopt)["sheetCount"], 0);
}

// FreeXL reports no value for a formula cell, even one with a cached number (10.0 in the fixture):
// such cells read as empty texts.
TEST(XlsReader, ValuesAsFreeXlReportsThem) {
  // XLS workbooks are read by a child process running the service binary in its reader mode.
  set_xls_reader_program(CORVANE_BIN);  // the service's reading mode reads the workbook
  const Record record = build_record(office("book.xls"), false, std::nullopt);
  EXPECT_EQ(record["sheetCount"], 2);
  EXPECT_EQ(headers(record, 1), (std::vector<std::string>{"name", "n", "when", "flag", "calc"}));
  // The formula column "calc" reads empty even with a cached value, as the note above says.
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "Ann", "5", "2024-05-01 10:20:30", "1", ""},
                                         {"3", "Bob", "2.5", "", "", ""},
                                         {"5", "Cyd", "", "", "", ""}}));
  EXPECT_EQ(record["sheetsMeta"][1]["sheetName"], "Empty");
  EXPECT_THROW(build_record(office("broken.xls"), false, std::nullopt), ServiceError);
}

// Without a reader program nothing reads the workbook in this process.
TEST(XlsReader, FailsWithoutReaderProgram) {
  // An empty path means no reader program, so the read must fail with the reader's message instead
  // of falling back to an in-process read.
  set_xls_reader_program({});
  try {
    build_record(office("book.xls"), false, std::nullopt);
    FAIL() << "read without a reader";
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The spreadsheet reader stopped while reading this file: no reader program is set");
  }
  // Restores the program so later XLS tests in this binary can still read workbooks.
  set_xls_reader_program(CORVANE_BIN);
}

TEST(XlsbReader, RecordsReadByDataFrameRules) {
  const Record record = build_record(office("book.xlsb"), false, std::nullopt);
  EXPECT_EQ(record["sheetCount"], 2);
  // headers_for_sheet only fills empty header texts, so the names the XLSB reader gives ("Unnamed:
  // 1") stay as they are.
  EXPECT_EQ(headers(record, 1), (std::vector<std::string>{"city", "Unnamed: 1", "population", "rate"}));
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "river", "island", "709000.0", "1.5"},
                                         {"3", "forest", "", "285000.0", "2"},
                                         {"4", "ocean", "True", "", "#DIV/0!"}}));
  EXPECT_EQ(record["sheetsMeta"][1]["sheetName"], "Sheet2");
  EXPECT_EQ(chunk_rows(record, 2), (Rows{{"2", "0.05"}}));
}

TEST(XlsbReader, BrokenAndFarCornerWorkbooksFail) {
  mf::test::ServiceLog log("WARNING");
  // book.xlsx is forced through the XLSB reader by the ".xlsb" extension, so a valid package of
  // the wrong kind must also fail with the reader's prefix.
  for (const char* name : {"broken.xlsb", "corner.xlsb", "book.xlsx"}) {
    try {
      build_record(office(name), false, ".xlsb");
      ADD_FAILURE() << name;
    } catch (const ServiceError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("xlsb read failed: ")) << e.what();
    }
  }
}

TEST(OdsReader, TablesRowsAndParagraphsAsWritten) {
  const Record record = build_record(office("book.ods"), false, std::nullopt);
  EXPECT_EQ(record["sheetCount"], 2);
  EXPECT_EQ(record["sheetsMeta"][0]["sheetName"], "Stock");
  EXPECT_EQ(headers(record, 1), (std::vector<std::string>{"item", "Column_2", "qty"}));
  // Two paragraphs join with a blank; only a paragraph's leading text counts; repetition is not
  // expanded and covered cells are not read.
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "a b", "lead", "4"}, {"4", "x", "y", ""}}));
  EXPECT_EQ(record["sheetsMeta"][1]["sheetName"], "Sheet2");
  EXPECT_EQ(chunk_rows(record, 2), (Rows{{"2", "v"}}));
}

TEST(OdsReader, MissingOrMalformedContentFails) {
  mf::test::ServiceLog log("WARNING");
  // A zip bomb and a package of another kind both end with the same "not readable" message as a
  // missing content.xml.
  const std::pair<const char*, const char*> cases[] = {
      {"nocontent.ods", "content.xml not readable in ODS"},
      {"bomb.ods", "content.xml not readable in ODS"},
      {"broken.odp", "content.xml not readable in ODS"},
      {"malformed.ods", "ODS XML parse failed: "},
  };
  for (const auto& [name, error] : cases) {
    try {
      build_record(office(name), false, ".ods");
      ADD_FAILURE() << name;
    } catch (const ServiceError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(error)) << name << ": " << e.what();
    }
  }
}

// Writes the given bytes to a temporary file and builds its record without a hash, with the format
// taken from the file's suffix.
class CsvReader : public ::testing::Test {
 protected:
  Record read(const std::string& name, const std::string& bytes) {
    return build_record(dir_.write(name, bytes), false, std::nullopt);
  }
  mf::test::TempDir dir_;
};

TEST_F(CsvReader, MissingFieldsMakeFloatsAndAllEmptyRowsKeepTheirNumbers) {
  const Record record = read("people.csv", "name,age\nAnn,31\n,\nBob,\n");
  EXPECT_EQ(record["sheetsMeta"][0]["sheetName"], "Sheet1");
  EXPECT_EQ(headers(record, 1), (std::vector<std::string>{"name", "age"}));
  // The line "," is a wholly empty row and gives no chunk, yet Bob keeps row number 4. The missing
  // age makes the age column a float column, so 31 reads as "31.0".
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "Ann", "31.0"}, {"4", "Bob", ""}}));
}

TEST_F(CsvReader, ColumnTypesMarkersQuotesAndBlankLines) {
  const Record record = read("t.csv",
                             "id,score,flag,note,,note\n"
                             "\n"
                             "007,1.50,TRUE,\"quoted, with comma\",x,NA\n"
                             "   \n"
                             "8,2,false,\"line\nbreak \"\"q\"\"\",y,n/a\n");
  EXPECT_EQ(headers(record, 1),
            (std::vector<std::string>{"id", "score", "flag", "note", "Unnamed: 4", "note.1"}));
  // Blank and whitespace-only lines get no row number. Leading zeros and trailing zeros of numbers
  // go, the boolean column reads "True" and "False", NA and n/a read as empty, and a quoted field
  // keeps its comma, line break and doubled quotes as one.
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "7", "1.5", "True", "quoted, with comma", "x", ""},
                                         {"3", "8", "2.0", "False", "line\nbreak \"q\"", "y", ""}}));
}

// With the tab separator, commas stay inside the fields.
TEST_F(CsvReader, TsvSplitsOnTabsOnly) {
  const Record record = read("t.tsv", "a\tb\n1,5\tx, y\n");
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "1,5", "x, y"}}));
}

TEST_F(CsvReader, EncodingsAreTriedInTurn) {
  const Record latin = read("latin.csv", "stadt\nK\xF6ln\n");
  // The stray byte is not valid UTF-8, so the Latin-1 attempt reads the file and the text comes
  // back re-encoded as UTF-8.
  EXPECT_EQ(chunk_rows(latin, 1), (Rows{{"2", "K\xC3\xB6ln"}}));
  // The UTF-8 byte order mark is not part of the first header.
  const Record bom = read("bom.csv", "\xEF\xBB\xBFname\nx\n");
  EXPECT_EQ(headers(bom, 1), (std::vector<std::string>{"name"}));
}

TEST_F(CsvReader, RowsShorterThanTheHeaderArePaddedLongerOnesKept) {
  const Record record = read("t.csv", "a,b,c\n1\n1,2,3,4\n");
  // The short row is padded to the header's three columns, and the long row keeps its fourth
  // value, which also sets totalColumnCount to 4.
  EXPECT_EQ(chunk_rows(record, 1), (Rows{{"2", "1", "", ""}, {"3", "1", "2.0", "3.0", "4"}}));
  EXPECT_EQ(record["totalColumnCount"], 4);
}

TEST_F(CsvReader, AnEmptyFileFails) {
  try {
    read("empty.csv", "");
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()), "csv/tsv read failed: No columns to parse from file");
  }
}

TEST_F(CsvReader, AFieldPastTheColumnCapFailsTheFile) {
  mf::test::ServiceLog log("WARNING");
  // kMaxColumns + 1 commas make kMaxColumns + 2 fields on one line, two past the cap, and the
  // warning log names the fields.
  EXPECT_THROW(read("wide.csv", std::string(kMaxColumns + 1, ',') + "\n"), ServiceError);
  EXPECT_NE(log.text().find("fields"), std::string::npos);
}

// A valid XLSX read with an unknown extension gives no sheets, and the record still has zero
// counts and an empty chunk list.
TEST(SpreadsheetRecord, UnknownExtensionsGiveNoSheets) {
  const Record record = build_record(office("book.xlsx"), false, ".numbers");
  EXPECT_EQ(record["sheetCount"], 0);
  EXPECT_EQ(record["totalColumnCount"], 0);
  EXPECT_TRUE(record["chunks"].empty());
}

TEST(RowChunks, PaddingAndEmptyRows) {
  Sheet sheet;
  sheet.name = "";
  sheet.has_header = true;
  sheet.header = {"h1", "", "h3"};
  // Row 2 is shorter than the header, row 3 holds only empty texts and row 4 is longer than the
  // header.
  sheet.rows = {{2, {"a"}}, {3, {"", ""}}, {4, {"1", "2", "3", "4"}}};
  sheet.widest = 4;
  const RowChunks chunks = build_row_chunks({sheet});
  // Row 3 is dropped by is_row_empty, which leaves two chunks.
  EXPECT_EQ(chunks.row_total, 2);
  EXPECT_EQ(chunks.largest_row, 4);
  // Row 2 is padded with empty texts to the header's three columns.
  EXPECT_EQ(chunks.chunks[0]["values"], (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(chunks.chunks[1]["rowNumber"], 4);
  // The empty sheet name is replaced by "Sheet" and the index from 1.
  EXPECT_EQ(chunks.sheets_meta[0]["sheetName"], "Sheet1");
  EXPECT_EQ(chunks.sheets_meta[0]["headers"], (std::vector<std::string>{"h1", "Column_2", "h3"}));
}

}  // namespace
}  // namespace corvane::spreadsheet
