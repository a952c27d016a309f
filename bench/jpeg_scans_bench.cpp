// Progressive JPEGs whose scans are repeated, at the pixel cap (a grey 13377 x 13377 picture, its
// library's six-scan script with the last scan repeated to 500 scans, as a hostile sender writes
// it):
// - BM_RepeatedScansVsOrdinaryProgressive: the crafted file's read (probe and decode, refused once
//   its scans go over the picture too often) next to the same picture's ordinary progressive file;
// - BM_PngBehindFourRepeatedScanJpegs: the real service (tiny vision model), an ordinary small PNG
//   answered on its own, next to the same PNG sent behind four crafted files at once, and the time
//   the four crafted files took to be answered.
// Each pair runs in turn within one iteration, so both see the same machine load.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "corvane/utils/image_io.h"
#include "tests/support/child_service.h"
#include "tests/support/crafted_images.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSide = 13'377;  // the largest square within the pixel cap
constexpr int kCraftedScans = 500;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The crafted file and the ordinary one, made once.
struct Files {
  mf::test::TempDir dir;
  fs::path crafted;
  fs::path ordinary;
};

const Files& files() {
  static const Files* made = [] {
    auto* f = new Files();
    f->crafted = f->dir.write("crafted.jpg", mf::test::many_scan_jpeg(kSide, kSide, kCraftedScans));
    f->ordinary = f->dir.write("ordinary.jpg", mf::test::many_scan_jpeg(kSide, kSide, 0));
    return f;
  }();
  return *made;
}

// Probes and decodes `file` as the service does; the error's text, or "" when it decodes.
std::string read_image(const fs::path& file) {
  try {
    const corvane::img::ImageInfo info = corvane::img::probe_image(file);
    benchmark::DoNotOptimize(corvane::img::decode_image(file, &info));
    return "";
  } catch (const corvane::img::ImageError& e) {
    return e.what();
  }
}

void BM_RepeatedScansVsOrdinaryProgressive(benchmark::State& state) {
  const Files& f = files();
  double crafted_s = 0, ordinary_s = 0;
  std::string crafted_error;
  for (auto _ : state) {
    auto t = Clock::now();
    crafted_error = read_image(f.crafted);
    crafted_s += seconds_since(t);
    t = Clock::now();
    const std::string ordinary_error = read_image(f.ordinary);
    ordinary_s += seconds_since(t);
    if (!ordinary_error.empty()) {
      state.SkipWithError(("the ordinary file: " + ordinary_error).c_str());
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["crafted_s"] = crafted_s / n;
  state.counters["ordinary_s"] = ordinary_s / n;
  state.counters["crafted_to_ordinary"] = ordinary_s > 0 ? crafted_s / ordinary_s : 0;
  state.counters["crafted_MB"] = static_cast<double>(fs::file_size(f.crafted)) / 1e6;
  state.SetLabel(crafted_error.empty() ? "the crafted file was read" : crafted_error);
}
BENCHMARK(BM_RepeatedScansVsOrdinaryProgressive)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

// The real service with the tiny vision model, speaking line by line.
class Service {
 public:
  explicit Service(const fs::path& work) : work_(work) {
    const nlohmann::json info = {
        {"embedding", mf::test::embedding_entry(mf::test::fixture_model("bge-tiny"), false)},
        {"vision", mf::test::vision_entry("florence-tiny", false)}};
    child_.emplace(std::vector<std::string>{CORVANE_BIN, "--server"},
                   std::map<std::string, std::string>{{"CORVANE_LOG_DIR", (work / "logs").string()},
                                                      {"CORVANE_MODELS_INFO", info.dump()}},
                   work.string());
    for (int i = 0; i < 3; ++i) child_->read_line();  // ready, model_loading, idle
  }

  ~Service() {
    child_->close_input();
    child_->read_all(std::chrono::minutes(5));
    child_->wait(std::chrono::minutes(1));
  }

  void send(const fs::path& file, const std::string& id) {
    child_->send(nlohmann::json({{"action", "process_and_embed"},
                                 {"id", id},
                                 {"file_path", file.string()},
                                 {"category", "image"},
                                 {"outdir", (work_ / "Embeddings" / "image").string()}})
                     .dump());
  }

  // Reads replies until each of `ids` has come; the seconds from `start` at which each came, or
  // nothing when the service stops answering. `failed` gets the replies that did not succeed.
  std::optional<std::map<std::string, double>> answers(const std::set<std::string>& ids,
                                                       Clock::time_point start,
                                                       std::map<std::string, std::string>& failed) {
    std::map<std::string, double> at;
    while (at.size() < ids.size()) {
      const auto line = child_->read_line(std::chrono::minutes(10));
      if (!line) return std::nullopt;
      const auto reply = nlohmann::json::parse(*line);
      if (!reply.contains("id") || !ids.contains(reply["id"].get<std::string>())) continue;
      const std::string id = reply["id"];
      at[id] = seconds_since(start);
      if (!reply.value("success", false)) failed[id] = reply.value("error", reply.dump());
    }
    return at;
  }

 private:
  fs::path work_;
  std::optional<mf::test::ChildService> child_;
};

void BM_PngBehindFourRepeatedScanJpegs(benchmark::State& state) {
  const Files& f = files();
  const fs::path png = fs::path(MF_FIXTURE_DIR) / "images" / "green.png";
  std::vector<fs::path> crafted;
  for (int i = 0; i < 4; ++i) {
    const fs::path copy = f.dir.path() / ("crafted" + std::to_string(i) + ".jpg");
    if (!fs::exists(copy)) fs::copy_file(f.crafted, copy);
    crafted.push_back(copy);
  }
  double alone_s = 0, behind_s = 0, crafted_s = 0;
  std::string crafted_error;
  for (auto _ : state) {
    const mf::test::TempDir work;
    Service service(work.path());
    std::map<std::string, std::string> failed;
    // Once before the runs measured, so that the model's first run is not in them.
    service.send(png, "warm");
    if (!service.answers({"warm"}, Clock::now(), failed) || !failed.empty()) {
      state.SkipWithError("the service did not index the PNG");
      return;
    }
    auto t = Clock::now();
    service.send(png, "alone");
    const auto alone = service.answers({"alone"}, t, failed);
    t = Clock::now();
    std::set<std::string> ids;
    for (std::size_t i = 0; i < crafted.size(); ++i) {
      service.send(crafted[i], "crafted" + std::to_string(i));
      ids.insert("crafted" + std::to_string(i));
    }
    service.send(png, "behind");
    ids.insert("behind");
    const auto behind = service.answers(ids, t, failed);
    if (!alone || !behind || failed.contains("alone") || failed.contains("behind")) {
      state.SkipWithError("the service did not answer the PNG");
      return;
    }
    alone_s += alone->at("alone");
    behind_s += behind->at("behind");
    double last = 0;
    for (const auto& [id, s] : *behind) {
      if (id != "behind") last = std::max(last, s);
    }
    crafted_s += last;
    crafted_error = failed.contains("crafted0") ? failed["crafted0"] : "the crafted files were indexed";
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["png_alone_s"] = alone_s / n;
  state.counters["png_behind_s"] = behind_s / n;
  state.counters["four_crafted_s"] = crafted_s / n;
  state.SetLabel(crafted_error);
}
BENCHMARK(BM_PngBehindFourRepeatedScanJpegs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
