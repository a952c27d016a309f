// The OCR engine is bounded: a run that outlasts the page limit is killed and fails its page, and
// a cancelled request kills the engines it is running.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "corvane/core/errors.h"
#include "corvane/extractors/pdf.h"
#include "corvane/utils/ocr.h"
#include "tests/support/fake_tesseract.h"
#include "tests/support/temp_dir.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::ScopedOcrLimit;
using namespace std::chrono_literals;

fs::path fixture(const std::string& name) {
  return fs::path(MF_FIXTURE_DIR) / "pdf" / name;
}

// A `tesseract` first on PATH that writes its process id to pids.log and then never ends; with
// `page0_waits`, the engine of page 0 (the fixture's page i is 400 + 20 i pixels wide) instead ends
// as soon as the file "go" exists.
class HangingTesseract {
 public:
  explicit HangingTesseract(bool page0_waits = false) {
    fs::create_directories(dir_.path() / "bin");
    const fs::path script = dir_.path() / "bin" / "tesseract";
    const std::string d = dir_.path().string();
    std::ofstream out(script);
    out << "#!/bin/sh\necho $$ >> '" << d << "/pids.log'\n";
    if (page0_waits) {
      out << "read magic\nread w h\nread maxval\n"
          << "if [ \"$w\" = 400 ]; then\n"
          << "  n=0; while [ ! -e '" << d << "/go' ] && [ $n -lt 12000 ]; do sleep 0.01; n=$((n + 1)); done\n"
          << "  cat > /dev/null; echo 'page zero'; exit 0\n"
          << "fi\n";
    }
    out << "exec sleep 600\n";
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    if (const char* old = ::getenv("PATH")) old_path_ = old;
    ::setenv("PATH", (d + "/bin:/usr/bin:/bin").c_str(), 1);
  }
  ~HangingTesseract() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
  }

  fs::path engine() const { return dir_.path() / "bin" / "tesseract"; }
  void go() const { std::ofstream(dir_.path() / "go") << ""; }

  // The engines that got as far as noting their process id.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(dir_.path() / "pids.log");
    for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    return out;
  }

  // True when every engine started has ended and been reaped. An engine killed before it noted its
  // process id (on a busy machine its shell may not have run yet) is found by the PATH this fake
  // gave it, which its `sleep` keeps too.
  bool all_gone() const {
    for (pid_t pid : pids()) {
      if (::kill(pid, 0) == 0) return false;
    }
    const std::string path = "PATH=" + dir_.path().string() + "/bin:";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid()))
        continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      for (std::string variable; std::getline(in, variable, '\0');) {
        if (variable.starts_with(path)) return false;
      }
    }
    return true;
  }

 private:
  mf::test::TempDir dir_;
  std::optional<std::string> old_path_;
};

TEST(OcrTimeLimit, TheDefaultIsTwoMinutesPerPage) {
  EXPECT_EQ(ocr_page_time_limit(), 120s);
}

TEST(OcrTimeLimit, AnEngineThatNeverEndsIsKilledAtTheLimit) {
  HangingTesseract engine;
  ScopedOcrLimit limit(300ms);
  RgbImage image{4, 4, std::vector<std::uint8_t>(48, 255)};
  try {
    recognize_text(engine.engine(), image);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "tesseract did not finish within 300 ms");
  }
  EXPECT_LE(engine.pids().size(), 1u);
  EXPECT_TRUE(engine.all_gone());
}

TEST(OcrTimeLimit, APageThatTimesOutFailsThePdfWithTheOcrText) {
  HangingTesseract engine;
  ScopedOcrLimit limit(300ms);
  try {
    extract_pdf(fixture("scan_1p.pdf"), "auto");
    FAIL() << "no error";
  } catch (const OCRCancelledError& e) {
    FAIL() << "cancelled: " << e.what();
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "OCR failed on page 1 of scan_1p.pdf: tesseract did not finish within 300 ms");
  }
  EXPECT_LE(engine.pids().size(), 1u);
  EXPECT_TRUE(engine.all_gone());
}

TEST(OcrTimeLimit, ACancelledRequestKillsItsRunningEngines) {
  // The default limit: only the cancellation can end the engines of pages 1 to 3.
  HangingTesseract engine(true);
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (engine.pids().size() < 4 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    cancelled.store(true);
    engine.go();  // page 0 ends; the check after it sees the cancellation
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(extract_pdf(fixture("scan_20p.pdf"), "auto", {}, [&] { return cancelled.load(); }),
               OCRCancelledError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_GE(engine.pids().size(), 4u);
  EXPECT_TRUE(engine.all_gone());
}

}  // namespace
}  // namespace corvane
