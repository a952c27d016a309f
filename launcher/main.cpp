// The shipped document service: unpacks the payload block at the end of this file into a fresh
// private folder, runs its first entry with this program's arguments, and removes the folder when
// the program ends, passing its exit status on. Errors of its own end it with status 2. At its
// start it removes the unpack folders that launchers gone before it left behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/path_pattern.h"
#include "launcher/stale_folders.h"
#include "launcher/unpack.h"

namespace {

// Tries for a folder name that is not taken yet before giving up.
constexpr int kFolderAttempts = 16;
// How long the clean-up waits for a child that is still running before it kills it.
constexpr int kChildGraceSteps = 25;  // of 0.2 s
constexpr int kExecAttempts = 10;

volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_child = 0;

// Only records the signal and passes it on to the program; the clean-up runs on the main path.
void on_signal(int signal) {
  g_signal = signal;
  const pid_t child = g_child;
  if (child > 0) ::kill(child, signal);
}

void report_errno(const char* message) {
  std::fprintf(stderr, "%s: %s\n", message, std::strerror(errno));
}

struct UnpackFolder {
  std::string path;
  int fd = -1;
};

// Creates the unpack folder, mode 0700, under a name nobody holds yet; a taken name draws a new
// random part. Aborts when the name pattern cannot be expanded.
bool create_unpack_folder(UnpackFolder& folder) {
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    char buffer[launcher::kSpecBufferSize];
    if (!launcher::expand_path_spec(buffer, launcher::kUnpackSpec)) {
      std::fprintf(stderr, "Error, couldn't runtime expand spec '%s'.\n", launcher::kUnpackSpec);
      std::abort();
    }
    if (::mkdir(buffer, 0700) == 0) {
      folder.path = buffer;
      folder.fd = ::open(buffer, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (folder.fd < 0) {
        ::rmdir(buffer);
        return false;
      }
      return true;
    }
    if (errno != EEXIST) {
      std::fprintf(stderr, "Error, failed to create '%s': %s\n", buffer, std::strerror(errno));
      return false;
    }
    ::unsetenv(launcher::kEnvRandom);
  }
  std::fprintf(stderr, "Error, failed to create a fresh unpack folder.\n");
  return false;
}

// Waits a while for a child that is still running, kills it if it will not end, then removes the
// folder through its descriptor (a folder swapped for a link at its path is never followed).
void clean_up(UnpackFolder& folder) {
  const pid_t child = g_child;
  if (child > 0) {
    bool running = true;
    for (int step = 0; running && step <= kChildGraceSteps; ++step) {
      int status = 0;
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child || (done < 0 && errno == ECHILD)) {
        running = false;
      } else if (done < 0 && errno != EINTR) {
        std::perror("waitpid");
        break;
      } else if (step < kChildGraceSteps) {
        const timespec pause{0, 200 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
    }
    if (running) ::kill(child, SIGKILL);
  }
  if (folder.fd >= 0) {
    launcher::remove_folder_contents(folder.fd);
    ::close(folder.fd);
    folder.fd = -1;
    ::rmdir(folder.path.c_str());
  }
}

[[noreturn]] void finish(UnpackFolder& folder, int status) {
  clean_up(folder);
  std::fflush(stdout);
  std::_Exit(status);
}

int exit_status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv(launcher::kEnvTime);
  ::unsetenv(launcher::kEnvTimeUs);
  ::unsetenv(launcher::kEnvRandom);
  ::setenv(launcher::kEnvParentPid, std::to_string(::getpid()).c_str(), 1);

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGQUIT, SIGTERM}) ::sigaction(signal, &action, nullptr);

  const std::string self = launcher::own_executable_path();
  const int self_fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat self_info {};
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  if (self_fd < 0 || ::fstat(self_fd, &self_info) != 0 ||
      !launcher::locate_block(self_fd, static_cast<std::uint64_t>(self_info.st_size), start, length)) {
    std::puts("Error, couldn't find attached data header.");
    std::fflush(stdout);
    return 2;
  }

  UnpackFolder folder;
  if (!create_unpack_folder(folder)) return 2;
  // Held by this launcher and the program it runs; folders whose holders are all gone (a launcher
  // killed on its own, then its program) are removed here.
  launcher::hold_unpack_folder(folder.path);
  char temp_dir[launcher::kSpecBufferSize];
  if (launcher::expand_path_spec(temp_dir, "{TEMP}")) launcher::remove_stale_unpack_folders(temp_dir);

  const auto unpacked = launcher::unpack_block(self_fd, start, length, folder.fd, folder.path, &g_signal);
  ::close(self_fd);
  if (unpacked.status != launcher::UnpackStatus::Done) {
    std::fprintf(unpacked.to_stdout ? stdout : stderr, "%s\n", unpacked.message.c_str());
    finish(folder, 2);
  }
  if (unpacked.program_path.empty()) {
    std::puts("Error, couldn't decode attached data.");
    finish(folder, 2);
  }

  const std::string own_folder = self.substr(0, self.rfind('/') == 0 ? 1 : self.rfind('/'));
  ::setenv(launcher::kEnvFolder, own_folder.c_str(), 1);
  ::setenv(launcher::kEnvArgv0, argc > 0 && argv[0] != nullptr ? argv[0] : "", 1);

  std::vector<char*> child_argv(argv, argv + argc);
  if (child_argv.empty()) child_argv.push_back(nullptr);
  child_argv[0] = const_cast<char*>(self.c_str());
  child_argv.push_back(nullptr);

  // Signals wait while the child is made, so one arriving then is forwarded to it, not lost.
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int signal : {SIGINT, SIGQUIT, SIGTERM}) sigaddset(&blocked, signal);
  ::sigprocmask(SIG_BLOCK, &blocked, &previous);
  if (g_signal != 0) finish(folder, 2);
  const pid_t child = ::fork();
  if (child < 0) {
    const int saved = errno;
    clean_up(folder);
    errno = saved;
    report_errno("Error, couldn't launch child (fork)");
    return 2;
  }
  if (child == 0) {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal : {SIGINT, SIGQUIT, SIGTERM}) ::sigaction(signal, &plain, nullptr);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    for (int attempt = 1;; ++attempt) {
      ::execv(unpacked.program_path.c_str(), child_argv.data());
      if (errno != ETXTBSY || attempt >= kExecAttempts) break;
      const timespec pause{0, 100 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    report_errno("Error, couldn't launch child (exec)");
    std::_Exit(2);
  }
  g_child = child;
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);

  int result = 0;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, 0);
    if (done == child) {
      result = exit_status_of(status);
      g_child = 0;
      break;
    }
    if (done < 0 && errno == EINTR) continue;
    result = done < 0 && errno == ECHILD ? 0 : 2;
    break;
  }
  finish(folder, result);
}
