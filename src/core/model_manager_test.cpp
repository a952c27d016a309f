// The model manager on real folders: the installation test, the models information byte for
// byte, the start-up check, and the unpacking of .tar.zst archives built here (good, corrupt and
// with entries that must be refused), with their progress events.

#include "core/model_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/process.h"
#include "common/sha256.h"
#include "tests/support/recording_app.h"
#include "tests/support/result_assert.h"
#include "tests/support/tar_zst.h"
#include "tests/support/temp_dir.h"
#include "utils/logging.h"

namespace mf {
namespace {

using mf::test::RecordingApp;
using mf::test::TarEntry;
using mf::test::TempDir;
using mf::test::write_tar_zst;
using Kind = TarEntry::Kind;

// Ids under which the registry lists the embedding and vision models; archive paths and model
// folders below are built from them, so they must match the registry.
constexpr const char* kEmbeddingId = "bge-base-en-v1.5";
constexpr const char* kVisionId = "florence2-base-onnx";

// Writes `bytes` to `file` through the test helper; the default single byte keeps the file
// non-empty when only its presence matters.
void touch(const std::filesystem::path& file, const std::string& bytes = "x") {
  mf::test::write_file(file, bytes);
}

// Writes every required file of the registry model of `role`.
void install(const std::filesystem::path& data_dir, const std::string& role) {
  // Precondition: `role` is in the registry (at() throws otherwise) and its spec has an hf_config,
  // which is dereferenced without a check.
  const auto& spec = model_registry().models.at(role);
  for (const auto& f : spec.hf_config->required_files) touch(model_dir_path(data_dir, role, spec.id) / f);
}

// The archive entries of a complete registry model of `role`, under its id.
std::vector<TarEntry> model_entries(const std::string& role) {
  const auto& spec = model_registry().models.at(role);
  // The folder entry comes first, then each required file with the content "bytes of <name>", so a
  // test can tell which file it read; e.g. tokenizer.json holds "bytes of tokenizer.json".
  std::vector<TarEntry> entries{{spec.id, Kind::Folder, {}}};
  for (const auto& f : spec.hf_config->required_files)
    entries.push_back({spec.id + "/" + f, Kind::File, "bytes of " + f});
  return entries;
}

// Sorted names of the entries directly inside `folder`. A missing folder yields an empty list
// because the iterator's error is ignored, which lets tests demand that a failed extraction left
// nothing behind, not even a temporary folder.
std::vector<std::string> leftovers(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Known digests of the empty text, a short text, a two-block message and a million repeated bytes;
// the installation cases below use a prefix of the "abc" digest.
TEST(ModelChecksum, Sha256KnownDigests) {
  EXPECT_EQ(common::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(common::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(common::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Table of specs against folder contents: `hf` builds a spec whose files are listed in its
// hf_config, and `single` builds a "moondream" spec known only by its download size and checksum,
// of type last_mb unless another is given.
TEST(ModelInstalled, ByRuntime) {
  const auto hf = [](std::string runtime, std::vector<std::string> files) {
    ModelSpec spec;
    spec.id = "m";
    spec.runtime = std::move(runtime);
    spec.hf_config = HfConfig{"r", "main", std::move(files)};
    return spec;
  };
  const auto single = [](std::uint64_t size, std::string checksum, std::string type = "last_mb") {
    ModelSpec spec;
    spec.id = "m";
    spec.runtime = "moondream";
    spec.download.size_bytes = size;
    spec.download.checksum = std::move(checksum);
    spec.download.checksum_type = std::move(type);
    return spec;
  };
  // An onnx spec whose hf_config is removed after construction, so the check has no file list and
  // reports the model absent even though a tokenizer is present.
  ModelSpec no_config = hf("onnx", {});
  no_config.hf_config.reset();
  struct Case {
    const char* name;
    ModelSpec spec;
    std::vector<std::pair<std::string, std::string>>
        files;  // relative to the model folder; "/" ending = folder
    bool installed;
    std::optional<std::string> path;  // relative to the model folder ("" = the folder itself)
    std::optional<std::uint64_t> size;
  };
  // Worked checksum cases: "abc" is 3 bytes and its digest begins with ba7816bf, so that 8-digit
  // prefix installs it. A changed last digit does not, and neither does a 10-digit checksum. A
  // checksum type other than last_mb is not compared at all. A required file may also be a folder,
  // and an empty file list counts as installed even with no folder.
  const std::vector<Case> cases = {
      {"model without tokenizer",
       hf("huggingface", {"onnx/model.onnx", "tokenizer.json"}),
       {{"onnx/model.onnx", "x"}},
       false,
       std::nullopt,
       std::nullopt},
      {"both files",
       hf("huggingface", {"onnx/model.onnx", "tokenizer.json"}),
       {{"onnx/model.onnx", "x"}, {"tokenizer.json", "{}"}},
       true,
       "",
       std::nullopt},
      {"a folder as a required file",
       hf("onnx", {"tokenizer.json"}),
       {{"tokenizer.json/", ""}},
       true,
       "",
       std::nullopt},
      {"onnx without its configuration",
       no_config,
       {{"tokenizer.json", "{}"}},
       false,
       std::nullopt,
       std::nullopt},
      {"no required files, no folder", hf("huggingface", {}), {}, true, "", std::nullopt},
      {"single file of the right size",
       single(5, "placeholder"),
       {{"weights.bin", "12345"}},
       true,
       "weights.bin",
       5},
      {"single file of another size",
       single(5, "placeholder"),
       {{"weights.bin", "1234"}},
       false,
       std::nullopt,
       std::nullopt},
      {"single file, checksum of its bytes", single(3, "ba7816bf"), {{"w.bin", "abc"}}, true, "w.bin", 3},
      {"single file, wrong checksum",
       single(3, "ba7816b0"),
       {{"w.bin", "abc"}},
       false,
       std::nullopt,
       std::nullopt},
      {"single file, checksum of another length",
       single(3, "ba7816bf8f"),
       {{"w.bin", "abc"}},
       false,
       std::nullopt,
       std::nullopt},
      {"single file, other checksum kind",
       single(3, "00000000", "sha256"),
       {{"w.bin", "abc"}},
       true,
       "w.bin",
       3},
      {"other runtime", hf("gguf", {}), {}, false, std::nullopt, std::nullopt},
  };
  // Each case gets a fresh data folder; the model folder is the embedding role's folder for id
  // "m", whatever the spec's runtime.
  for (const auto& c : cases) {
    TempDir data;
    const auto folder = model_dir_path(data.path(), "embedding", "m");
    for (const auto& [name, bytes] : c.files) {
      // A trailing "/" creates a folder under that name instead of a file, as in the case where
      // tokenizer.json is a folder.
      if (name.back() == '/') {
        std::filesystem::create_directories(folder / name);
      } else {
        touch(folder / name, bytes);
      }
    }
    const auto status = check_model_installed(data.path(), "embedding", c.spec);
    EXPECT_EQ(status.exists, c.installed) << c.name;
    if (c.path) {
      // An empty expected path means the model folder itself, for file-list models; otherwise it
      // is the path of the single file inside it.
      EXPECT_EQ(status.path, c.path->empty() ? folder.string() : (folder / *c.path).string()) << c.name;
    } else {
      EXPECT_EQ(status.path, std::nullopt) << c.name;
    }
    // Only single-file models report a size, equal to the file's byte count, e.g. 5 for "12345".
    EXPECT_EQ(status.size, c.size) << c.name;
  }
}

TEST(ModelInstalled, OnlyTheLastMebibyteIsChecked) {
  TempDir data;
  // 1 MiB plus 10 bytes: the checked tail is the last 1048576 bytes, offsets 10 through 1048585,
  // all 'z', so the changed first byte cannot affect the checksum.
  std::string bytes(1024 * 1024 + 10, 'z');
  bytes[0] = 'a';  // outside the checked tail
  ModelSpec spec;
  spec.runtime = "moondream";
  spec.id = "m";
  // Aggregate order is url, size_bytes, checksum, checksum_type, extract; the checksum is the
  // first 8 hex digits of the digest of 1 MiB of 'z', the same bytes as the file's tail.
  spec.download = {"", bytes.size(), common::sha256_hex(std::string(1024 * 1024, 'z')).substr(0, 8),
                   "last_mb", true};
  touch(model_dir_path(data.path(), "vision", "m") / "model.bin", bytes);
  EXPECT_TRUE(check_model_installed(data.path(), "vision", spec).exists);
}

TEST(ModelsInfo, ByteForByte) {
  TempDir data;
  const std::string d = data.path().string();
  // Before installation no entry carries "path"; keys come out in alphabetical order because the
  // JSON object keeps them sorted, which makes the expected text exact byte for byte.
  EXPECT_EQ(build_models_info(data.path()).dump(),
            R"({"embedding":{"id":"bge-base-en-v1.5","lazy_load":false,"name":"BAAI/bge-base-en-v1.5",)"
            R"("runtime":"huggingface"},"vision":{"id":"florence2-base-onnx","lazy_load":true,)"
            R"("name":"Florence-2-base ONNX","runtime":"onnx"}})");
  install(data.path(), "embedding");
  install(data.path(), "vision");
  // Once the required files exist, each entry gains a "path" of <data>/models/<role>/<id>, built
  // from the temporary folder's own path.
  EXPECT_EQ(
      build_models_info(data.path()).dump(),
      R"({"embedding":{"id":"bge-base-en-v1.5","lazy_load":false,"name":"BAAI/bge-base-en-v1.5","path":")" +
          d +
          R"(/models/embedding/bge-base-en-v1.5","runtime":"huggingface"},"vision":{"id":"florence2-base-onnx",)"
          R"("lazy_load":true,"name":"Florence-2-base ONNX","path":")" +
          d + R"(/models/vision/florence2-base-onnx","runtime":"onnx"}})");
}

TEST(ModelStatuses, MissingAndToExtract) {
  TempDir data;
  install(data.path(), "vision");
  // Statuses cover every registry role, here embedding and vision. With vision installed, only
  // embedding is both missing and due for extraction, and installing it empties both lists.
  const auto statuses = collect_model_statuses(data.path());
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_FALSE(statuses.at("embedding").exists);
  EXPECT_TRUE(statuses.at("vision").exists);
  EXPECT_EQ(collect_missing_required(statuses), std::vector<std::string>{"embedding"});
  EXPECT_EQ(collect_models_to_extract(data.path()), std::vector<std::string>{"embedding"});
  install(data.path(), "embedding");
  EXPECT_TRUE(collect_missing_required(collect_model_statuses(data.path())).empty());
  EXPECT_TRUE(collect_models_to_extract(data.path()).empty());
}

// Each test gets empty data and resources folders. The recording app is built from the resources
// folder, where bundled archives are looked up, so resources_ must stay declared before app_,
// whose initializer reads it.
class StartupCheck : public ::testing::Test {
 protected:
  TempDir data_;
  TempDir resources_;
  std::shared_ptr<RecordingApp> app_ = RecordingApp::make(resources_.path());
};

TEST_F(StartupCheck, AllInstalledReturnsNothingAndLogsNothing) {
  std::vector<std::string> lines;
  // Captures every log line so the test can show that a complete installation logs nothing; the
  // sink is cleared again before the lines are inspected.
  log::set_sink([&](log::Level, std::string_view m) { lines.emplace_back(m); });
  install(data_.path(), "embedding");
  install(data_.path(), "vision");
  EXPECT_EQ(check_required_models(app_, data_.path()), std::nullopt);
  log::set_sink({});
  EXPECT_TRUE(lines.empty());
}

TEST_F(StartupCheck, OneArchiveIsEnoughForTheWholeList) {
  install(data_.path(), "embedding");
  // With embedding installed, one bundled vision archive makes the check return the roles to
  // extract instead of ending the program.
  touch(model_archive_path(resources_.path(), kVisionId));
  EXPECT_EQ(check_required_models(app_, data_.path()), std::vector<std::string>{"vision"});
  std::filesystem::remove_all(model_dir_path(data_.path(), "embedding", kEmbeddingId));
  // Embedding joins the list although its own archive is absent: one archive present is enough for
  // the check to return the whole missing list, in role order.
  EXPECT_EQ(check_required_models(app_, data_.path()), (std::vector<std::string>{"embedding", "vision"}));
}

TEST_F(StartupCheck, NoArchivesEndTheProgram) {
  // The check ends the process with code 1 when models are missing and no archive exists.
  // EXPECT_EXIT runs the block in a child process, and the sink echoes log lines to stderr so the
  // pattern can match the listed roles, the hint and each expected folder.
  EXPECT_EXIT(
      {
        log::set_sink(
            [](log::Level, std::string_view m) { std::fprintf(stderr, "%.*s\n", int(m.size()), m.data()); });
        check_required_models(app_, data_.path());
      },
      ::testing::ExitedWithCode(1),
      R"(Missing required models: \["embedding", "vision"\].*ERROR: Required models not found and no bundled archives )"
      R"(available\..*\[models\] Run `make models`.*\[models\]   Expected: .*/models/embedding/bge-base-en-v1\.5.*)"
      R"(\[models\]   Expected: .*/models/vision/florence2-base-onnx)");
}

class Extraction : public ::testing::Test {
 protected:
  // Path at which the bundled archive of model `id` is expected inside the resources folder; tests
  // write archives there before extracting.
  std::filesystem::path archive(const char* id) { return model_archive_path(resources_.path(), id); }

