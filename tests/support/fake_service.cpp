// A stand-in for the document service, for the service client's tests. It speaks the same line
// protocol on standard input and output; FAKE_SERVICE_MODE chooses how it behaves:
//
//   echo     (default) answers every request line at once: {"id", "success": true, "echo": request}.
//            A request's "reply" object replaces the answer's members (after "id"); "delay_ms" answers
//            that much later (on a thread of its own, so later requests may overtake it); "lines" (an
//            array of texts) are written as they are before the answer. A "health" request gets
//            {"id", "success": true, "status": FAKE_SERVICE_HEALTH or "healthy"} and, when
//            FAKE_SERVICE_OCR is "true" or "false", "ocr_available". FAKE_SERVICE_REPLIES, a JSON
//            object of action → members, gives the answer to every request of that action (after
//            "id"). Ends when its input ends.
//   silent   reads every line and answers none; ends when its input ends.
//   exit     ends at once with status FAKE_SERVICE_EXIT_CODE (default 3).
//   script   writes the lines of the file FAKE_SERVICE_SCRIPT first, then behaves as echo.
//   dump     writes one line {"argv": [...], "env": {NAME: value}} first, then behaves as echo.
//   hang     reads every line and answers none; when its input ends it keeps running (and ignores
//            SIGTERM when FAKE_SERVICE_IGNORE_TERM is "1") until it is killed.
//   marker   echo, but ends at once with status 3 when a request's "file_path" contains the text
//            FAKE_SERVICE_MARKER.
//   hold     stands in front of the service FAKE_SERVICE_TARGET (run with this program's own
//            arguments and environment) and passes every line both ways, but holds the reply to the
//            Nth "process_and_embed" request (N is FAKE_SERVICE_HOLD_NTH, counted from 1) for
//            FAKE_SERVICE_HOLD_MS after the service wrote it, or, when FAKE_SERVICE_RELEASE names a
//            file, until that file exists; the service's status lines, its `idle` for that request
//            among them, go on at once: a service slower than its own lines say, on cue. Ends with
//            the service's status once both its output and this program's input have ended.
//
// Every line read is appended to the file FAKE_SERVICE_LOG when that is set; in hold mode that file
// gets "held <id> <file_path>" when the held request is sent, "holding <id>" when the service has
// answered it (its `idle` line went on before) and "released <id>" as its reply goes on.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::mutex g_out;  // one whole line at a time on standard output

std::string env(const char* name, const char* fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void write_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<nlohmann::json> canned_reply(const std::string& action) {
  static const nlohmann::json replies = [] {
    const std::string text = env("FAKE_SERVICE_REPLIES");
    return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
  }();
  const auto it = replies.find(action);
  if (it == replies.end() || !it->is_object()) return std::nullopt;
  return *it;
}

void answer(const nlohmann::json& request) {
  if (auto lines = request.find("lines"); lines != request.end() && lines->is_array()) {
    for (const auto& line : *lines)
      if (line.is_string()) write_line(line.get<std::string>());
  }
  nlohmann::ordered_json reply;
  reply["id"] = request.value("id", std::string("unknown"));
  if (request.value("action", "") == "health") {
    reply["success"] = true;
    reply["status"] = env("FAKE_SERVICE_HEALTH", "healthy");
    const std::string ocr = env("FAKE_SERVICE_OCR");
    if (ocr == "true" || ocr == "false") reply["ocr_available"] = ocr == "true";
  } else if (const auto canned = canned_reply(request.value("action", "")); canned) {
    for (const auto& [key, value] : canned->items()) reply[key] = value;
  } else if (auto custom = request.find("reply"); custom != request.end() && custom->is_object()) {
    for (const auto& [key, value] : custom->items()) reply[key] = value;
  } else {
    reply["success"] = true;
    reply["echo"] = request;
  }
  write_line(reply.dump());
}

void serve(bool reply, bool exit_on_marker) {
  const std::string log_path = env("FAKE_SERVICE_LOG");
  const std::string marker = env("FAKE_SERVICE_MARKER");
  std::vector<std::thread> late;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!log_path.empty()) std::ofstream(log_path, std::ios::app) << line << '\n';
    if (!reply) continue;
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception&) {
      write_line(R"({"id": "unknown", "success": false, "error": "Invalid JSON"})");
      continue;
    }
    if (!request.is_object()) continue;
    if (exit_on_marker && !marker.empty()) {
      const auto path = request.find("file_path");
      if (path != request.end() && path->is_string() &&
          path->get<std::string>().find(marker) != std::string::npos) {
        std::_Exit(3);
      }
    }
    const int delay = request.value("delay_ms", 0);
    if (delay > 0) {
      late.emplace_back([request, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        answer(request);
      });
    } else {
      answer(request);
    }
  }
  for (auto& t : late) t.join();
}

