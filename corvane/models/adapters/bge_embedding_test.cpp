/*
 * Tests the BGE embedding adapter on small fixture model folders through ONNX Runtime. The tests
 * cover lazy loading on the first encode, 768-wide unit vectors, the unnormalised masked mean,
 * truncation of long text, ranking by cosine similarity, and how load, input and shape failures
 * surface. Each test builds a BgeEmbeddingOnnx from an entry made by embedding_entry. Tests that
 * break a model first copy it under temp(), so the shared fixture folder stays intact. The log
 * assertions use log_count from the ModelTest base.
 */
#include "corvane/models/adapters/bge_embedding.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane/core/errors.h"
#include "tests/support/fixtures.h"
#include "tests/support/model_test.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using mf::test::embedding_entry;
using mf::test::fixture_model;

class BgeEmbeddingTest : public mf::test::ModelTest {
 protected:
  // A copy of the tiny model folder that a test may change.
  fs::path copy_model() {
    // Each test calls this at most once, so the destination folder "bge-copy" is fresh and the
    // recursive copy brings along the onnx/ subfolder and tokenizer.json.
    const fs::path folder = temp() / "bge-copy";
    fs::copy(fixture_model("bge-tiny"), folder, fs::copy_options::recursive);
    return folder;
  }
};

// Accumulates the squares in double so that rounding stays well below the 1e-6 tolerance used on
// unit vectors; for example {3, 4} gives 5.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// Both vectors must have the same length, since only a.size() is checked.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s / (norm(a) * norm(b));
}

// Catches NaN or infinity from a division in pooling or normalisation; an empty vector counts as
// finite.
bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

TEST_F(BgeEmbeddingTest, TextBecomesAUnitVectorThroughOnnxRuntime) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny")));
  EXPECT_FALSE(embedder.is_loaded());
  EXPECT_EQ(embedder.dimension(), 768);  // before the model is loaded

  const std::vector<float> v = embedder.encode("Chocolate cake recipe");
  EXPECT_TRUE(embedder.is_loaded());
  ASSERT_EQ(v.size(), 768u);
  EXPECT_TRUE(all_finite(v));
  EXPECT_NEAR(norm(v), 1.0, 1e-6);

  const std::string model_file = (fixture_model("bge-tiny") / "onnx" / "model.onnx").string();
  // The three messages checked below are the only lines from this logger, so encoding logs nothing
  // further after the load.
  EXPECT_EQ(log_count("| corvane.models.adapters.bge_embedding_onnx"), 3);
  EXPECT_EQ(log_count("BGEEmbeddingONNX initialized: bge-tiny (lazy_load=True)"), 1);
  EXPECT_EQ(log_count("Loading BGE ONNX model from: " + model_file), 1);
  EXPECT_EQ(log_count("BGE ONNX model loaded, providers: ['CPUExecutionProvider']"), 1);
}

TEST_F(BgeEmbeddingTest, EmptyTextGivesAUnitVector) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny")));
  // Even empty text yields [CLS] and [SEP], so the mean has two tokens to divide by and the result
  // can still be normalised.
  const std::vector<float> v = embedder.encode("");
  ASSERT_EQ(v.size(), 768u);
  EXPECT_TRUE(all_finite(v));
  EXPECT_NEAR(norm(v), 1.0, 1e-6);
}

// The tiny model gives every token a fixed vector, so the plain masked mean is linear in the token
// counts: with e(x) the unnormalised vector of text x, e("") = (CLS + SEP) / 2,
// e("cake") = (CLS + cake + SEP) / 3 and e("cake cake") = (CLS + 2 cake + SEP) / 4.
TEST_F(BgeEmbeddingTest, WithoutNormalisingReturnsTheMaskedMean) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny")));
  const std::vector<float> e0 = embedder.encode("", false);
  const std::vector<float> e1 = embedder.encode("cake", false);
  const std::vector<float> e2 = embedder.encode("cake cake", false);
  for (std::size_t j = 0; j < 768; ++j) {
    // From e("cake") = (CLS + cake + SEP) / 3 follows cake = 3 e1 - (CLS + SEP) = 3 e1 - 2 e0.
    // From e("cake cake") follows 2 cake = 4 e2 - 2 e0. The two agree only if padding is masked
    // out and the mean divides by the real token count.
    const double cake_from_one = 3.0 * e1[j] - 2.0 * e0[j];
    const double cake_from_two = (4.0 * e2[j] - 2.0 * e0[j]) / 2.0;
    ASSERT_NEAR(cake_from_one, cake_from_two, 1e-5) << "element " << j;
    ASSERT_LT(std::fabs(e1[j]), 1.0f) << "padding leaked into element " << j;  // [PAD] holds 10000
  }
  // Unit length would mean normalisation ran despite the false flag.
  EXPECT_GT(std::fabs(norm(e1) - 1.0), 0.05);
}

TEST_F(BgeEmbeddingTest, LongTextGivesTheVectorOfItsFirst510WordPieces) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny")));
  const char* words[] = {"cake", "bread", "river", "invoice", "music"};
  std::string long_text, first_510, first_509;
  // Each of these words is one word piece in the tiny model, so 510 words plus [CLS] and [SEP]
  // fill the 512 positions. The 2000-word text must match the 510-word prefix exactly, and must
  // differ from the 509-word prefix.
  for (int i = 0; i < 2000; ++i) {
    long_text += std::string(words[i % 5]) + " ";
    if (i < 510) first_510 += std::string(words[i % 5]) + " ";
    if (i < 509) first_509 += std::string(words[i % 5]) + " ";
  }
  EXPECT_EQ(embedder.encode(long_text), embedder.encode(first_510));
  EXPECT_NE(embedder.encode(long_text), embedder.encode(first_509));
}

