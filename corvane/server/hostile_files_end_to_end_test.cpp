// Crafted files through the real service binary: each one fails or finishes on its own, the service
// answers health right afterwards, and its peak memory stays under a bound. Large inputs are written
// at test time into a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "corvane/legacy/spreadsheet_processor.h"
#include "corvane/utils/image_io.h"
#include "tests/support/child_service.h"
#include "tests/support/crafted_images.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::black_jpeg;
using mf::test::black_png;
using mf::test::ChildService;
using mf::test::grey_tiff;
using mf::test::screen_gif;
using nlohmann::ordered_json;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The most the whole service may hold while it reads images of any declared shape: room for four
// ordinary photos side by side next to the models, far below what a tall image cost when its
// working memory grew with its height.
constexpr std::uint64_t kImageServiceBound = 512 * kMiB;

fs::path crafted(const std::string& name) {
  return fs::path(MF_SOURCE_DIR) / "tests" / "fixtures" / "crafted" / name;
}

// A value of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
std::uint64_t status_bytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

class HostileFiles : public ::testing::Test {
 protected:
  void start(const nlohmann::json& info, std::map<std::string, std::string> env = {}) {
    env["CORVANE_LOG_DIR"] = (work_.path() / "logs").string();
    env["CORVANE_MODELS_INFO"] = info.dump();
    child_ = std::make_unique<ChildService>(std::vector<std::string>{CORVANE_BIN, "--server"}, env,
                                            work_.path().string());
    for (const char* status : {"ready", "model_loading", "idle"}) {
      EXPECT_EQ(ordered_json::parse(child_->read_line(replies_.left()).value_or("{}")).value("status", ""),
                status);
    }
  }

  void start_text_only(std::map<std::string, std::string> env = {}) {
    start({{"embedding", mf::test::embedding_entry(mf::test::fixture_model("bge-tiny"), false)}},
          std::move(env));
  }

  void start_with_vision(std::map<std::string, std::string> env = {}) {
    start({{"embedding", mf::test::embedding_entry(mf::test::fixture_model("bge-tiny"), false)},
           {"vision", mf::test::vision_entry("florence-tiny", false)}},
          std::move(env));
  }

  // Ends the service: its input closed, it exits on its own within two minutes of its own, past the
  // replies' budget.
  void stop() {
    if (!child_) return;
    child_->close_input();
    const mf::test::TimeBudget ending(std::chrono::seconds(120));
    while (child_->read_line(ending.left())) {
    }
    EXPECT_EQ(child_->wait(ending.left()), 0);
    child_.reset();
  }

  void TearDown() override { stop(); }

  void send_index(const fs::path& file, const std::string& category, const std::string& id) {
    child_->send(ordered_json({{"action", "process_and_embed"},
                               {"id", id},
                               {"file_path", file.string()},
                               {"category", category},
                               {"outdir", (work_.path() / "Embeddings" / category).string()}})
                     .dump());
  }

  // The replies (lines with an id) of `ids`, by id; status lines are skipped.
  std::map<std::string, ordered_json> replies(const std::set<std::string>& ids) {
    std::map<std::string, ordered_json> got;
    while (got.size() < ids.size()) {
      const auto line = child_->read_line(replies_.left());
      if (!line) {
        ADD_FAILURE() << "the service stopped answering";
        break;
      }
      const ordered_json message = ordered_json::parse(*line);
      if (message.contains("id") && ids.contains(message["id"].get<std::string>())) {
        got[message["id"].get<std::string>()] = message;
      }
    }
    // A reply that never came is an empty object: the test's checks then fail with their own
    // messages rather than on a null.
    for (const auto& id : ids) got.try_emplace(id, ordered_json::object());
    return got;
  }

  // Reads the service's lines up to its `status` line `status`.
  void wait_for_status(const std::string& status) {
    for (;;) {
      const auto line = child_->read_line(replies_.left());
      ASSERT_TRUE(line) << "no " << status << " line";
      if (ordered_json::parse(*line).value("status", "") == status) return;
    }
  }

