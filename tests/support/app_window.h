#pragma once
// Test support: the real desktop program in its window, driven over its test control channel
// (MARROWFIND_TEST_CONTROL=1: JSON lines on standard input and output). Each `AppBus` is a private
// D-Bus session, so that tests running at the same time do not meet as one application; programs
// started on the same bus do. Needs a display (the suite runs under xvfb-run).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"

namespace mf::test {

// Reads one line from `fd` within `timeout`; none on time-out or end of input. `buffer` keeps what
// was read beyond the line.
inline std::optional<std::string> read_line_within(int fd, std::string& buffer,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// A server started for the length of a test, which says on its first line of output where it
// listens; killed and reaped when it goes.
class LineServer {
 public:
  LineServer(const std::vector<std::string>& argv, const char* silent, std::chrono::seconds wait) {
    auto spawned = common::ChildProcess::spawn(
        argv, common::SpawnOptions{
                  common::StdioMode::Null, common::StdioMode::Pipe, common::StdioMode::Null, {}, {}});
    if (!spawned.child) throw std::runtime_error(spawned.error);
    child_.emplace(std::move(*spawned.child));
    std::string buffer;
    auto line = read_line_within(child_->stdout_fd(), buffer, wait);
    if (!line || line->empty()) throw std::runtime_error(silent);
    first_line_ = *line;
  }
  const std::string& first_line() const { return first_line_; }

 private:
  std::optional<common::ChildProcess> child_;
  std::string first_line_;
};

// A private session bus for the length of a test.
class AppBus {
 public:
  AppBus()
      : daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                "dbus-daemon printed no address", std::chrono::seconds(10)) {}
  const std::string& address() const { return daemon_.first_line(); }

 private:
  LineServer daemon_;
};

// A display of its own (a private Xvfb server) for the length of a test, for a window that must hold
// the display's focus: on the suite's shared display the windows of other tests take it in turns.
class PrivateDisplay {
 public:
  // The server takes the first free display number and writes it on the descriptor named.
  PrivateDisplay()
      : server_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                "Xvfb gave no display number", std::chrono::seconds(60)) {}
  // "DISPLAY=:N", for the environment of a program shown there.
  std::string env() const { return "DISPLAY=:" + server_.first_line(); }

 private:
  LineServer server_;
};

// True when a display is there to open windows on.
inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

// The stand-in models (the tiny generated embedding model, which matches words, not meaning, and
// placeholder files for the lazily loaded vision model) installed under the registry's ids in the
// data directory `data`.
inline void install_standin_models(const std::filesystem::path& data) {
  const auto embedding = data / "models" / "embedding" / "bge-base-en-v1.5";
  const auto tiny = std::filesystem::path(MF_FIXTURE_DIR) / "models" / "embedding" / "bge-tiny";
  std::filesystem::create_directories(embedding / "onnx");
  std::filesystem::copy_file(tiny / "onnx" / "model.onnx", embedding / "onnx" / "model.onnx");
  std::filesystem::copy_file(tiny / "tokenizer.json", embedding / "tokenizer.json");
  const auto vision = data / "models" / "vision" / "florence2-base-onnx";
  for (const char* name :
       {"onnx/embed_tokens_int8.onnx", "onnx/vision_encoder_int8.onnx", "onnx/encoder_model_int8.onnx",
        "onnx/decoder_model_merged_int8.onnx", "tokenizer.json", "preprocessor_config.json"}) {
    std::filesystem::create_directories((vision / name).parent_path());
    std::ofstream(vision / name, std::ios::binary) << "stand-in";
  }
}

// What the program's window may take, on a machine busy with other work, to show the page of a new
// start (seconds when idle; past 90 s has been seen beside 48 busy loops), and to answer one request.
// Waits, not measures: a test that needs the figure itself uses a benchmark.
inline constexpr std::chrono::seconds kPageStart{300};
inline constexpr std::chrono::seconds kAnswer{90};

class AppWindow {
 public:
  // Starts `program` on `bus` with `env` ("NAME=value") added; standard error is kept in `err_file`.
  AppWindow(const std::filesystem::path& program, const AppBus& bus, std::vector<std::string> env,
            const std::filesystem::path& err_file, std::vector<std::string> args = {}) {
    // A request to a program that has ended fails with a text instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    env.push_back("MARROWFIND_TEST_CONTROL=1");
    env.push_back("GTK_A11Y=none");
    env.push_back("NO_AT_BRIDGE=1");
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Standard error goes to a file through a small shell-free redirection: the child's own.
    common::SpawnOptions options;
    options.stderr_mode = common::StdioMode::Pipe;
    options.extra_env = std::move(env);
    auto spawned = common::ChildProcess::spawn(argv, options);
    if (!spawned.child) throw std::runtime_error(spawned.error);
    child_.emplace(std::move(*spawned.child));
    err_file_ = err_file;
    err_drain_ = std::thread([fd = child_->stderr_fd(), file = err_file] {
      FILE* out = std::fopen(file.c_str(), "w");
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        if (out) {
          std::fwrite(chunk, 1, static_cast<std::size_t>(n), out);
          std::fflush(out);
        }
      }
      if (out) std::fclose(out);
    });
  }
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;
  ~AppWindow() {
    if (child_ && !child_->try_wait()) {
      child_->kill(SIGKILL);
      child_->wait();
    }
    if (err_drain_.joinable()) err_drain_.join();
  }

  // Sends one control request and waits for its answer ({"value"} or {"error"}).
  nlohmann::json request(nlohmann::json message, std::chrono::milliseconds timeout = kAnswer) {
    message["id"] = ++next_id_;
    const std::string line = message.dump() + "\n";
    if (::write(child_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"error", "the program no longer reads its control input"}};
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto answer =
          read_line_within(child_->stdout_fd(), buffer_, std::max(left, std::chrono::milliseconds(0)));
      if (!answer) return {{"error", "no answer from the program"}};
      auto parsed = nlohmann::json::parse(*answer, nullptr, false);
      if (parsed.is_object() && parsed.value("id", -1) == next_id_) return parsed;
    }
  }

  // Runs `script` (an async function body) in the page; its value, or {"error": ...} as a value.
  nlohmann::json eval(const std::string& script, std::chrono::milliseconds timeout = kAnswer) {
    auto answer = request({{"op", "eval"}, {"script", script}}, timeout);
    if (answer.contains("error")) return {{"error", answer["error"]}};
    return answer["value"];
  }

  nlohmann::json state() { return request({{"op", "state"}}); }

  // Waits until the page of the program is loaded and its bridge is there.
  bool wait_for_page(std::chrono::milliseconds timeout = kPageStart) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ready = eval(
          "return location.href.startsWith('marrowfind://app/') && document.readyState === 'complete' && "
          "typeof window.marrowfind === 'object'");
      if (ready == true) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Polls `script` until it returns something other than null/false, or the time is up.
  nlohmann::json eval_until(const std::string& script, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    nlohmann::json value;
    while (std::chrono::steady_clock::now() < deadline) {
      value = eval(script);
      if (!value.is_null() && value != false && !(value.is_object() && value.contains("error"))) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return value;
  }

  // The exit status once the program has ended within `timeout`.
  std::optional<common::ExitStatus> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = child_->try_wait()) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return child_->try_wait();
  }

  bool exited() { return child_->try_wait().has_value(); }
  pid_t pid() const { return child_->pid(); }

 private:
  std::optional<common::ChildProcess> child_;
  std::filesystem::path err_file_;
  std::thread err_drain_;
  std::string buffer_;
  int next_id_ = 0;
};

}  // namespace mf::test
