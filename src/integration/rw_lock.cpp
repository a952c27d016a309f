/*
 * Wraps one POSIX read-write lock so it can be used as a shared mutex. lock/unlock take and
 * release it exclusively, and lock_shared/unlock_shared take it for reading. Both release paths go
 * through the same unlock call.
 */
#include "integration/rw_lock.h"

#include "utils/logging.h"

namespace mf {

WriterPreferringLock::WriterPreferringLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The nonrecursive writer-preferring kind makes a waiting writer hold back new readers; the
  // default kind favours readers.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&lock_, &attr) != 0) stop_program("failed to create the server lock");
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringLock::~WriterPreferringLock() {
  pthread_rwlock_destroy(&lock_);
}

void WriterPreferringLock::lock() {
  pthread_rwlock_wrlock(&lock_);
}

void WriterPreferringLock::unlock() {
  pthread_rwlock_unlock(&lock_);
}

void WriterPreferringLock::lock_shared() {
  pthread_rwlock_rdlock(&lock_);
}

void WriterPreferringLock::unlock_shared() {
  pthread_rwlock_unlock(&lock_);
}

}  // namespace mf
