#pragma once
// A read-write lock that lets a waiting writer in before new readers, so a stream of readers never
// starves a writer. Meets the shared-mutex requirements: use it with std::shared_lock (readers)
// and std::unique_lock (writers). Not recursive: a thread that holds it must not take it again.

#include <pthread.h>

namespace mf {

class WriterPreferringLock {
 public:
  WriterPreferringLock();
  ~WriterPreferringLock();
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace mf
