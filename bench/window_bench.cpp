// The window's own costs, with the real program under the display it is given (`make bench` runs
// under xvfb-run when there is none): the time from the program's start to its page loaded with
// its bridge (`page_ready_s`, the goal is under 2 s), and the processor time that the program and
// its web processes take while the window is shown and idle with the search field focused
// (`idle_cpu_percent` of one core over 10 s, the goal is under 0.5). The resource folder holds
// empty model archives, so no service is started. Skipped without a display.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/app_window.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Processor ticks (user + system) of `root` and every process below it.
long long tree_ticks(pid_t root) {
  std::map<pid_t, std::pair<pid_t, long long>> procs;  // pid -> (parent, ticks)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;  // state ppid ... utime(12) stime(13), counted from state
    procs[std::stoi(name)] = {std::stoi(fields[1]), std::stoll(fields[11]) + std::stoll(fields[12])};
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : procs) {
      if (!tree.count(pid) && tree.count(info.first)) grew = tree.insert(pid).second;
    }
  }
  long long ticks = 0;
  for (pid_t pid : tree) {
    if (const auto it = procs.find(pid); it != procs.end()) ticks += it->second.second;
  }
  return ticks;
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

void BM_WindowStartAndIdle(benchmark::State& state) {
  if (!mf::test::have_display()) {
    state.SkipWithError("needs a display: run under xvfb-run (make bench does when DISPLAY is unset)");
    return;
  }
  const fs::path program = fs::path(MF_BIN_DIR) / "marrowfind";
  for (auto _ : state) {
    mf::test::TempDir root;
    write_file(root / "resources" / "models" / "bge-base-en-v1.5.tar.zst", "");
    write_file(root / "resources" / "models" / "florence2-base-onnx.tar.zst", "");
    fs::create_directories(root / "data");
    mf::test::AppBus bus;
    const std::vector<std::string> env{"MARROWFIND_DATA_DIR=" + (root / "data").string(),
                                       "MARROWFIND_RESOURCE_DIR=" + (root / "resources").string(),
                                       "HOME=" + (root / "home").string(),
                                       "XDG_CONFIG_HOME=" + (root / "home/config").string(),
                                       "XDG_DATA_HOME=" + (root / "home/share").string(),
                                       "XDG_CACHE_HOME=" + (root / "home/cache").string()};
    const auto start = Clock::now();
    mf::test::AppWindow app(program, bus, env, root / "stderr.txt");
    bool ready = false;
    while (!ready && Clock::now() - start < std::chrono::seconds(60)) {
      ready = app.eval(
                  "return location.href.startsWith('marrowfind://app/') && document.readyState === "
                  "'complete' && typeof window.marrowfind === 'object'") == true;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double page_ready_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ready) {
      state.SkipWithError("the page did not load within 60 s");
      return;
    }
    app.eval("document.getElementById('queryInput').focus(); return true");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up work settles

    const long long hz = ::sysconf(_SC_CLK_TCK);
    const long long before = tree_ticks(app.pid());
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long long after = tree_ticks(app.pid());
    const double idle_s = std::chrono::duration<double>(Clock::now() - idle_start).count();

    state.counters["page_ready_s"] = page_ready_s;
    state.counters["idle_cpu_percent"] = 100.0 * static_cast<double>(after - before) / hz / idle_s;
    state.counters["cores"] = std::thread::hardware_concurrency();
  }
}
BENCHMARK(BM_WindowStartAndIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
