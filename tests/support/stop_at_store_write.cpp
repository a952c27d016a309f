// Preloaded (LD_PRELOAD) into the real service by tests that need it hung while it holds a store's
// write lock, at that very moment on any machine: the process stops itself (SIGSTOP, all of its
// threads) as soon as it has taken the write lock of a store file (SQLite's reserved lock on a file
// named embeddings.db) for the Nth time, N being MF_STOP_AT_STORE_WRITE (counted from 1, in this
// process), provided it can remove the file MF_STOP_CUE: only one process of those that share the
// cue stops, once (a replacement started with the same environment goes on). Every other call of
// fcntl goes through unchanged.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// SQLite's lock bytes: a write lock on the reserved byte starts a write transaction.
constexpr off_t kReservedByte = 0x40000001;
constexpr const char kStoreName[] = "/embeddings.db";

using Fcntl = int (*)(int, int, ...);

Fcntl real_fcntl() {
  static const Fcntl real = reinterpret_cast<Fcntl>(::dlsym(RTLD_NEXT, "fcntl64"));
  return real;
}

bool is_store(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  const std::size_t name = sizeof kStoreName - 1;
  return static_cast<std::size_t>(n) >= name && std::strcmp(link + n - name, kStoreName) == 0;
}

void after_lock(int fd, const struct flock* lock) {
  static std::atomic<long> writes{0};
  if (lock->l_type != F_WRLCK || lock->l_start != kReservedByte || !is_store(fd)) return;
  const char* nth = std::getenv("MF_STOP_AT_STORE_WRITE");
  const char* cue = std::getenv("MF_STOP_CUE");
  if (nth == nullptr || cue == nullptr) return;
  if (writes.fetch_add(1) + 1 != std::atol(nth)) return;
  if (::unlink(cue) == 0) ::raise(SIGSTOP);
}

int locking_fcntl(int fd, int cmd, void* arg) {
  const int result = real_fcntl()(fd, cmd, arg);
  if (result == 0 && (cmd == F_SETLK || cmd == F_SETLKW) && arg != nullptr) {
    after_lock(fd, static_cast<const struct flock*>(arg));
  }
  return result;
}

}  // namespace

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return locking_fcntl(fd, cmd, arg);
}

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  return locking_fcntl(fd, cmd, arg);
}