  // Waits until the service's log holds `text`.
  void wait_for_log(const std::string& text) {
    const fs::path log = work_.path() / "logs" / "corvane.log";
    while (mf::test::read_bytes(log).find(text) == std::string::npos) {
      ASSERT_GT(replies_.left().count(), 0) << "the log never held " << text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The results of a query of the category's store.
  ordered_json query(const std::string& category, const std::string& text) {
    child_->send(ordered_json({{"action", "query"},
                               {"id", "q"},
                               {"query", text},
                               {"outdir", (work_.path() / "Embeddings" / category).string()}})
                     .dump());
    return replies({"q"})["q"];
  }

  ordered_json index(const fs::path& file, const std::string& category) {
    send_index(file, category, "p");
    return replies({"p"})["p"];
  }

  // The service answers health, and is the same process as before.
  void expect_healthy() {
    child_->send(R"({"action": "health", "id": "h"})");
    const ordered_json reply = replies({"h"})["h"];
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    EXPECT_EQ(reply.value("pid", 0), child_->pid());
  }

  std::uint64_t peak() const { return status_bytes(child_->pid(), "VmHWM"); }

  // A file of `bytes` bytes written piece by piece.
  fs::path write_repeated(const std::string& name, const std::string& head, const std::string& piece,
                          std::size_t count, const std::string& tail) {
    const fs::path file = work_.path() / name;
    std::ofstream out(file, std::ios::binary);
    out << head;
    for (std::size_t i = 0; i < count; ++i) out << piece;
    out << tail;
    return file;
  }

  // A file of `size` bytes that begins with `head`, the rest a hole.
  fs::path sparse(const std::string& name, const std::string& head, std::uint64_t size) {
    const fs::path file = work_.write(name, head);
    fs::resize_file(file, std::max<std::uint64_t>(size, head.size()));
    return file;
  }

  struct ImageCase {
    const char* what;
    std::function<fs::path()> make;
    const char* error_start;  // "" when the image may be indexed or refused
  };

  // Each image indexed on a service of its own after an ordinary one: it is answered (with an error
  // that begins with `error_start` when one is given), the service answers health afterwards, and
  // its peak stays within the decode budget beyond the peak after the ordinary image.
  void run_cases(const std::vector<ImageCase>& cases) {
    const fs::path ordinary = fs::path(MF_FIXTURE_DIR) / "images" / "green.png";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      start_with_vision();
      ASSERT_EQ(index(ordinary, "image").value("success", false), true);
      const std::uint64_t after_ordinary = peak();
      const auto began = std::chrono::steady_clock::now();
      const ordered_json reply = index(c.make(), "image");
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
      ASSERT_TRUE(reply.contains("success")) << reply.dump();
      if (*c.error_start != '\0') {
        EXPECT_EQ(reply.value("success", true), false) << reply.dump();
        EXPECT_EQ(reply.value("error", "").rfind(c.error_start, 0), 0u) << reply.dump();
      }
      expect_healthy();
      const std::uint64_t peak_bytes = peak();
      std::printf("%s: %s in %llds, peak %llu MiB (%llu MiB after an ordinary image)\n", c.what,
                  reply.value("success", false) ? "indexed" : reply.value("error", "").c_str(),
                  static_cast<long long>(seconds), static_cast<unsigned long long>(peak_bytes / kMiB),
                  static_cast<unsigned long long>(after_ordinary / kMiB));
      EXPECT_LT(peak_bytes, after_ordinary + img::kDecodeBudgetBytes)
          << peak_bytes / kMiB << " MiB, " << after_ordinary / kMiB << " MiB after an ordinary image";
      stop();
    }
  }

  mf::test::TempDir work_;
  std::unique_ptr<ChildService> child_;
  // The time of all the replies of one test together; with the two minutes of the service's end,
  // well inside the test's time-out of 1200 s (corvane/CMakeLists.txt). A column of the pixel cap's
  // height took 4-5 minutes beside 48 busy loops, and more than 12 with two suites beside them.
  const mf::test::TimeBudget replies_{std::chrono::seconds(1020)};
};

// One changed byte makes FreeXL crash while it opens the workbook: the reader's process ends, the file
// fails with a clear text, and a good workbook sent beside it is read.
TEST_F(HostileFiles, CrashingXlsFailsAloneAndTheServiceGoesOn) {
  start_text_only();
  send_index(crafted("reader_crash.xls"), "spreadsheet", "crash");
  send_index(fs::path(MF_FIXTURE_DIR) / "office" / "book.xls", "spreadsheet", "good");
  auto got = replies({"crash", "good"});
  EXPECT_EQ(got["crash"].value("success", true), false);
  EXPECT_EQ(
      got["crash"].value("error", ""),
      "The spreadsheet reader stopped while reading this file: it ended with signal 11 (Segmentation fault)");
  EXPECT_EQ(got["good"].value("success", false), true) << got["good"].dump();
  expect_healthy();
}

// Twenty sheets that each declare 65536 x 256 cells: FreeXL would take about 5 GB opening them; its
// process stops at its limits, and the service itself never grows.
TEST_F(HostileFiles, FarCornerSheetsStopAtTheReadersLimits) {
  start_text_only();
  const ordered_json reply = index(crafted("far_corner_sheets.xls"), "spreadsheet");
  EXPECT_EQ(reply.value("success", true), false);
  // The memory limit stops the reader, or its time limit when a loaded machine pages slowly.
  const std::string error = reply.value("error", "");
  EXPECT_TRUE(
      error ==
          "The spreadsheet reader stopped while reading this file: it needed more than its 1024 MiB of "
          "memory" ||
      error == "The spreadsheet reader stopped while reading this file: it took longer than 60 s")
      << error;
  expect_healthy();
  EXPECT_LT(peak(), 512 * kMiB);
}

// A CSV of a header and one 25 MB line: only the start of the row is tokenised.
TEST_F(HostileFiles, LongCsvLineIsEmbeddedFromItsStart) {
  start_text_only();
  const fs::path csv = write_repeated("long.csv", "text\n", "word ", 5'000'000, "\n");
  const ordered_json reply = index(csv, "spreadsheet");
  EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 500);
  expect_healthy();
  EXPECT_LT(peak(), 512 * kMiB);
}

