// The window's own costs, with the real program under the display it is given (`make bench` runs
// under xvfb-run when there is none), the shipped service and the stand-in models, on a folder of
// small text files:
//   page_ready_s      the time from the program's start to its page loaded with its bridge (goal:
//                     under 2 s);
//   settled_s         the time until indexing and model loading have ended;
//   shown_idle_pct    the processor time that the program and its web processes take while the
//                     window is shown and idle, in percent of one core (goal: under 0.5);
//   tray_idle_pct     the same once the window is closed to the tray (goal: under 0.1);
//   service_idle_pct  the service's own share over both (not part of the goals).
// Idle means nobody uses the window: the search field holds the focus, and the measurement begins
// once the caret has rested (the desktop's blink time-out after the window was last used). Each
// figure is taken over MF_BENCH_IDLE_SECONDS (60 by default); the load average is printed beside
// them, since a busy machine inflates them. Skipped without a display.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app_window.h"
#include "tests/support/raw_db.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kFiles = 200;

struct Proc {
  pid_t parent = 0;
  std::string name;
  long long ticks = 0;  // user + system
};

std::map<pid_t, Proc> read_procs() {
  std::map<pid_t, Proc> procs;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 13) continue;  // state ppid ... utime(12) stime(13), counted from state
    procs[std::stoi(pid)] = {std::stoi(fields[1]), text.substr(open + 1, close - open - 1),
                             std::stoll(fields[11]) + std::stoll(fields[12])};
  }
  return procs;
}

// Processor ticks of the tree below `root`: the program with its web processes, and the service
// (every process named corvane... and what it started).
struct TreeTicks {
  long long window = 0;
  long long service = 0;
};

TreeTicks tree_ticks(pid_t root) {
  const auto procs = read_procs();
  std::set<pid_t> tree{root};
  std::set<pid_t> service;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, proc] : procs) {
      if (tree.count(pid) || !tree.count(proc.parent)) continue;
      tree.insert(pid);
      if (service.count(proc.parent) || proc.name.rfind("corvane", 0) == 0) service.insert(pid);
      grew = true;
    }
  }
  TreeTicks ticks;
  for (pid_t pid : tree) {
    const auto it = procs.find(pid);
    if (it == procs.end()) continue;
    (service.count(pid) ? ticks.service : ticks.window) += it->second.ticks;
  }
  return ticks;
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

