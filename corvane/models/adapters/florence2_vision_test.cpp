// The caption model's loading, quality table and greedy decoding, on the tiny generated graphs.

#include "corvane/models/adapters/florence2_vision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "corvane/core/errors.h"
#include "corvane/utils/image_io.h"
#include "tests/support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
// The missing-decoder test expects its error text to name a folder under this path.
const fs::path kVision = fs::path(MF_FIXTURE_DIR) / "models" / "vision";
const fs::path kImages = fs::path(MF_FIXTURE_DIR) / "images";

// Gets the JSON model entry for a named vision fixture folder from the shared test helper; every
// test passes it to the adapter's constructor.
nlohmann::json entry(const std::string& folder) {
  return mf::test::vision_entry(folder);
}

// The rows expect quality names to be matched after trimming and ignoring case ("  HIGH "), and an
// unknown or empty name to get the medium row. Each row is square, so one size is checked against
// both width and height.
TEST(Florence2Vision, QualityTable) {
  const struct {
    const char* quality;
    const char* prompt;
    int size, tokens, colours;
  } cases[] = {
      {"low", "<CAPTION>", 224, 80, 2},
      {"  HIGH ", "<MORE_DETAILED_CAPTION>", 768, 256, 5},
      {"medium", "<DETAILED_CAPTION>", 448, 120, 3},
      {"ultra", "<DETAILED_CAPTION>", 448, 120, 3},
      {"", "<DETAILED_CAPTION>", 448, 120, 3},
  };
  for (const auto& c : cases) {
    const QualitySettings row = Florence2Vision::quality_settings(c.quality);
    EXPECT_EQ(row.task_prompt, c.prompt) << c.quality;
    EXPECT_EQ(row.width, c.size);
    EXPECT_EQ(row.height, c.size);
    EXPECT_EQ(row.max_tokens, c.tokens);
    EXPECT_EQ(row.color_k, c.colours);
  }
}

// The adapter is expected to load lazily: is_loaded is false until the first caption. After a
// caption that ends by itself, the last generated id must be the end token.
TEST(Florence2Vision, CaptionsNameTheColourAndStopAtTheEndToken) {
  Florence2Vision model(entry("florence-tiny"));
  EXPECT_FALSE(model.is_loaded());
  EXPECT_EQ(model.caption((kImages / "red.jpg").string(), "low"), "a red car on the street");
  EXPECT_TRUE(model.is_loaded());
  EXPECT_EQ(Florence2Vision::last_generated_ids().back(), model.eos_token_id());
  EXPECT_EQ(model.caption((kImages / "green.png").string()), "a green tree in the garden");
  EXPECT_EQ(model.caption((kImages / "blue.gif").string(), "high"), "a blue ocean with a small island");
}

// The endless fixture never emits the end token, so decoding runs to max_tokens of the chosen row:
// 80 ids for low and 120 for medium, as in the quality table. The caption only has to start with
// the expected words.
TEST(Florence2Vision, WithoutAnEndTokenDecodingStopsAtTheTokenBudget) {
  Florence2Vision model(entry("florence-tiny-endless"));
  const std::string caption = model.caption((kImages / "red.jpg").string(), "low");
  EXPECT_EQ(Florence2Vision::last_generated_ids().size(), 80u);
  EXPECT_EQ(caption.rfind("a red car on the street", 0), 0u);
  model.caption((kImages / "red.jpg").string(), "medium");
  EXPECT_EQ(Florence2Vision::last_generated_ids().size(), 120u);
}

// With false as the second argument, the model is expected to be loaded as soon as it is
// constructed.
TEST(Florence2Vision, FlatFolderAndDecoderWithoutCacheBranchLoad) {
  Florence2Vision model(entry("florence-tiny-flat"), false);
  EXPECT_TRUE(model.is_loaded());
  EXPECT_EQ(model.caption((kImages / "blue.webp").string()), "a blue ocean with a small island");
}

// The error must start with the folder and "Missing ONNX file: ", and must name the merged int8
// decoder followed by the re-download hint. After the failure, is_loaded must still be false.
TEST(Florence2Vision, AMissingGraphFailsTheLoadAndLeavesItUnloaded) {
  Florence2Vision model(entry("florence-tiny-no-decoder"));
  try {
    model.load_model();
    FAIL() << "loaded without a decoder";
  } catch (const ServiceError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Failed to load Florence-2 from " + (kVision / "florence-tiny-no-decoder").string() +
                             ": Missing ONNX file: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("decoder_model_merged_int8.onnx\nRe-run snapshot_download"), std::string::npos)
        << text;
  }
  EXPECT_FALSE(model.is_loaded());
}

// Two threads caption at once on an unloaded adapter; each must still get its own caption.
TEST(Florence2Vision, TwoImagesAtOnceOnAFreshAdapterShareOneLoad) {
  Florence2Vision model(entry("florence-tiny"));
  auto a = std::async(std::launch::async, [&] { return model.caption((kImages / "red.bmp").string()); });
  auto b = std::async(std::launch::async, [&] { return model.caption((kImages / "green.tif").string()); });
  EXPECT_EQ(a.get(), "a red car on the street");
  EXPECT_EQ(b.get(), "a green tree in the garden");
}

// Record keys are checked in insertion order. The summary must be the caption followed by the auto
// tag text, and modifiedAt must carry no 'Z'.
TEST(Florence2Vision, ProcessImageBuildsTheRecordOrFailsWithItsText) {
  Florence2Vision model(entry("florence-tiny"));
  const std::string path = (kImages / "red.jpg").string();
  const Record record = model.process_image(path, "medium");
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "name", "fullPath", "resolution", "summary", "modifiedAt",
                                            "lastMonitored"}));
  EXPECT_EQ(record["name"], "red.jpg");
  EXPECT_EQ(record["fullPath"], path);
  EXPECT_EQ(record["resolution"], "1920x1080");
  const std::string summary = record["summary"];
  EXPECT_EQ(
      summary.rfind("a red car on the street \u00b7 #auto: orientation=landscape; aspect=1.78; colors=#", 0),
      0u)
      << summary;
  EXPECT_EQ(record["modifiedAt"].get<std::string>().find('Z'), std::string::npos);

  // A file whose header reads but whose data ends early fails with the error text, nothing stored.
  try {
    model.process_image((kImages / "truncated.jpg").string());
    FAIL();
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Error processing image: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace corvane
