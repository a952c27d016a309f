#include "corvane/extractors/pdf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/utils/ocr.h"
#include "corvane/utils/pdfium_lock.h"
#include "tests/support/fake_tesseract.h"
#include "tests/support/service_log.h"
#include "tests/support/watchdog.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::FakeTesseract;
using mf::test::read_bytes;
using mf::test::ScopedPath;
using mf::test::TempDir;
using mf::test::Watchdog;

// How long a test waits for an engine that should have been let go or killed before it lets it go
// itself (and fails): only there so that a broken build fails instead of hanging.
constexpr std::chrono::seconds kWatchdogDeadline{120};

fs::path fixture(const std::string& name) {
  return fs::path(MF_FIXTURE_DIR) / "pdf" / name;
}

// What the fake engine of these tests prints for a page: "page <index>".
constexpr const char* kPrintPage = "cat > /dev/null; printf 'page %d' \"$page\"";

// "page 0" ... "page <n-1>" joined with "\n\n", as the fake engine recognises the 20-page scan.
std::string fake_pages_text(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i > 0 ? "\n\n" : "") + std::string("page ") + std::to_string(i);
  return text;
}

// True when the log holds a line of `level` from `logger` whose message is `message`.
bool has_log_line(const std::string& log, const std::string& level, const std::string& logger,
                  const std::string& message) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("| " + level + " ") != std::string::npos &&
        line.find("| " + logger + " ") != std::string::npos && line.size() >= message.size() + 3 &&
        line.compare(line.size() - message.size() - 3, std::string::npos, " | " + message) == 0) {
      return true;
    }
  }
  return false;
}

// One engine run as the fake's calls.log shows it.
struct Event {
  bool start = false;
  int page = 0;
  int width = 0;
  int height = 0;
};

std::vector<Event> events(const FakeTesseract& fake) {
  std::vector<Event> out;
  for (const auto& line : fake.calls()) {
    std::istringstream in(line);
    std::string kind;
    Event e;
    in >> kind >> e.page;
    e.start = kind == "start";
    if (e.start) in >> e.width >> e.height;
    out.push_back(e);
  }
  return out;
}

std::set<int> pages_where(const std::vector<Event>& log, bool start) {
  std::set<int> pages;
  for (const auto& e : log) {
    if (e.start == start) pages.insert(e.page);
  }
  return pages;
}

// The processes still running the fake engine's script (its shell and any subshell of it): their
// command lines name the script. Zombies have none, so ended processes never count.
std::vector<std::string> engine_processes(const FakeTesseract& fake) {
  const std::string script = (fake.bin() / "tesseract").string();
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read through the stream, which turns the error of a process that has just gone into an end.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline;
    for (std::string part; std::getline(in, part, '\0');) cmdline += part + " ";
    if (cmdline.find(script) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

// A cancellation check answering true from its `from`-th call on; `on_true` runs at that call.
class CountingCheck {
 public:
  explicit CountingCheck(int from, std::function<void()> on_true = {})
      : from_(from), on_true_(std::move(on_true)) {}
  CancelCheck check() {
    return [this] {
      ++calls_;
      if (calls_ < from_) return false;
      if (calls_ == from_ && on_true_) on_true_();
      return true;
    };
  }
  int calls() const { return calls_; }

 private:
  int from_;
  std::function<void()> on_true_;
  int calls_ = 0;
};

// Calls of the check for one full batch of 8 pages: before the batch, before each page render,
// after each completed job.
constexpr int kChecksPerBatch = 1 + 8 + 8;

TEST(SignalLen, CountsCodePointsThatAreNotWhitespace) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {" \t\r\n\v\f", 0},
      {"a b\tc\n", 3},
      {"\xc3\xa9t\xc3\xa9", 3},                    // é t é: characters, not bytes
      {"x\xc2\xa0y\xe3\x80\x80z\xe2\x80\xa8", 3},  // no-break space, ideographic space, line separator
      {"a\x1c\x1d\x1e\x1f\xc2\x85"
       "b",
       2},  // information separators and NEL are whitespace too
      {"a\xe2\x80\x8b"
       "b",
       3},  // a zero-width space is not whitespace
  };
  for (const auto& c : cases) EXPECT_EQ(_signal_len(c.text), c.expected) << c.text;
}