int idle_seconds() {
  const char* text = std::getenv("MF_BENCH_IDLE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// Polls `done` every 200 ms until it holds or `limit` passes; gives whether it held.
template <class Done>
bool wait_for(Done done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// Percent of one core taken by the window (program and web processes) and by the service over
// `seconds` of idle.
struct Idle {
  double window_pct = 0;
  double service_pct = 0;
  double seconds = 0;
};

Idle measure_idle(pid_t program, int seconds) {
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const TreeTicks before = tree_ticks(program);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const TreeTicks after = tree_ticks(program);
  Idle idle;
  idle.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  idle.window_pct = 100.0 * static_cast<double>(after.window - before.window) / hz / idle.seconds;
  idle.service_pct = 100.0 * static_cast<double>(after.service - before.service) / hz / idle.seconds;
  return idle;
}

void BM_WindowStartAndIdle(benchmark::State& state) {
  if (!mf::test::have_display()) {
    state.SkipWithError("needs a display: run under xvfb-run (make bench does when DISPLAY is unset)");
    return;
  }
  const fs::path program = fs::path(MF_BIN_DIR) / "marrowfind";
  const int seconds = idle_seconds();
  for (auto _ : state) {
    mf::test::TempDir root;
    const fs::path data = root / "data";
    const fs::path docs = root / "docs";
    mf::test::install_standin_models(data);
    for (int i = 0; i < kFiles; ++i) {
      write_file(docs / ("note-" + std::to_string(i) + ".txt"),
                 "a note about gardens, rivers and the budget of year " + std::to_string(2000 + i));
    }
    write_file(data / "settings.json", json{{"monitoredFolders", {docs.string()}},
                                            {"eulaAcceptedVersion", "1.0"},
                                            {"eulaAcceptedAt", "2024-01-01T00:00:00+00:00"}}
                                           .dump());
    fs::create_directories(root / "resources");
    mf::test::AppBus bus;
    const std::vector<std::string> env{"MARROWFIND_DATA_DIR=" + data.string(),
                                       "MARROWFIND_RESOURCE_DIR=" + (root / "resources").string(),
                                       "HOME=" + (root / "home").string(),
                                       "XDG_CONFIG_HOME=" + (root / "home/config").string(),
                                       "XDG_DATA_HOME=" + (root / "home/share").string(),
                                       "XDG_CACHE_HOME=" + (root / "home/cache").string()};
    const auto start = Clock::now();
    mf::test::AppWindow app(program, bus, env, root / "stderr.txt");
    if (!app.wait_for_page(std::chrono::seconds(120))) {
      state.SkipWithError("the page did not load within 120 s");
      return;
    }
    const double page_ready_s = std::chrono::duration<double>(Clock::now() - start).count();

    // Indexing and model loading have ended: every file indexed, the service idle, Find enabled
    // and the status bar at rest.
    const auto processed = [&] {
      try {
        return mf::test::RawDb(data / "job_log.db")
            .rows("SELECT count(*) FROM files WHERE status = 'processed'")
            .front();
      } catch (const std::exception&) {
        return std::string("0");
      }
    };
    const bool settled = wait_for(
        [&] {
          if (processed() != std::to_string(kFiles)) return false;
          return app.eval(R"(
            const status = await window.marrowfind.invoke('get_server_status');
            return status.state === 'idle' && !document.getElementById('findBtn').disabled &&
                !document.getElementById('statusBar').classList.contains('active');
          )") == true;
        },
        std::chrono::seconds(600));
    if (!settled) {
      state.SkipWithError("indexing and model loading did not end within 600 s");
      return;
    }
    const double settled_s = std::chrono::duration<double>(Clock::now() - start).count();
    app.eval("document.getElementById('queryInput').focus(); return true");
    // Idle: the window left alone until its caret rests (on a display where it holds the focus).
    const bool caret_rested =
        wait_for([&] { return app.state().value("caret_resting", false); }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the last page work settles
    const Idle shown = measure_idle(app.pid(), seconds);

    app.request({{"op", "close"}});
    wait_for([&] { return app.state().value("visible", true) == false; }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const Idle tray = measure_idle(app.pid(), seconds);
    const double load = load_average();
    app.request({{"op", "tray"}, {"entry", "tray_quit"}});
    app.wait_exit(std::chrono::seconds(60));

    state.counters["page_ready_s"] = page_ready_s;
    state.counters["settled_s"] = settled_s;
    state.counters["shown_idle_pct"] = shown.window_pct;
    state.counters["tray_idle_pct"] = tray.window_pct;
    state.counters["service_idle_pct"] = (shown.service_pct + tray.service_pct) / 2;
    state.counters["caret_rested"] = caret_rested ? 1 : 0;
    state.counters["load"] = load;
    state.counters["cores"] = std::thread::hardware_concurrency();
    std::fprintf(stderr,
                 "BM_WindowStartAndIdle: idle, the program and its web processes take %.3f%% of one core "
                 "with the window shown (goal under 0.5%%) and %.3f%% in the tray (goal under 0.1%%); the "
                 "service %.3f%%; %.0f s each, the caret %s, load average %.1f on %u cores\n",
                 shown.window_pct, tray.window_pct, (shown.service_pct + tray.service_pct) / 2, shown.seconds,
                 caret_rested ? "resting" : "NOT resting (the window never held the display's focus)", load,
                 std::thread::hardware_concurrency());
  }
}
BENCHMARK(BM_WindowStartAndIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