TEST_F(BgeEmbeddingTest, TextSharingTheQueryWordsRanksFirst) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny")));
  const std::vector<std::string> documents = {"quarterly revenue report for the board",
                                              "chocolate cake recipe with butter and sugar",
                                              "hiking trail along the mountain river"};
  const std::vector<float> query = embedder.encode("recipe for a chocolate cake");
  std::vector<double> scores;
  // Document 1 shares "chocolate", "cake" and "recipe" with the query; the other two documents
  // share at most "for" or "the".
  for (const std::string& d : documents) scores.push_back(cosine(query, embedder.encode(d)));
  EXPECT_GT(scores[1], scores[0]);
  EXPECT_GT(scores[1], scores[2]);
}

TEST_F(BgeEmbeddingTest, MissingTokenizerFailsTheLoadUntilItIsBack) {
  const fs::path folder = copy_model();
  // The tokenizer is moved out rather than deleted, so the same folder can be repaired later in
  // the test.
  fs::rename(folder / "tokenizer.json", temp() / "tokenizer.json");
  BgeEmbeddingOnnx embedder(embedding_entry(folder));
  try {
    embedder.encode("cake");
    ADD_FAILURE() << "encoded without a tokenizer";
  } catch (const ServiceError& e) {
    const std::string text = e.what();
    // rfind with position 0 is a starts-with check on the error prefix.
    EXPECT_EQ(text.rfind("Failed to load BGE ONNX model from " + folder.string() + ": ", 0), 0u) << text;
    EXPECT_NE(text.find("tokenizer.json"), std::string::npos) << text;
  }
  // A failed load leaves the adapter unloaded, so the next encode retries the load and succeeds
  // once the file is back.
  EXPECT_FALSE(embedder.is_loaded());
  fs::rename(temp() / "tokenizer.json", folder / "tokenizer.json");
  EXPECT_EQ(embedder.encode("cake").size(), 768u);
  EXPECT_TRUE(embedder.is_loaded());
}

TEST_F(BgeEmbeddingTest, EagerLoadFailureFailsTheConstruction) {
  const fs::path folder = copy_model();
  fs::remove(folder / "onnx" / "model.onnx");
  try {
    // With lazy_load false the constructor loads at once, so a missing graph throws out of the
    // construction itself.
    BgeEmbeddingOnnx embedder(embedding_entry(folder), false);
    ADD_FAILURE() << "constructed without a graph";
  } catch (const ServiceError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to load BGE ONNX model from " + folder.string() + ": ", 0),
              0u)
        << e.what();
  }
}

TEST_F(BgeEmbeddingTest, GraphThatOnnxRuntimeRejectsFailsTheLoad) {
  const fs::path folder = copy_model();
  // Replaces the graph with plain text that ONNX Runtime cannot parse.
  std::ofstream(folder / "onnx" / "model.onnx", std::ios::trunc) << "this is no ONNX graph";
  BgeEmbeddingOnnx embedder(embedding_entry(folder));
  EXPECT_THROW(embedder.load_model(), ServiceError);
  EXPECT_FALSE(embedder.is_loaded());
}

TEST_F(BgeEmbeddingTest, GraphWithOtherInputNamesFailsWithOnnxRuntimesText) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny-bad-input")));
  try {
    // This failure comes out of inference as ONNX Runtime's own exception, not wrapped in
    // ServiceError.
    embedder.encode("cake");
    ADD_FAILURE() << "ran a graph without input_ids";
  } catch (const Ort::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("input_ids"), std::string::npos) << e.what();
  }
}

TEST_F(BgeEmbeddingTest, HiddenStateOfAnotherWidthIsRefused) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny-narrow")));
  try {
    embedder.encode("cake");
    ADD_FAILURE() << "pooled a 384-wide hidden state";
  } catch (const ServiceError& e) {
    // The error text must give the actual hidden-state shape, including the 512 padded positions.
    EXPECT_NE(std::string(e.what()).find("shape [1, 512, 384]"), std::string::npos) << e.what();
  }
}

TEST_F(BgeEmbeddingTest, EntryWithoutNameOrPathFailsNamingTheKey) {
  nlohmann::json entry = embedding_entry(fixture_model("bge-tiny"));
  entry.erase("name");
  try {
    BgeEmbeddingOnnx embedder(entry);
    ADD_FAILURE() << "constructed without a name";
  } catch (const ServiceError& e) {
    EXPECT_NE(std::string(e.what()).find("'name'"), std::string::npos) << e.what();
  }
  entry = embedding_entry(fixture_model("bge-tiny"));
  entry.erase("path");
  // The missing path must fail the same way as the missing name.
  EXPECT_THROW(BgeEmbeddingOnnx{entry}, ServiceError);
}

TEST_F(BgeEmbeddingTest, ConcurrentFirstUsesLoadOnceAndAgree) {
  BgeEmbeddingOnnx embedder(embedding_entry(fixture_model("bge-tiny")));
  const std::vector<std::string> texts = {"cake", "river trail", "quarterly report", "music"};
  std::vector<std::vector<float>> results(8);
  std::vector<std::thread> threads;
  // Eight threads share four texts, so each text is encoded by two threads at once during the
  // first load.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = embedder.encode(texts[i % texts.size()]); });
  }
  for (auto& t : threads) t.join();
  // A single load message shows that the threads waiting on the first load reused its result
  // instead of loading again.
  EXPECT_EQ(log_count("Loading BGE ONNX model from: "), 1);
  // Results from concurrent first use must equal later single-threaded results, element for
  // element.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], embedder.encode(texts[i % texts.size()])) << i;
}

}  // namespace
}  // namespace corvane