TEST(EffectiveThreshold, IsTheLargerOfTheBaseAndEightyPerPage) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 200}, {1, 200}, {2, 200}, {3, 240}, {10, 800}};
  for (const auto& [pages, expected] : cases) EXPECT_EQ(_effective_threshold(pages), expected) << pages;
}

TEST(ExtractPdf, AnAdequateTextLayerIsReturnedPageByPageWithoutRendering) {
  FakeTesseract fake(kPrintPage);
  const fs::path path = fixture("text_2p.pdf");
  const DocumentContents c = extract_pdf(path, "auto");
  EXPECT_EQ(c.page_count, 2);
  EXPECT_TRUE(c.tables.empty());
  EXPECT_FALSE(c.has_tables);
  EXPECT_EQ(c.text.rfind("First page of the adequate text layer.\n", 0), 0u);
  EXPECT_NE(c.text.find("\n\n\nSecond page, last line follows.\n"), std::string::npos);
  EXPECT_TRUE(fake.calls().empty());

  // The same pages as the reference reader gives them (it ends each page with a form feed).
  EXPECT_EQ(c.text.find('\f'), std::string::npos);
  const common::RunResult ref = common::run_process({"/usr/bin/pdftotext", path.string(), "-"});
  if (ref.started && ref.status.success()) {
    std::string expected;
    std::istringstream pages(ref.out);
    std::vector<std::string> parts;
    for (std::string page; std::getline(pages, page, '\f');) parts.push_back(page);
    for (std::size_t i = 0; i < parts.size(); ++i) expected += (i > 0 ? "\n\n" : "") + parts[i];
    EXPECT_EQ(c.text, expected);
  }
}

TEST(ExtractPdf, OcrRunsBelowTheThresholdAndNotAtIt) {
  FakeTesseract fake(kPrintPage);
  const DocumentContents layer_239 = extract_pdf(fixture("text_3p_239.pdf"), "off");
  const DocumentContents layer_240 = extract_pdf(fixture("text_3p_240.pdf"), "off");
  EXPECT_EQ(_signal_len(layer_239.text), 239u);
  EXPECT_EQ(_signal_len(layer_240.text), 240u);
  EXPECT_TRUE(fake.calls().empty());

  const DocumentContents at = extract_pdf(fixture("text_3p_240.pdf"), "auto");
  EXPECT_EQ(at.text, layer_240.text);
  EXPECT_TRUE(fake.calls().empty());

  // Letter-size pages render 1224 pixels wide, which the fake reports as page 41.
  const DocumentContents below = extract_pdf(fixture("text_3p_239.pdf"), "auto");
  EXPECT_EQ(below.text, "page 41\n\npage 41\n\npage 41");
  EXPECT_EQ(below.page_count, 3);
  EXPECT_TRUE(below.tables.empty());
  EXPECT_EQ(pages_where(events(fake), true).size(), 1u);
  EXPECT_EQ(events(fake).size(), 6u);
}