  TempDir data_;
  TempDir resources_;
  std::shared_ptr<RecordingApp> app_ = RecordingApp::make(resources_.path());
};

TEST_F(Extraction, UnpacksAModelIntoItsFolder) {
  auto entries = model_entries("embedding");
  // A relative link inside the model folder is accepted and extracted as a link, so reading it
  // yields the bytes of the file it names.
  entries.push_back({std::string(kEmbeddingId) + "/model-link.onnx", Kind::Symlink, "onnx/model.onnx"});
  write_tar_zst(archive(kEmbeddingId), entries);
  // A partial copy from an earlier attempt does not survive.
  touch(model_dir_path(data_.path(), "embedding", kEmbeddingId) / "stale.bin");
  auto extracted = extract_model_archive(app_, "embedding", data_.path());
  ASSERT_OK(extracted);
  const auto folder = model_dir_path(data_.path(), "embedding", kEmbeddingId);
  EXPECT_TRUE(
      check_model_installed(data_.path(), "embedding", model_registry().models.at("embedding")).exists);
  EXPECT_EQ(mf::test::read_bytes(folder / "tokenizer.json"), "bytes of tokenizer.json");
  EXPECT_EQ(mf::test::read_bytes(folder / "model-link.onnx"), "bytes of onnx/model.onnx");
  EXPECT_FALSE(std::filesystem::exists(folder / "stale.bin"));
  // The role folder holds only the model folder afterwards: no temporary or partial folder is left
  // beside it.
  EXPECT_EQ(leftovers(folder.parent_path()), std::vector<std::string>{kEmbeddingId});
}

// A data directory reached through a linked folder (such as a linked ~/.config) takes the model;
// a link inside the archive is still never written through.
TEST_F(Extraction, ADataDirectoryBehindALinkedFolderTakesTheModel) {
  // The data folder lies below "config", a link to "elsewhere", so every model file must end up
  // inside the real folder.
  const auto real = data_ / "elsewhere";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, data_ / "config");
  const auto linked_data = data_ / "config" / "marrowfind";
  write_tar_zst(archive(kEmbeddingId), model_entries("embedding"));
  ASSERT_OK(extract_model_archive(app_, "embedding", linked_data));
  EXPECT_TRUE(
      check_model_installed(linked_data, "embedding", model_registry().models.at("embedding")).exists);
  EXPECT_EQ(mf::test::read_bytes(model_dir_path(linked_data, "embedding", kEmbeddingId) / "tokenizer.json"),
            "bytes of tokenizer.json");
  // Files written through the linked data folder appear in the real one, and its role folder holds
  // just the model folder.
  EXPECT_EQ(leftovers(real / "marrowfind" / "models" / "embedding"), std::vector<std::string>{kEmbeddingId});

