// The document service's entry: reads the command line and the environment, builds the server and
// serves requests until standard input ends.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_truth.h"
#include "common/version.h"
#include "corvane/config/logging.h"
#include "corvane/config/settings.h"
#include "corvane/core/records.h"
#include "corvane/legacy/spreadsheet_processor.h"
#include "corvane/server/unified_server.h"

namespace {

// Parsed command line. log_level defaults to "INFO"; the optional fields stay unset unless given.
struct Options {
  bool help = false;
  bool version = false;
  bool server = false;
  std::optional<std::string> config;
  bool verbose = false;
  std::string log_level = "INFO";
  std::optional<std::string> log_dir;
  std::optional<std::string> models_info;
};

struct OptionSpec {
  const char* name;
  bool takes_value;
  const char* help;
};

// Shared by help output and parsing. Its order sets the order of the help lines and of the
// candidates named in an ambiguity error.
constexpr OptionSpec kOptions[] = {
    {"--help", false, "show this help message and exit"},
    {"--version", false, "Show version"},
    {"--server", false, "Start unified server"},
    {"--config", true, "Config file path"},
    {"--verbose", false, "Verbose logging"},
    {"--log-level", true, "Log level"},
    {"--log-dir", true, "Log directory"},
    {"--models-info", true, "JSON string with model information"},
};

const char* kUsage =
    "usage: corvane [-h] [--version] [--server] [--config CONFIG] [--verbose] [--log-level LOG_LEVEL]\n"
    "               [--log-dir LOG_DIR] [--models-info MODELS_INFO]\n";

void print_help() {
  std::fputs(kUsage, stdout);
  std::fputs("\nCorvane document service\n\noptions:\n", stdout);
  std::fputs("  -h, --help            show this help message and exit\n", stdout);
  for (const auto& o : kOptions) {
    if (std::string_view(o.name) == "--help") continue;
    std::string left = std::string("  ") + o.name;
    if (o.takes_value) {
      // The placeholder is the name without dashes, uppercased, with '-' turned into '_', so
      // "--log-dir" shows LOG_DIR.
      std::string meta = std::string(o.name + 2);
      for (char& c : meta)
        c = (c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      left += " " + meta;
    }
    // Entries shorter than 24 characters are padded and share a line with their help. Longer ones
    // wrap: "  --models-info MODELS_INFO" is 27 characters, so its help goes on the next line at
    // column 24.
    if (left.size() < 24) {
      left.resize(24, ' ');
      std::printf("%s%s\n", left.c_str(), o.help);
    } else {
      std::printf("%s\n                        %s\n", left.c_str(), o.help);
    }
  }
  std::fflush(stdout);
}

// Writes usage and the message to stderr, then exits with status 2 at once, without static
// destructors or atexit handlers.
[[noreturn]] void usage_error(const std::string& message) {
  std::fputs(kUsage, stderr);
  std::fprintf(stderr, "corvane: error: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

// Long options may be abbreviated to any unique prefix and take values as "--opt value" or "--opt=value".
Options parse_args(int argc, char** argv) {
  Options opts;
  std::vector<std::string> unrecognized;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // -h is the only short form accepted; any other single-dash word is unrecognized.
    if (arg == "-h") {
      opts.help = true;
      continue;
    }
    // Bare words and a lone "--" are collected and reported together after the loop.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      unrecognized.push_back(arg);
      continue;
    }
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--log-dir=/a=b" gives option "--log-dir" with value "/a=b".
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const OptionSpec* match = nullptr;
    std::vector<std::string> candidates;
    // An exact name wins even when it also prefixes another option. Otherwise every option
    // starting with arg is a candidate, so "--ver" matches --version and --verbose and is
    // ambiguous.
    for (const auto& o : kOptions) {
      if (arg == o.name) {
        match = &o;
        candidates.clear();
        break;
      }
      if (std::string_view(o.name).rfind(arg, 0) == 0) candidates.push_back(o.name);
    }
    if (match == nullptr) {
      if (candidates.size() > 1) {
        std::string list;
        for (const auto& c : candidates) list += (list.empty() ? "" : ", ") + c;
        usage_error("ambiguous option: " + arg + " could match " + list);
      }
      if (candidates.empty()) {
        // The original argument, including any "=value", goes into the error list.
        unrecognized.push_back(argv[i]);
        continue;
      }
      // A single candidate is a unique prefix and is taken as if spelled out, so "--serv" means
      // --server.
      for (const auto& o : kOptions) {
        if (candidates[0] == o.name) match = &o;
      }
    }
    const std::string name = match->name;
    std::string value;
    if (match->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("-", 0) != 0) {
        value = argv[++i];
      } else {
        usage_error("argument " + name + ": expected one argument");
      }
    } else if (inline_value) {
      usage_error("argument " + name + ": ignored explicit argument '" + *inline_value + "'");
    }
    if (name == "--help")
      opts.help = true;
    else if (name == "--version")
      opts.version = true;
    else if (name == "--server")
      opts.server = true;
    else if (name == "--verbose")
      opts.verbose = true;
    else if (name == "--config")
      opts.config = value;
    else if (name == "--log-level")
      opts.log_level = value;
    else if (name == "--log-dir")
      opts.log_dir = value;
    else if (name == "--models-info")
      opts.models_info = value;
  }
  // Checked after all arguments are read, so help wins over unrecognized arguments and exits with
  // status 0.
  if (opts.help) {
    print_help();
    std::_Exit(0);
  }
  if (!unrecognized.empty()) {
    std::string list;
    for (const auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
    usage_error("unrecognized arguments: " + list);
  }
  return opts;
}

// Uses single quotes unless the text contains a single quote and no double quote, and escapes
// backslashes and the chosen quote. So it's becomes "it's".
std::string quoted(const std::string& s) {
  const bool use_double = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = use_double ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

// Unset values print as None.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? quoted(*v) : "None";
}

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is not open, so that no file
// opened later takes one of their numbers (protocol lines would land in the log).
void open_standard_descriptors() {
  // A descriptor counts as closed only when fcntl fails with EBADF; any other failure leaves it
  // alone.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    // open returns the lowest free number, which is fd itself once the lower ones are open, and
    // then stays in place. Only a different number is duplicated onto fd and closed.
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// Protocol lines go to a private copy of standard output; descriptor 1 itself is pointed at
// /dev/null so that nothing a library prints can ever reach the protocol stream.
int take_protocol_output() {
  // The copy gets number 3 or above and close-on-exec, so programs this process executes do not
  // inherit it.
  const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // If duplication fails, descriptor 1 itself is returned and keeps pointing at standard output.
  if (fd < 0) return 1;
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // If /dev/null cannot be opened, descriptor 1 keeps pointing at the protocol stream as well.
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::close(null_fd);
  }
  return fd;
}

// Ends the process without running static destructors: the preload thread may still be loading a
// model, and the log must be flushed first.
[[noreturn]] void finish(int status) {
  corvane::log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs first, before anything could open a file onto 0, 1 or 2.
  open_standard_descriptors();
  // The reading mode the service starts itself in for one legacy XLS workbook.
  if (argc == 3 && std::string_view(argv[1]) == corvane::spreadsheet::kXlsReaderOption) {
    // In this mode, the process exits with the reader's status before argument parsing, signal
    // setup or logging.
    std::_Exit(corvane::spreadsheet::xls_reader_main(argv[2]));
  }
  // A closed peer then makes writes fail with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const Options opts = parse_args(argc, argv);

  // Startup lines go to stderr, since standard output carries the protocol.
  std::string args = "[";
  for (int i = 0; i < argc; ++i) args += (i ? ", " : "") + quoted(argv[i]);
  args += "]";
  std::fprintf(stderr, "[STARTUP] Arguments: %s\n", args.c_str());
  std::fprintf(
      stderr,
      "[STARTUP] Parsed args: version=%s, server=%s, config=%s, verbose=%s, log_level=%s, log_dir=%s, "
      "models_info=%s\n",
      opts.version ? "True" : "False", opts.server ? "True" : "False", optional_text(opts.config).c_str(),
      opts.verbose ? "True" : "False", quoted(opts.log_level).c_str(), optional_text(opts.log_dir).c_str(),
      optional_text(opts.models_info).c_str());
  std::fflush(stderr);

  if (opts.version) {
    std::printf("corvane %s\n", std::string(common::kVersion).c_str());
    // --version prints and exits before settings are loaded or the server is built.
    finish(0);
  }

  try {
    corvane::Settings& settings = corvane::get_settings();
    // The command line can only switch verbose on, never off.
    if (opts.verbose) settings.verbose = true;
    // Non-empty environment values override the settings' log level and log directory.
    if (const auto level = corvane::env_text("CORVANE_LOG_LEVEL"); !level.empty()) settings.log_level = level;
    if (const auto dir = corvane::env_text("CORVANE_LOG_DIR"); !dir.empty()) settings.storage.logs_dir = dir;

    corvane::Record models_info = corvane::Record::object();
    // A malformed CORVANE_MODELS_INFO ends the process with status 1 rather than starting without
    // models.
    if (const auto text = corvane::env_text("CORVANE_MODELS_INFO"); !text.empty()) {
      try {
        models_info = corvane::Record::parse(text);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ERROR: Failed to parse CORVANE_MODELS_INFO: %s\n", e.what());
        finish(1);
      }
    }
    // Values that count as empty mean "no models".
    if (!common::json_truthy(models_info)) models_info = corvane::Record::object();

    // The XLS reader is this very program, whatever its path was at start.
    corvane::spreadsheet::set_xls_reader_program("/proc/self/exe");
    // From here on, anything written to descriptor 1 is discarded. The server writes protocol
    // lines to protocol_fd.
    const int protocol_fd = take_protocol_output();
    corvane::UnifiedServer server(settings, std::move(models_info), protocol_fd);
    server.run(0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: Server failed to start: %s\n", e.what());
    // Prints the exception's implementation-defined type name.
    std::fprintf(stderr, "Traceback: %s\n", typeid(e).name());
    finish(1);
  }
  // A normal return from run also ends through finish with status 0, not by returning from main.
  finish(0);
}