TEST(ExtractPdf, OnlyTheModeAutoAllowsOcr) {
  FakeTesseract fake(kPrintPage);
  const std::string layer = extract_pdf(fixture("sparse_1p.pdf"), "off").text;
  EXPECT_NE(layer.find("The quick brown fox"), std::string::npos);
  for (const std::string mode : {"off", "", "AUTO", "Auto", "auto ", "on", "force"}) {
    const DocumentContents c = extract_pdf(fixture("sparse_1p.pdf"), mode);
    EXPECT_EQ(c.text, layer) << mode;
    EXPECT_EQ(c.page_count, 1);
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(extract_pdf(fixture("sparse_1p.pdf")).text, "page 41");  // "auto" is the default
}

TEST(ExtractPdf, WithoutTheEngineTheSparseTextLayerIsReturnedWithAWarning) {
  TempDir empty;
  TempDir relative;
  // An engine reachable only through a relative PATH entry does not count.
  fs::create_directories(relative.path() / "bin");
  std::ofstream(relative.path() / "bin" / "tesseract") << "#!/bin/sh\necho found\n";
  fs::permissions(relative.path() / "bin" / "tesseract", fs::perms::owner_all);
  const fs::path cwd = fs::current_path();
  fs::current_path(relative.path());
  for (const std::string& path : {empty.path().string(), std::string("bin"), std::string("")}) {
    ScopedPath scoped(path);
    const mf::test::ServiceLog log("DEBUG");
    const DocumentContents c = extract_pdf(fixture("scan_1p.pdf"), "auto");
    EXPECT_EQ(c.text, "") << path;
    EXPECT_EQ(c.page_count, 1);
    EXPECT_TRUE(has_log_line(log.text(), "WARNING", "corvane.extractors.pdf",
                             "PDF has sparse text but Tesseract is not installed; returning partial text"))
        << log.text();
  }
  fs::current_path(cwd);
}

TEST(ExtractPdf, ADocumentWithoutPagesRunsOcrOnNothing) {
  FakeTesseract fake(kPrintPage);
  const mf::test::ServiceLog log("DEBUG");
  const DocumentContents c = extract_pdf(fixture("empty_0p.pdf"), "auto");
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.page_count, 0);
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(
      has_log_line(log.text(), "INFO", "corvane.extractors.pdf", "Running OCR on empty_0p.pdf (0 pages)"))
      << log.text();
}

TEST(ExtractPdf, TwentyScannedPagesGoInBatchesOfEightAndComeBackInPageOrder) {
  // Later pages of a batch finish first.
  FakeTesseract fake("cat > /dev/null; sleep 0.0$(( 8 - page % 8 )); printf 'page %d' \"$page\"");
  const mf::test::ServiceLog log("DEBUG");
  const DocumentContents c = extract_pdf(fixture("scan_20p.pdf"), "auto");
  EXPECT_EQ(c.text, fake_pages_text(20));
  EXPECT_EQ(c.page_count, 20);
  EXPECT_TRUE(
      has_log_line(log.text(), "INFO", "corvane.extractors.pdf", "Running OCR on scan_20p.pdf (20 pages)"));

  const std::vector<Event> log_events = events(fake);
  ASSERT_EQ(log_events.size(), 40u);
  std::map<int, int> started;  // page -> times started
  std::set<int> ended;
  int running = 0;
  for (const auto& e : log_events) {
    if (e.start) {
      ++started[e.page];
      // Rendered at twice the nominal size: page i is (200 + 10 i) x 100 units.
      EXPECT_EQ(e.width, 400 + 20 * e.page);
      EXPECT_EQ(e.height, 200);
      // A batch starts after every job of the batch before it has ended.
      const int batch = e.page / 8;
      for (int p = (batch - 1) * 8; batch > 0 && p < batch * 8; ++p) {
        EXPECT_TRUE(ended.count(p)) << "page " << e.page << " started before page " << p << " ended";
      }
      EXPECT_LE(++running, 4);
    } else {
      ended.insert(e.page);
      --running;
    }
  }
  EXPECT_EQ(started.size(), 20u);
  for (const auto& [page, times] : started) EXPECT_EQ(times, 1) << page;
}

TEST(ExtractPdf, PagesAreRenderedInColourOnWhitePaper) {
  FakeTesseract fake("cat > \"$D/pixels\"");
  extract_pdf(fixture("color_1p.pdf"), "auto");
  const std::vector<Event> log_events = events(fake);
  ASSERT_EQ(log_events.size(), 2u);
  ASSERT_EQ(log_events[0].width, 400);
  ASSERT_EQ(log_events[0].height, 200);
  const std::string pixels = read_bytes(fake.dir() / "pixels");
  ASSERT_EQ(pixels.size(), 400u * 200 * 3);
  const auto rgb = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * 400 + x) * 3;
    return std::vector<int>{static_cast<unsigned char>(pixels[at]),
                            static_cast<unsigned char>(pixels[at + 1]),
                            static_cast<unsigned char>(pixels[at + 2])};
  };
  EXPECT_EQ(rgb(100, 100), (std::vector<int>{255, 0, 0}));      // the red image on the left half
  EXPECT_EQ(rgb(300, 100), (std::vector<int>{255, 255, 255}));  // bare paper on the right half
}

