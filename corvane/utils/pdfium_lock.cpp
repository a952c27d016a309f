#include "corvane/utils/pdfium_lock.h"

namespace corvane {

std::mutex& pdfium_lock() {
  // Never destroyed: a rendering thread may still hold it while the process exits.
  static std::mutex* lock = new std::mutex();
  return *lock;
}

}  // namespace corvane