  // Second archive: "sub" is a link to the onnx folder and the next entry writes through it, so
  // extraction must fail and leave the onnx folder without through.txt.
  auto entries = model_entries("embedding");
  entries.push_back({std::string(kEmbeddingId) + "/sub", Kind::Symlink, "onnx"});
  entries.push_back({std::string(kEmbeddingId) + "/sub/through.txt", Kind::File, "through a link"});
  write_tar_zst(archive(kEmbeddingId), entries);
  auto through = extract_model_archive(app_, "embedding", linked_data);
  ASSERT_FALSE(through.ok());
  EXPECT_FALSE(std::filesystem::exists(real / "marrowfind" / "models" / "embedding" / kEmbeddingId / "onnx" /
                                       "through.txt"));
}

TEST_F(Extraction, ArchivesPackedByTheSetUpScriptUnpack) {
  // Packs the fixture model with the project's setup script into the resources folder. The archive
  // it writes must land where the embedding archive is expected and unpack into an installed model
  // with the fixture's bytes.
  const auto packed = common::run_process(
      {"/bin/bash", std::string(MF_SOURCE_DIR) + "/scripts/make-models.sh", "--resources",
       resources_.path().string(), std::string(MF_FIXTURE_DIR) + "/models/embedding/bge-tiny"});
  ASSERT_TRUE(packed.status.success()) << packed.err;
  auto extracted = extract_model_archive(app_, "embedding", data_.path());
  ASSERT_OK(extracted);
  const auto folder = model_dir_path(data_.path(), "embedding", kEmbeddingId);
  EXPECT_EQ(mf::test::read_bytes(folder / "tokenizer.json"),
            mf::test::read_bytes(std::string(MF_FIXTURE_DIR) + "/models/embedding/bge-tiny/tokenizer.json"));
  EXPECT_TRUE(
      check_model_installed(data_.path(), "embedding", model_registry().models.at("embedding")).exists);
}

TEST_F(Extraction, PlainFailures) {
  // A role missing from the registry, and a registered role without its archive, each fail with
  // these exact messages.
  auto unknown = extract_model_archive(app_, "audio", data_.path());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Unknown model type: audio");
  auto missing = extract_model_archive(app_, "vision", data_.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Bundled model archive not found: " + archive(kVisionId).string() +
                                 ". Run `make models` to prepare the model archives for development.");
}

TEST_F(Extraction, CorruptArchivesLeaveNothingBehind) {
  // A valid archive's bytes, of which the "cut short" case keeps the first half.
  const std::string good = mf::test::zstd_bytes(mf::test::tar_bytes(model_entries("embedding")));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"not zstd", std::string(4096, 'q')},
      {"cut short", good.substr(0, good.size() / 2)},
      {"zstd but not tar", mf::test::zstd_bytes(std::string(10000, 'x'))},
      {"empty", ""},
  };
  // Each case overwrites the same archive. Afterwards the model must not count as installed and
  // the role folder must be empty or absent, so a failed extraction leaves no partial copy.
  for (const auto& c : cases) {
    mf::test::write_file(archive(kEmbeddingId), c.bytes);
    auto extracted = extract_model_archive(app_, "embedding", data_.path());
    ASSERT_FALSE(extracted.ok()) << c.name;
    EXPECT_FALSE(extracted.error().empty()) << c.name;
    EXPECT_FALSE(
        check_model_installed(data_.path(), "embedding", model_registry().models.at("embedding")).exists)
        << c.name;
    EXPECT_EQ(leftovers(data_ / "models" / "embedding"), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(Extraction, EntriesLeavingTheTargetAreRefused) {
  const std::string top = kEmbeddingId;
  const std::string outside = (data_ / "escaped.txt").string();
  struct Case {
    const char* name;
    TarEntry entry;
  };
  // Each case appends one bad entry after a complete model, so a refusal must also undo the files
  // already unpacked. The bad entries are an absolute name, a name climbing out with "..", a link
  // out of the folder, an absolute link, and a hard link.
  const std::vector<Case> cases = {
      {"absolute name", {outside, Kind::File, "evil"}},
      {"dot-dot name", {top + "/../../../escaped.txt", Kind::File, "evil"}},
      {"link leading out", {top + "/out", Kind::Symlink, "../../../escaped.txt"}},
      {"absolute link", {top + "/etc", Kind::Symlink, "/etc"}},
      {"hard link", {top + "/hard", Kind::Hardlink, top + "/tokenizer.json"}},
  };
  for (const auto& c : cases) {
    auto entries = model_entries("embedding");
    entries.push_back(c.entry);
    write_tar_zst(archive(kEmbeddingId), entries);
    auto extracted = extract_model_archive(app_, "embedding", data_.path());
    ASSERT_FALSE(extracted.ok()) << c.name;
    // Every refusal carries "Refused archive entry" in its message, and escaped.txt in the data
    // folder must never appear.
    EXPECT_NE(extracted.error().find("Refused archive entry"), std::string::npos)
        << c.name << ": " << extracted.error();
    EXPECT_FALSE(std::filesystem::exists(data_ / "escaped.txt")) << c.name;
    EXPECT_FALSE(
        check_model_installed(data_.path(), "embedding", model_registry().models.at("embedding")).exists)
        << c.name;
    EXPECT_EQ(leftovers(data_ / "models" / "embedding"), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(Extraction, NothingToExtractCompletesAtOnce) {
  install(data_.path(), "embedding");
  install(data_.path(), "vision");
  // With both models installed, the run emits a single complete event with a null payload. It is
  // already recorded when the call returns, since the test reads events without waiting.
  extract_all_models(app_, data_.path());
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "model-extract-complete");
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(Extraction, ExtractsEveryMissingModelInRoleOrder) {
  write_tar_zst(archive(kEmbeddingId), model_entries("embedding"));
  write_tar_zst(archive(kVisionId), model_entries("vision"));
  extract_all_models(app_, data_.path());
  // Extraction runs in the background, so the test waits for the complete event before reading the
  // full list.
  ASSERT_TRUE(app_->wait_for_count("model-extract-complete", 1));
  std::vector<std::string> seen;
  for (const auto& e : app_->events()) seen.push_back(e.name + " " + e.payload.dump());
  // Roles are handled in the registry's map order, embedding before vision, each with an
  // extracting and a done event; payload keys are dumped in alphabetical order.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(model-extract-progress {"model_type":"embedding","status":"extracting"})",
                      R"(model-extract-progress {"model_type":"embedding","status":"done"})",
                      R"(model-extract-progress {"model_type":"vision","status":"extracting"})",
                      R"(model-extract-progress {"model_type":"vision","status":"done"})",
                      "model-extract-complete null",
                  }));
  EXPECT_TRUE(collect_models_to_extract(data_.path()).empty());
}

TEST_F(Extraction, AFailureStopsTheRun) {
  mf::test::write_file(archive(kEmbeddingId), "corrupt");
  write_tar_zst(archive(kVisionId), model_entries("vision"));
  extract_all_models(app_, data_.path());
  // Waits for the last event to report status "error", because after a failure the run ends
  // without a complete event.
  ASSERT_TRUE(app_->wait_until([](const auto& events) {
    return !events.empty() && events.back().payload.is_object() &&
           events.back().payload.value("status", "") == "error";
  }));
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, (nlohmann::json{{"model_type", "embedding"}, {"status", "extracting"}}));
  EXPECT_EQ(events[1].payload["model_type"], "embedding");
  // The error payload's dump begins with "message" because keys are sorted, ahead of model_type
  // and status.
  EXPECT_EQ(events[1].payload.dump().rfind(R"({"message":")", 0), 0u) << events[1].payload.dump();
  // The vision archive was never touched.
  EXPECT_FALSE(std::filesystem::exists(data_ / "models" / "vision"));
}

TEST_F(Extraction, ASecondRunWhileOneRunsStartsNothing) {
  install(data_.path(), "vision");
  // The archive is a pipe: the first run waits for its bytes until the test writes them.
  std::filesystem::create_directories(archive(kEmbeddingId).parent_path());
  // The FIFO keeps the first run blocked on the embedding archive until the test writes to it;
  // vision is installed, so only embedding is extracted.
  ASSERT_EQ(::mkfifo(archive(kEmbeddingId).c_str(), 0600), 0);
  extract_all_models(app_, data_.path());
  ASSERT_TRUE(app_->wait_for_count("model-extract-progress", 1));
  // A call made while that run is blocked adds no event at all: the count stays at the single
  // extracting event.
  extract_all_models(app_, data_.path());
  EXPECT_EQ(app_->events().size(), 1u);
  const std::string bytes = mf::test::zstd_bytes(mf::test::tar_bytes(model_entries("embedding")));
  {
    // Opening the FIFO for writing, then closing it at the end of the block, delivers the whole
    // archive and its end to the waiting run.
    std::ofstream pipe(archive(kEmbeddingId), std::ios::binary);
    pipe.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(app_->wait_for_count("model-extract-complete", 1));
  // Two progress events: extracting and done, for embedding only.
  EXPECT_EQ(app_->payloads("model-extract-progress").size(), 2u);
  EXPECT_TRUE(collect_models_to_extract(data_.path()).empty());
  // Once it has ended, a new run may start.
  extract_all_models(app_, data_.path());
  // With nothing left to extract, the new run emits its complete event before returning, making
  // two in all.
  EXPECT_EQ(app_->payloads("model-extract-complete").size(), 2u);
}

}  // namespace
}  // namespace mf