TEST(ExtractPdf, AnOversizedPageIsRenderedWithinThePixelBound) {
  FakeTesseract fake(FakeTesseract::kDrain);
  extract_pdf(fixture("huge_page.pdf"), "auto");
  const std::vector<Event> log_events = events(fake);
  ASSERT_EQ(log_events.size(), 2u);
  const Event& e = log_events[0];
  EXPECT_EQ(e.width, e.height);
  EXPECT_LE(static_cast<double>(e.width) * e.height, OCR_MAX_PAGE_PIXELS);
  EXPECT_GE(e.width, 5990);
}

TEST(ExtractPdf, CompletedJobsAreTakenAsTheyFinishNotInPageOrder) {
  // Page 0 runs until the first completed job has been taken; every other page ends at once.
  FakeTesseract fake(
      "cat > /dev/null\n"
      "if [ \"$page\" = 0 ]; then while [ ! -e \"$D/release\" ]; do sleep 0.01; done; fi\n"
      "printf 'page %d' \"$page\"");
  const auto release = [&] { std::ofstream(fake.dir() / "release") << ""; };
  std::set<int> ended_when_taken;
  CountingCheck check(9 + 1, [&] {
    ended_when_taken = pages_where(events(fake), false);
    release();
  });
  Watchdog watchdog(kWatchdogDeadline, release);
  EXPECT_THROW(extract_pdf(fixture("scan_20p.pdf"), "auto", check.check()), OCRCancelledError);
  watchdog.disarm();
  EXPECT_FALSE(watchdog.fired()) << "page 0 was let go by the watchdog";
  EXPECT_FALSE(ended_when_taken.empty());
  EXPECT_FALSE(ended_when_taken.count(0));
}

TEST(ExtractPdf, CancellationAfterAJobWithdrawsPendingJobsAndKillsRunningOnes) {
  // Page 0 ends once pages 1-3 have started; every other page runs until its engine is killed. The
  // body runs in a subshell of the engine's shell ($$), which a kill of that shell leaves behind:
  // it ends once the shell is gone, with nobody left to log the page's end. Only the watchdog writes
  // `release`, so a page that ends on its own is one the extraction waited for instead of killing.
  FakeTesseract fake(
      "cat > /dev/null\n"
      "if [ \"$page\" = 0 ]; then\n"
      "  while [ ! -e \"$D/release\" ] && [ \"$(grep -c '^start [123] ' \"$D/calls.log\")\" -lt 3 ]; do "
      "sleep 0.01; done\n"
      "else\n"
      "  while [ ! -e \"$D/release\" ] && kill -0 $$ 2>/dev/null; do sleep 0.01; done\n"
      "fi\n"
      "printf 'page %d' \"$page\"");
  Watchdog watchdog(kWatchdogDeadline, [&] { std::ofstream(fake.dir() / "release") << ""; });
  CountingCheck check(9 + 1);
  try {
    extract_pdf(fixture("scan_20p.pdf"), "auto", {}, check.check());
    ADD_FAILURE() << "not cancelled";
  } catch (const OCRCancelledError& e) {
    EXPECT_EQ(std::string(e.what()), "OCR cancelled for scan_20p.pdf");
  }
  // Every engine of the request, and everything an engine started, has ended by the time the
  // extraction returns.
  EXPECT_EQ(engine_processes(fake), std::vector<std::string>{});
  watchdog.disarm();
  EXPECT_FALSE(watchdog.fired()) << "the engines were let go by the watchdog";
  EXPECT_EQ(check.calls(), 10);
  const std::vector<Event> log_events = events(fake);
  const std::set<int> started = pages_where(log_events, true);
  // The running jobs were killed, not waited for: only page 0 got to its end.
  const std::set<int> ended = pages_where(log_events, false);
  EXPECT_TRUE(ended.count(0));
  EXPECT_FALSE(ended.count(1) || ended.count(2) || ended.count(3));
  EXPECT_TRUE(started.count(0) && started.count(1) && started.count(2) && started.count(3));
  // One worker may have taken page 4 after page 0; pages 5 to 7 were withdrawn.
  EXPECT_FALSE(started.count(5) || started.count(6) || started.count(7));
}