// A presentation with 20 MB of slide text.
TEST_F(HostileFiles, HugeSlideTextIsEmbeddedFromItsStart) {
  start_text_only();
  const fs::path pptx = work_.path() / "huge.pptx";
  const std::string script =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import make_office as m\n"
      "m.write_pptx(sys.argv[2], [m.slide_xml(m.text_box(2, 'Body', *(['word ' * 10000] * 400)))])\n";
  const auto made = common::run_process(
      {"/usr/bin/python3", "-c", script, std::string(MF_SOURCE_DIR) + "/tests/fixtures", pptx.string()});
  ASSERT_TRUE(made.status.success()) << made.err;
  const ordered_json reply = index(pptx, "presentation");
  EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 500);
  expect_healthy();
  EXPECT_LT(peak(), 512 * kMiB);
}

// A 20 MB query text.
TEST_F(HostileFiles, HugeQueryIsEmbeddedFromItsStart) {
  start_text_only();
  std::string text;
  for (int i = 0; i < 4'000'000; ++i) text += "word ";
  child_->send(ordered_json({{"action", "query"},
                             {"id", "q"},
                             {"query", text},
                             {"outdir", (work_.path() / "Embeddings" / "document").string()}})
                   .dump());
  text.clear();
  const ordered_json reply = replies({"q"})["q"];
  EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 500);
  expect_healthy();
  EXPECT_LT(peak(), 512 * kMiB);
}

