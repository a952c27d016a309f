#pragma once
// The process-wide lock that serialises the rendering of PDF pages.

#include <mutex>

namespace corvane {

// One lock shared by every thread of the process, living as long as the process. A thread holds it
// for the whole rendering of one batch of pages. Lock order: it is taken before the locks that the
// cancellation checks and the log take while it is held, never while one of those is held.
std::mutex& pdfium_lock();

}  // namespace corvane