TEST(ExtractPdf, CancellationIsCheckedBeforeEachBatchAndEachPageRender) {
  struct Case {
    const char* what;
    int from;          // the call of the check that first answers true
    bool folder;       // the folder's check rather than the request's
    std::size_t jobs;  // engine runs that happen
  };
  const Case cases[] = {
      {"before the first batch", 1, true, 0},
      {"before the fourth page render", 1 + 4, false, 0},
      {"before the second batch", kChecksPerBatch + 1, true, 8},
      {"before a page render of the second batch", kChecksPerBatch + 3, false, 8},
      {"before the third batch", 2 * kChecksPerBatch + 1, false, 16},
  };
  for (const auto& c : cases) {
    FakeTesseract fake(kPrintPage);
    CountingCheck check(c.from);
    CountingCheck never(1000);
    try {
      extract_pdf(fixture("scan_20p.pdf"), "auto", c.folder ? check.check() : never.check(),
                  c.folder ? never.check() : check.check());
      ADD_FAILURE() << c.what << ": not cancelled";
    } catch (const OCRCancelledError& e) {
      EXPECT_EQ(std::string(e.what()), "OCR cancelled for scan_20p.pdf") << c.what;
    }
    EXPECT_EQ(check.calls(), c.from) << c.what;
    EXPECT_EQ(pages_where(events(fake), true).size(), c.jobs) << c.what;
    EXPECT_EQ(pages_where(events(fake), false).size(), c.jobs) << c.what;
    // The rendering lock was released.
    ASSERT_TRUE(pdfium_lock().try_lock()) << c.what;
    pdfium_lock().unlock();
  }
}

TEST(ExtractPdf, CancellingDuringTheSecondBatchStopsTheRest) {
  // The first batch runs to its end. In the second, page 8 ends once pages 9-11 have started, and
  // every other page runs until its engine is killed; only the watchdog writes `release`. So the one
  // completed job of the second batch is page 8's, taken while four jobs run, whatever the timing.
  FakeTesseract fake(
      "cat > /dev/null\n"
      "if [ \"$page\" = 8 ]; then\n"
      "  while [ ! -e \"$D/release\" ] && [ \"$(grep -cE '^start (9|10|11) ' \"$D/calls.log\")\" -lt 3 ]; "
      "do sleep 0.01; done\n"
      "elif [ \"$page\" -gt 8 ]; then\n"
      "  while [ ! -e \"$D/release\" ] && kill -0 $$ 2>/dev/null; do sleep 0.01; done\n"
      "fi\n"
      "printf 'page %d' \"$page\"");
  Watchdog watchdog(kWatchdogDeadline, [&] { std::ofstream(fake.dir() / "release") << ""; });
  // The first check after a completed job of the second batch answers true.
  CountingCheck check(kChecksPerBatch + 1 + 8 + 1);
  EXPECT_THROW(extract_pdf(fixture("scan_20p.pdf"), "auto", {}, check.check()), OCRCancelledError);
  EXPECT_EQ(engine_processes(fake), std::vector<std::string>{});
  watchdog.disarm();
  EXPECT_FALSE(watchdog.fired()) << "the engines were let go by the watchdog";
  EXPECT_EQ(check.calls(), kChecksPerBatch + 1 + 8 + 1);
  const std::vector<Event> log_events = events(fake);
  const std::set<int> started = pages_where(log_events, true);
  const std::set<int> ended = pages_where(log_events, false);
  // Running jobs are killed, not waited for: no job ends that did not start, and of the second
  // batch only page 8 got to its end.
  EXPECT_TRUE(std::includes(started.begin(), started.end(), ended.begin(), ended.end()));
  for (int p = 0; p < 8; ++p) EXPECT_TRUE(ended.count(p)) << p;  // batch 1 ran to its end
  for (int p = 8; p < 12; ++p) EXPECT_TRUE(started.count(p)) << p;
  for (int p = 9; p < 20; ++p) EXPECT_FALSE(ended.count(p)) << p;
  // One worker may have taken page 12 after page 8; pages 13 to 15 were withdrawn, and no later
  // batch started.
  for (int p = 13; p < 20; ++p) EXPECT_FALSE(started.count(p)) << p;
}