void append_log(const std::string& text) {
  static std::mutex log_mutex;
  const std::string log_path = env("FAKE_SERVICE_LOG");
  if (log_path.empty()) return;
  std::lock_guard lock(log_mutex);
  std::ofstream(log_path, std::ios::app) << text << '\n';
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The hold mode: the service runs as a child with piped standard input and output.
int hold(char** argv) {
  const std::string target = env("FAKE_SERVICE_TARGET");
  const long nth = std::atol(env("FAKE_SERVICE_HOLD_NTH", "1").c_str());
  const auto held_for = std::chrono::milliseconds(std::atol(env("FAKE_SERVICE_HOLD_MS", "0").c_str()));
  const std::string release = env("FAKE_SERVICE_RELEASE");
  int to_child[2];
  int from_child[2];
  if (target.empty() || ::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 2;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    std::vector<char*> args{const_cast<char*>(target.c_str())};
    for (char** arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
    args.push_back(nullptr);
    ::execv(target.c_str(), args.data());
    std::_Exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  std::mutex held_mutex;
  std::set<std::string> held_ids;  // guarded by held_mutex
  std::thread forward_input([&] {
    long requests = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
      try {
        const auto request = nlohmann::json::parse(line);
        if (request.is_object() && request.value("action", "") == "process_and_embed" && ++requests == nth) {
          const std::string id = request.value("id", "");
          append_log("held " + id + " " + request.value("file_path", ""));
          std::lock_guard lock(held_mutex);
          held_ids.insert(id);
        }
      } catch (const nlohmann::json::exception&) {
      }
      if (!write_all(to_child[1], line + "\n")) break;
    }
    ::close(to_child[1]);
  });

  std::vector<std::thread> late;
  std::atomic<bool> output_ended{false};  // a reply held for a file that never comes goes then
  FILE* out = ::fdopen(from_child[0], "r");
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while (out != nullptr && (length = ::getline(&buffer, &capacity, out)) > 0) {
    std::string line(buffer, static_cast<std::size_t>(length));
    if (line.back() == '\n') line.pop_back();
    std::string id;
    try {
      const auto value = nlohmann::json::parse(line);
      if (value.is_object() && value.contains("id") && value["id"].is_string()) id = value["id"];
    } catch (const nlohmann::json::exception&) {
    }
    bool held = false;
    {
      std::lock_guard lock(held_mutex);
      held = !id.empty() && held_ids.erase(id) > 0;
    }
    if (held) {
      append_log("holding " + id);
      late.emplace_back([line, id, held_for, release, &output_ended] {
        if (release.empty()) {
          std::this_thread::sleep_for(held_for);
        } else {
          while (::access(release.c_str(), F_OK) != 0 && !output_ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        append_log("released " + id);
        write_line(line);
      });
    } else {
      write_line(line);
    }
  }
  std::free(buffer);
  output_ended = true;
  for (auto& thread : late) thread.join();
  forward_input.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env("FAKE_SERVICE_MODE", "echo");
  if (mode == "hold") return hold(argv);
  if (mode == "exit") return std::atoi(env("FAKE_SERVICE_EXIT_CODE", "3").c_str());
  if (mode == "script") {
    std::ifstream script(env("FAKE_SERVICE_SCRIPT"));
    std::string line;
    while (std::getline(script, line)) write_line(line);
  }
  if (mode == "dump") {
    nlohmann::ordered_json dump;
    dump["argv"] = std::vector<std::string>(argv, argv + argc);
    nlohmann::ordered_json vars = nlohmann::ordered_json::object();
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    dump["env"] = vars;
    write_line(dump.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (mode == "silent" || mode == "hang") {
    // Ignored from the start, so that a test can see it (SigIgn in /proc) before it stops us.
    if (mode == "hang" && env("FAKE_SERVICE_IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);
    serve(false, false);
    if (mode == "hang") {
      for (;;) ::pause();
    }
    return 0;
  }
  serve(true, mode == "marker");
  return 0;
}
