// Images indexed through the real service binary with the tiny embedding and caption models, and
// found by a word of their caption.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "common/utf8.h"
#include "tests/support/child_service.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/support/time_budget.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::ChildService;
using nlohmann::ordered_json;

const fs::path kFixtures = MF_FIXTURE_DIR;

std::string models_info() {
  const nlohmann::json info = {
      {"embedding", mf::test::embedding_entry(mf::test::fixture_model("bge-tiny"), false)},
      {"vision", mf::test::vision_entry("florence-tiny")}};
  return info.dump();
}

class ImageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = std::make_unique<ChildService>(
        std::vector<std::string>{CORVANE_BIN, "--server"},
        std::map<std::string, std::string>{{"CORVANE_LOG_DIR", (work_.path() / "logs").string()},
                                           {"CORVANE_MODELS_INFO", models_info()}},
        work_.path().string());
    for (const char* status : {"ready", "model_loading", "idle"}) {
      EXPECT_EQ(ordered_json::parse(child_->read_line().value_or("{}")).value("status", ""), status);
    }
  }

  // A copy of the sample `name` in the pictures folder.
  fs::path picture(const std::string& name, const std::string& as = "") {
    fs::create_directories(pictures_);
    const fs::path to = pictures_ / (as.empty() ? name : as);
    fs::copy_file(kFixtures / "images" / name, to, fs::copy_options::overwrite_existing);
    return to;
  }

  ordered_json index(const fs::path& file, ordered_json extra = ordered_json::object()) {
    ordered_json req = {{"action", "process_and_embed"},
                        {"id", "p"},
                        {"file_path", file.string()},
                        {"category", "image"},
                        {"outdir", outdir_}};
    for (auto& [key, value] : extra.items()) req[key] = value;
    child_->send(req.dump());
    EXPECT_EQ(ordered_json::parse(child_->read_line(budget_.left(std::chrono::seconds(30))).value_or("{}"))
                  .value("status", ""),
              "processing");
    // The service is idle again once the image is captioned and stored, just before its reply.
    EXPECT_EQ(ordered_json::parse(child_->read_line(budget_.left(std::chrono::seconds(120))).value_or("{}"))
                  .value("status", ""),
              "idle");
    return ordered_json::parse(child_->read_line(budget_.left(std::chrono::seconds(30))).value_or("{}"));
  }

  ordered_json query(const std::string& text) {
    child_->send(
        ordered_json({{"action", "query"}, {"id", "q"}, {"query", text}, {"outdir", outdir_}, {"topK", 5}})
            .dump());
    child_->read_line();
    child_->read_line();
    return ordered_json::parse(child_->read_line().value_or("{}"));
  }

  mf::test::TempDir work_;
  // The time of all the waits of one test together, well inside its time-out of 600 s.
  const mf::test::TimeBudget budget_{std::chrono::seconds(480)};
  fs::path pictures_ = work_.path() / "Pictures" / "2024";
  std::string outdir_ = (work_.path() / "Embeddings" / "image_embedding").string();
  std::unique_ptr<ChildService> child_;
};

TEST_F(ImageEndToEnd, ImagesAreCaptionedTaggedStoredAndFoundByACaptionWord) {
  for (const char* name : {"red.jpg", "green.png", "blue.gif", "blue.webp", "green.tif", "red.bmp"}) {
    const ordered_json reply = index(picture(name));
    ASSERT_EQ(reply.value("success", false), true) << name << ": " << reply.dump();
    EXPECT_EQ(reply["record"]["name"], name);
    EXPECT_NE(reply["record"]["summary"].get<std::string>().find("project=Pictures/2024"), std::string::npos);
  }
  const ordered_json red =
      index(picture("red.jpg"), {{"quality", "low"}, {"mime_type", "image/jpeg"}, {"extension", ".jpeg"}});
  EXPECT_EQ(red["record"]["resolution"], "1920x1080");

  const ordered_json found = query("a car on the street");
  ASSERT_TRUE(found.value("success", false)) << found.dump();
  ASSERT_FALSE(found["results"].empty());
  const std::string first = found["results"][0]["name"];
  EXPECT_TRUE(first == "red.jpg" || first == "red.bmp") << found.dump();
  const ordered_json ocean = query("ocean island");
  const std::string blue = ocean["results"][0]["name"];
  EXPECT_EQ(blue.rfind("blue.", 0), 0u) << ocean.dump();
}

TEST_F(ImageEndToEnd, BadImagesFailAloneWithTheirTextAndStoreNothing) {
  const struct {
    std::string file;
    std::string as;
    ordered_json extra;
    std::string error_start;
  } cases[] = {
      {"huge.png", "", {}, "Cannot open image file: Image size (400000000 pixels) exceeds limit"},
      {"not_an_image.png", "", {}, "Cannot open image file: "},
      {"truncated.jpg", "", {}, "Error processing image: "},
      {"green.png", "drawing.svg", {{"mime_type", "image/svg+xml"}}, "Unsupported file type: .svg"},
  };
  for (const auto& c : cases) {
    const ordered_json reply = index(picture(c.file, c.as), c.extra);
    EXPECT_EQ(reply.value("success", true), false) << reply.dump();
    EXPECT_EQ(reply.value("error", "").rfind(c.error_start, 0), 0u) << reply.dump();
  }
  // Nothing was stored, and the service still answers.
  const ordered_json found = query("red car");
  EXPECT_TRUE(found["results"].empty()) << found.dump();
  const ordered_json ok = index(picture("green.png"));
  EXPECT_TRUE(ok.value("success", false)) << ok.dump();
}

// File names holding a line break of some reader of lines (a line feed; a C1 next line) before the
// start of a log line of their own, or a right-to-left override that shows the name reversed: the
// service's log writes them out escaped, so every line of the log is one of the service's records
// and holds no such character raw.
TEST_F(ImageEndToEnd, AFileNameCannotForgeALogLine) {
  const std::string forged = "2026-01-01 00:00:00 ERROR [forged] line";
  const struct {
    std::string name;
    std::string logged;
  } cases[] = {
      {"bad\n" + forged + ".png", "bad\\n" + forged + ".png"},
      {"bad\u0085" + forged + "\u202egnp.exe.png", "bad\\u0085" + forged + "\\u202egnp.exe.png"},
      {"sep\u2028" + forged + "\u2029\u2066.png", "sep\\u2028" + forged + "\\u2029\\u2066.png"},
  };
  for (const auto& c : cases) {
    const ordered_json reply = index(picture("not_an_image.png", c.name));
    EXPECT_EQ(reply.value("success", true), false) << reply.dump();
  }
  child_->close_input();
  child_->read_all();
  EXPECT_EQ(child_->wait(), 0);

  const std::string text = mf::test::read_bytes(work_.path() / "logs" / "corvane.log");
  for (const char* raw : {"\u0085", "\u202e", "\u2028", "\u2029", "\u2066"}) {
    EXPECT_EQ(text.find(raw), std::string::npos)
        << "a raw U+" << std::hex << static_cast<int>(common::to_u32(raw)[0]);
  }
  std::istringstream log(text);
  const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| [A-Z]+ +\| .*)");
  std::map<std::string, int> naming;
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(std::regex_match(line, record)) << "a line that is no record: " << line;
    if (line.find("Invalid image file ") == std::string::npos) continue;
    for (const auto& c : cases) {
      if (line.find(c.logged) != std::string::npos) ++naming[c.logged];
    }
  }
  for (const auto& c : cases) EXPECT_EQ(naming[c.logged], 1) << c.logged;
}

}  // namespace
}  // namespace corvane