TEST(ExtractPdf, AFailingEngineRunFailsTheWholeExtractionAfterTheBatchEnds) {
  FakeTesseract fake(
      "cat > /dev/null\n"
      "if [ \"$page\" = 2 ]; then echo 'engine broke' >&2; exit 3; fi\n"
      "sleep 0.05; printf 'page %d' \"$page\"");
  try {
    extract_pdf(fixture("scan_20p.pdf"), "auto");
    ADD_FAILURE() << "no error";
  } catch (const OCRCancelledError&) {
    ADD_FAILURE() << "reported as a cancellation";
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "OCR failed on page 3 of scan_20p.pdf: tesseract failed with exit status 3: engine broke");
  }
  const std::vector<Event> log_events = events(fake);
  const std::set<int> started = pages_where(log_events, true);
  EXPECT_EQ(started, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));  // the rest of the batch still ran
  EXPECT_EQ(pages_where(log_events, false), started);
}

TEST(ExtractPdf, AFileThatIsNoReadablePdfFailsWithWhatWentWrong) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"damaged.pdf", "Cannot open PDF damaged.pdf: Couldn't read xref table"},
      {"not_a_pdf.pdf", "Cannot open PDF not_a_pdf.pdf: Couldn't read xref table"},
      {"encrypted.pdf", "Cannot open PDF encrypted.pdf: the file is protected by a password"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
      extract_pdf(fixture(c.name), "auto");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const OCRCancelledError&) {
      ADD_FAILURE() << c.name << ": reported as a cancellation";
    } catch (const ServiceError& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    // Poppler's complaints go to the log, never to the service's standard streams.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
  }
  EXPECT_THROW(extract_pdf(fixture("missing.pdf"), "off"), ServiceError);
}

TEST(ExtractPdf, SeveralDocumentsAtOnceOnSeveralThreads) {
  FakeTesseract fake(kPrintPage);
  const std::string text_2p = extract_pdf(fixture("text_2p.pdf"), "off").text;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        try {
          if (t % 3 == 0) {
            wrong += extract_pdf(fixture("scan_20p.pdf"), "auto").text != fake_pages_text(20);
          } else if (t % 3 == 1) {
            wrong += extract_pdf(fixture("text_2p.pdf"), "auto").text != text_2p;
          } else {
            wrong += extract_pdf(fixture("text_3p_239.pdf"), "auto").text != "page 41\n\npage 41\n\npage 41";
          }
        } catch (...) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ExtractPdf, TheRealEngineReadsRenderedPages) {
  ScopedPath path("/usr/bin:/bin");
  // What the engine reads is the point here, not its time limit (the limit has tests of its own):
  // beside 48 busy loops one page took past the built-in 120 s.
  const mf::test::ScopedOcrLimit limit(std::chrono::minutes(6));
  if (!is_tesseract_available()) GTEST_SKIP() << "tesseract is not installed";
  const DocumentContents sparse = extract_pdf(fixture("sparse_1p.pdf"), "auto");
  EXPECT_NE(sparse.text.find("The quick brown fox"), std::string::npos) << sparse.text;
  EXPECT_NE(sparse.text.find("lazy dog"), std::string::npos) << sparse.text;
  const DocumentContents scan = extract_pdf(fixture("scan_1p.pdf"), "auto");
  EXPECT_NE(scan.text.find("HELLO WORLD"), std::string::npos) << scan.text;
  EXPECT_NE(scan.text.find("SCANNED PAPER"), std::string::npos) << scan.text;
  EXPECT_EQ(scan.page_count, 1);
}

}  // namespace
}  // namespace corvane