// After a large workbook the heap is given back: the resident size returns near where it was.
TEST_F(HostileFiles, MemoryGoesBackAfterALargeWorkbook) {
  start_text_only();
  expect_healthy();
  const std::uint64_t idle = status_bytes(child_->pid(), "VmRSS");
  std::string row;
  for (int c = 0; c < 20; ++c) row += (c ? "\t" : "") + std::string("cell") + std::to_string(c);
  const fs::path tsv = write_repeated("large.tsv", "", row + "\n", 100'000, "");
  for (int i = 0; i < 2; ++i) {
    const ordered_json reply = index(tsv, "spreadsheet");
    EXPECT_EQ(reply.value("success", false), true) << reply.dump().substr(0, 500);
  }
  expect_healthy();
  const std::uint64_t after = status_bytes(child_->pid(), "VmRSS");
  EXPECT_LT(after, idle + 128 * kMiB) << "idle " << idle / kMiB << " MiB, after " << after / kMiB << " MiB";
}

// Four large images at once (a few bytes each, 67 million pixels decoded, half of what the pixel
// cap allows, so that the test stays short): they take their turns in the decode budget, three at
// a time at most, instead of holding all their working memory together.
TEST_F(HostileFiles, LargeImagesAtOnceStayWithinTheDecodeBudget) {
  start_with_vision();
  const std::string gif = screen_gif(8192, 8192);
  const img::ImageInfo info = img::probe_image(work_.write("probe.gif", gif));
  ASSERT_GT(img::working_bytes(info), img::kDecodeBudgetBytes / 4);
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "img" + std::to_string(i);
    send_index(work_.write(id + ".gif", gif), "image", id);
    ids.insert(id);
  }
  for (const auto& [id, reply] : replies(ids)) {
    EXPECT_EQ(reply.value("success", false), true) << id << " " << reply.dump();
  }
  expect_healthy();
  EXPECT_LT(peak(), img::kDecodeBudgetBytes + 512 * kMiB);
}

