/*
 * Checks the compiled-in registry value by value, and how the parser handles defaults and missing
 * members. spec_text builds a one-model registry document into which each test splices extra
 * members, so the same document serves the default, failure and optional-model cases.
 */
#include "core/model_registry.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/result_assert.h"

namespace mf {
namespace {

TEST(ModelRegistry, HoldsTheTwoRequiredModels) {
  const auto& models = model_registry().models;
  // Exactly two roles, embedding and vision.
  ASSERT_EQ(models.size(), 2u);

  const ModelSpec& embedding = models.at("embedding");
  EXPECT_EQ(embedding.id, "bge-base-en-v1.5");
  EXPECT_EQ(embedding.name, "BAAI/bge-base-en-v1.5");
  EXPECT_EQ(embedding.runtime, "huggingface");
  EXPECT_TRUE(embedding.required);
  EXPECT_FALSE(embedding.lazy_load);
  ASSERT_TRUE(embedding.hf_config);
  EXPECT_EQ(embedding.hf_config->repo_id, "BAAI/bge-base-en-v1.5");
  EXPECT_EQ(embedding.hf_config->revision, "5d7a9f0");
  EXPECT_EQ(embedding.hf_config->required_files,
            (std::vector<std::string>{"onnx/model.onnx", "tokenizer.json"}));
  EXPECT_EQ(embedding.download.size_bytes, 217575261u);
  EXPECT_EQ(embedding.download.checksum, "6a27f064");

  const ModelSpec& vision = models.at("vision");
  EXPECT_EQ(vision.id, "florence2-base-onnx");
  EXPECT_EQ(vision.name, "Florence-2-base ONNX");
  EXPECT_EQ(vision.runtime, "onnx");
  EXPECT_TRUE(vision.required);
  EXPECT_TRUE(vision.lazy_load);
  ASSERT_TRUE(vision.hf_config);
  EXPECT_EQ(vision.hf_config->repo_id, "onnx-community/Florence-2-base");
  EXPECT_EQ(vision.hf_config->revision, "main");
  EXPECT_EQ(vision.hf_config->required_files,
            (std::vector<std::string>{"onnx/embed_tokens_int8.onnx", "onnx/vision_encoder_int8.onnx",
                                      "onnx/encoder_model_int8.onnx", "onnx/decoder_model_merged_int8.onnx",
                                      "tokenizer.json", "preprocessor_config.json"}));
  EXPECT_EQ(vision.download.size_bytes, 173616972u);
  EXPECT_EQ(vision.download.checksum, "a1cb0dd9");

  // Both models share the last_mb checksum type, are marked for extraction, and have download URLs
  // ending in /models/<id>.tar.zst.
  for (const auto* spec : {&embedding, &vision}) {
    EXPECT_EQ(spec->download.checksum_type, "last_mb");
    EXPECT_TRUE(spec->download.extract);
    EXPECT_TRUE(spec->download.url.ends_with("/models/" + spec->id + ".tar.zst")) << spec->download.url;
  }
}

// Braces are doubled for fmt. `extra_members` is spliced in before "download", so any non-empty
// text passed must end with a comma, as every caller's does.
std::string spec_text(std::string_view extra_members) {
  return fmt::format(
      R"({{"models": {{"embedding": {{"id": "m", "name": "M", "runtime": "onnx", {}
          "download": {{"url": "https://example.invalid/models/m.tar.zst", "size_bytes": 1,
                       "checksum": "00000000", "checksum_type": "last_mb", "extract": true}}}}}}}})",
      extra_members);
}

TEST(ModelRegistry, OptionalMembersTakeTheirDefaults) {
  // Without hf_config and lazy_load, the spec keeps an absent hf_config and lazy_load true.
  auto without = parse_model_registry(spec_text(R"("required": true,)"));
  ASSERT_OK(without);
  EXPECT_TRUE(without->models.at("embedding").lazy_load);
  EXPECT_FALSE(without->models.at("embedding").hf_config);

  // An explicit null hf_config also reads as absent, and an explicit false overrides the lazy_load
  // default.
  auto null_hf =
      parse_model_registry(spec_text(R"("required": false, "hf_config": null, "lazy_load": false,)"));
  ASSERT_OK(null_hf);
  EXPECT_FALSE(null_hf->models.at("embedding").hf_config);
  EXPECT_FALSE(null_hf->models.at("embedding").lazy_load);
}

TEST(ModelRegistry, RequiredMembersMustBePresent) {
  // The parser reports the first missing member. With no "required" the message names it, and an
  // hf_config holding only repo_id names revision, the next member read.
  auto missing = parse_model_registry(spec_text(""));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `required`");
  auto bad_hf = parse_model_registry(spec_text(R"("required": true, "hf_config": {"repo_id": "x"},)"));
  ASSERT_FALSE(bad_hf.ok());
  EXPECT_EQ(bad_hf.error(), "missing field `revision`");
}

TEST(ModelRegistry, MissingRequiredModel) {
  const ModelFileStatus absent{false, std::nullopt, std::nullopt};
  const ModelFileStatus present{true, "/data/models/embedding/bge-base-en-v1.5", 1234};
  EXPECT_TRUE(is_missing_required_model("embedding", absent));
  EXPECT_FALSE(is_missing_required_model("embedding", present));
  EXPECT_FALSE(is_missing_required_model("audio", absent));

  // A registry whose only model is not required never reports it missing, even when it is absent.
  auto optional_model = parse_model_registry(spec_text(R"("required": false,)"));
  ASSERT_OK(optional_model);
  EXPECT_FALSE(is_missing_required_model(*optional_model, "embedding", absent));
}

}  // namespace
}  // namespace mf