// Tall, thin images: a few hundred bytes (a few hundred kilobytes for the TIFF) each that declare up
// to 200,000 rows. Every buffer their
// reading needs is charged to the decode budget, and none grows with the height beyond the pixels
// themselves, so the service stays under one bound, with two of them at once too. Each case runs on
// a service of its own, so that its peak is its own.
TEST_F(HostileFiles, TallThinImagesStayUnderTheServiceBound) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  } cases[] = {
      {"two 1 x 200000 PNGs at once",
       {{"tall0.png", black_png(1, 200'000)}, {"tall1.png", black_png(1, 200'000)}}},
      {"a 1 x 65535 GIF", {{"tall.gif", screen_gif(1, 65'535)}}},
      {"a 1 x 65500 JPEG", {{"tall.jpg", black_jpeg(1, 65'500)}}},
      {"a 1 x 200000 TIFF", {{"tall.tif", grey_tiff(1, 200'000, 8, 8192, true)}}},
  };
  for (const auto& c : cases) {
    start_with_vision();
    std::set<std::string> ids;
    for (const auto& [name, bytes] : c.files) {
      ASSERT_GT(bytes.size(), 0u) << c.what;
      send_index(work_.write(name, bytes), "image", name);
      ids.insert(name);
    }
    for (const auto& [id, reply] : replies(ids)) {
      EXPECT_EQ(reply.value("success", false), true) << c.what << ": " << id << " " << reply.dump();
    }
    expect_healthy();
    const std::uint64_t peak_bytes = peak();
    std::printf("%s: peak %llu MiB\n", c.what, static_cast<unsigned long long>(peak_bytes / kMiB));
    EXPECT_LT(peak_bytes, kImageServiceBound) << c.what << ": " << peak_bytes / kMiB << " MiB";
    stop();
  }
}

// A small PNG followed by 400 MB of zero bytes: the reader stops at the image's end, so the service
// peaks where it does for the same image without them. The padding is a hole in a sparse file.
TEST_F(HostileFiles, BytesAfterAnImagesEndAreNeverRead) {
  const std::string png = black_png(64, 64);
  ASSERT_GT(png.size(), 0u);
  const fs::path plain = work_.write("plain.png", png);
  const fs::path padded = work_.write("padded.png", png);
  fs::resize_file(padded, 400'000'000);
  std::uint64_t peaks[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    start_with_vision();
    const ordered_json reply = index(i == 0 ? plain : padded, "image");
    EXPECT_EQ(reply.value("success", false), true) << reply.dump();
    expect_healthy();
    peaks[i] = peak();
    stop();
  }
  std::printf("peak %llu MiB plain, %llu MiB padded\n", static_cast<unsigned long long>(peaks[0] / kMiB),
              static_cast<unsigned long long>(peaks[1] / kMiB));
  EXPECT_LT(peaks[1], peaks[0] + 16 * kMiB)
      << "plain " << peaks[0] / kMiB << " MiB, padded " << peaks[1] / kMiB << " MiB";
}

// Files that claim more than they hold, each on a service of its own: a TIFF strip that claims
// gigabytes is refused before libtiff sizes a buffer from it, and a JPEG whose data ends before its
// declared size fails. The service stays within the decode budget beyond what it holds after an
// ordinary image. The large files are sparse: their holes read as zeros and take no disk.
TEST_F(HostileFiles, ImagesWhoseHeadersClaimTooMuchFailWithinTheBudget) {
  constexpr std::uint32_t kDeflate = 8;
  run_cases({
      {"a 12800 x 8000 deflate TIFF whose strip claims 3.1 GB",
       [&] {
         return sparse("claims3g.tif", grey_tiff(12'800, 8'000, 8, 8'000, false, kDeflate, 3'100'000'000u),
                       mf::test::tiff_data_offset(8'000, 8'000) + 3'100'000'000u);
       },
       "Cannot open image file: the TIFF's strip 0 claims 3100000000 stored bytes"},
      {"an 8000 x 5000 deflate TIFF whose strip claims 400 MB",
       [&] {
         return sparse("claims400m.tif", grey_tiff(8'000, 5'000, 8, 5'000, false, kDeflate, 400'000'000u),
                       mf::test::tiff_data_offset(5'000, 5'000) + 400'000'000u);
       },
       "Cannot open image file: the TIFF's strip 0 claims 400000000 stored bytes"},
      {"a 640 x 480 JPEG whose header declares 65500 x 2732",
       [&] { return work_.write("lies.jpg", mf::test::jpeg_declaring(black_jpeg(640, 480), 65'500, 2'732)); },
       "Error processing image: Corrupt JPEG data"},
  });
}

// A column of the pixel cap's height, one pixel wide, is answered in seconds (resampled down its
// rows, not across every one of them) and frees its worker, within the decode budget. One format a
// test, so that each has the whole test time-out on a loaded machine.
constexpr std::uint32_t kColumn = 178'956'970;

TEST_F(HostileFiles, ABmpColumnOfThePixelCapsHeightIsAnsweredWithinTheBudget) {
  run_cases({{"a 1 x 178956970 BMP",
              [&] {
                return sparse("column.bmp", mf::test::bmp_header(1, kColumn),
                              54 + std::uint64_t{4} * kColumn);
              },
              ""}});
}

TEST_F(HostileFiles, ATiffColumnOfThePixelCapsHeightIsAnsweredWithinTheBudget) {
  run_cases({{"a 1 x 178956970 TIFF",
              [&] {
                return sparse("column.tif", grey_tiff(1, kColumn, 8, 8'192, false),
                              mf::test::tiff_data_offset(kColumn, 8'192) + kColumn);
              },
              ""}});
}

// A request cancelled while its image is decoded or resampled stops at the next band of rows: it
// is answered as skipped at once, and its worker indexes the next image. (A mark that arrives
// before the request starts stops it at its first band.)
TEST_F(HostileFiles, ACancelledImageRequestFreesItsWorker) {
  start_with_vision();
  const fs::path column =
      sparse("column.bmp", mf::test::bmp_header(1, kColumn), 54 + std::uint64_t{4} * kColumn);
  send_index(column, "image", "column");
  child_->send(R"({"action": "cancel_request", "id": "cancel", "target_req_id": "column"})");
  std::map<std::string, ordered_json> got = replies({"column", "cancel"});
  EXPECT_EQ(got["cancel"].value("success", false), true) << got["cancel"].dump();
  EXPECT_EQ(got["column"].value("skipped", false), true) << got["column"].dump();
  EXPECT_EQ(got["column"].value("reason", ""), "cancelled") << got["column"].dump();
  const ordered_json next = index(fs::path(MF_FIXTURE_DIR) / "images" / "green.png", "image");
  EXPECT_EQ(next.value("success", false), true) << next.dump();
}

// TIFF directories whose strip tables or private tags alone would take more than the budget (1.6 GB
// for the tables of 1 x 100,000,000 pixels in strips of one row, 1.8 GB for two tags of 900 MB) are
// refused from the directory before libtiff reads them, one file or four at once, and the service
// stays within the budget. The files are sparse: their tables and tags are holes.
TEST_F(HostileFiles, TiffTablesAndTagsBeyondTheBudgetAreRefusedWithinIt) {
  const mf::test::SparseTiff tables = mf::test::tiff_with_tables(1, 100'000'000, 1);
  const mf::test::SparseTiff tags = mf::test::tiff_with_tables(1, 1, 1, {900'000'000, 900'000'000});
  const std::string too_large = "Cannot open image file: The image is too large to read: ";
  const struct {
    const char* what;
    int count;
    const mf::test::SparseTiff* tiff;
    std::string error;
  } cases[] = {
      {"a 1 x 100000000 TIFF in strips of one row", 1, &tables, too_large + "1 \u00d7 100000000"},
      {"four such TIFFs at once", 4, &tables, too_large + "1 \u00d7 100000000"},
      {"a 1 x 1 TIFF with two private tags of 900 MB", 1, &tags, too_large + "1 \u00d7 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_with_vision();
    ASSERT_EQ(index(fs::path(MF_FIXTURE_DIR) / "images" / "green.png", "image").value("success", false),
              true);
    const std::uint64_t after_ordinary = peak();
    std::set<std::string> ids;
    for (int i = 0; i < c.count; ++i) {
      const std::string id = "tables" + std::to_string(i);
      send_index(sparse(id + ".tif", c.tiff->head, c.tiff->size), "image", id);
      ids.insert(id);
    }
    for (const auto& [id, reply] : replies(ids)) {
      EXPECT_EQ(reply.value("success", true), false) << id << " " << reply.dump();
      EXPECT_EQ(reply.value("error", ""), c.error) << id;
    }
    expect_healthy();
    const std::uint64_t peak_bytes = peak();
    std::printf("%s: peak %llu MiB (%llu MiB after an ordinary image)\n", c.what,
                static_cast<unsigned long long>(peak_bytes / kMiB),
                static_cast<unsigned long long>(after_ordinary / kMiB));
    EXPECT_LT(peak_bytes, after_ordinary + img::kDecodeBudgetBytes) << peak_bytes / kMiB << " MiB";
    stop();
  }
}

// A shape that the default quality's resample would refuse is refused from its header, before its
// 716 MB of pixels (four channels) are decoded for nothing.
TEST_F(HostileFiles, AShapeTheAskedQualityCannotResampleIsRefusedFromItsHeader) {
  run_cases({{"a 168 x 1065220 TIFF at the default quality",
              [&] {
                return sparse("shape.tif", grey_tiff(168, 1'065'220, 8, 390, false),
                              mf::test::tiff_data_offset(1'065'220, 390) + std::uint64_t{168} * 1'065'220);
              },
              "Cannot open image file: The image's shape is too extreme to resample: 168 \u00d7 1065220"}});
}

// Four progressive JPEGs at once, each its library's script with the last scan repeated to 500
// scans (each repeat read over the whole 4096 x 4096 picture), are refused in plain words, and an
// ordinary image sent behind them is indexed.
TEST_F(HostileFiles, RepeatedScansOfAJpegAreRefusedAndTheImageBehindThemIsIndexed) {
  start_with_vision();
  const fs::path jpeg = work_.write("scans.jpg", mf::test::many_scan_jpeg(4'096, 4'096, img::kMaxJpegScans));
  std::set<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    send_index(jpeg, "image", "scans" + std::to_string(i));
    ids.insert("scans" + std::to_string(i));
  }
  send_index(fs::path(MF_FIXTURE_DIR) / "images" / "green.png", "image", "next");
  ids.insert("next");
  std::map<std::string, ordered_json> got = replies(ids);
  for (int i = 0; i < 4; ++i) {
    const ordered_json& reply = got["scans" + std::to_string(i)];
    EXPECT_EQ(reply.value("success", true), false) << reply.dump();
    EXPECT_EQ(reply.value("error", ""),
              "Error processing image: the JPEG's scans go over its picture more than " +
                  std::to_string(img::kMaxJpegPasses) + " times");
  }
  EXPECT_EQ(got["next"].value("success", false), true) << got["next"].dump();
  expect_healthy();
}

// A progressive JPEG of 20,000 scans (each read over the whole 16384 x 8192 image before its first
// row comes out) is cancelled as soon as its read has begun: the cancel is taken between scans and
// the request answered, as skipped, or refused for the work of its scans if these come first; its
// worker then indexes the next image.
TEST_F(HostileFiles, AScanHeavyJpegIsAnsweredWhenItsCancelComesWhileItsScansAreRead) {
  start_with_vision();
  const fs::path jpeg = work_.write("scans.jpg", mf::test::many_scan_jpeg(16'384, 8'192, 20'000));
  send_index(jpeg, "image", "scans");
  wait_for_status("processing");
  child_->send(R"({"action": "cancel_request", "id": "cancel", "target_req_id": "scans"})");
  std::map<std::string, ordered_json> got = replies({"scans", "cancel"});
  const ordered_json& reply = got["scans"];
  std::printf("the scan-heavy JPEG: %s\n", reply.dump().c_str());
  if (reply.value("success", false)) {
    EXPECT_EQ(reply.value("skipped", false), true) << reply.dump();
    EXPECT_EQ(reply.value("reason", ""), "cancelled") << reply.dump();
  } else {
    EXPECT_EQ(reply.value("error", ""),
              "Error processing image: the JPEG's scans go over its picture more than " +
                  std::to_string(img::kMaxJpegPasses) + " times")
        << reply.dump();
  }
  const ordered_json next = index(fs::path(MF_FIXTURE_DIR) / "images" / "green.png", "image");
  EXPECT_EQ(next.value("success", false), true) << next.dump();
}

// A cancel taken while a large image is being tagged stops the tags: the request is answered as
// skipped and nothing is stored.
TEST_F(HostileFiles, ACancelTakenWhileALargeImageIsTaggedIsSkippedAndStoresNothing) {
  start_with_vision({{"CORVANE_LOG_LEVEL", "DEBUG"}});
  const fs::path png = work_.write("large.png", black_png(8'192, 8'192));
  send_index(png, "image", "large");
  wait_for_log("Tagging " + png.string());
  child_->send(R"({"action": "cancel_request", "id": "cancel", "target_req_id": "large"})");
  std::map<std::string, ordered_json> got = replies({"large", "cancel"});
  EXPECT_EQ(got["large"].value("success", false), true) << got["large"].dump();
  EXPECT_EQ(got["large"].value("skipped", false), true) << got["large"].dump();
  EXPECT_EQ(got["large"].value("reason", ""), "cancelled") << got["large"].dump();
  const ordered_json found = query("image", "black");
  ASSERT_EQ(found.value("success", false), true) << found.dump();
  EXPECT_TRUE(found["results"].empty()) << found.dump();
}

// ONNX Runtime's start-up files (a debug log and a session file) never stay in the temporary folder.
TEST_F(HostileFiles, AStartLeavesTheTemporaryFolderEmpty) {
  const mf::test::TempDir temp;
  start_text_only({{"TMPDIR", temp.path().string()}});
  expect_healthy();
  child_->close_input();
  child_->read_all();
  EXPECT_EQ(child_->wait(), 0);
  child_.reset();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp.path())) left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace corvane
