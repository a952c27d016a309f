#include "corvane/extractors/pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "corvane/config/logging.h"
#include "corvane/core/errors.h"
#include "corvane/utils/ocr.h"
#include "corvane/utils/pdfium_lock.h"

// About poppler and threads: a poppler document is used by one thread at a time (each call opens
// its own), and poppler guards its process-wide state (its global parameters, font and encoding
// caches) with locks of its own, so opening, reading and closing different documents need no lock
// of ours. Page rendering is serialised by `pdfium_lock` all the same, which also bounds the memory
// that renderings take at once. The message hook is process-wide and is set once, before the first
// document is opened.

namespace corvane {
namespace {

namespace fs = std::filesystem;

const log::Logger& logger() {
  static const log::Logger instance = log::get_logger("corvane.extractors.pdf");
  return instance;
}

// The last message poppler gave on this thread; poppler reports on the thread that does the work.
thread_local std::string t_last_poppler_message;

void on_poppler_message(const std::string& message, void*) {
  static const log::Logger library = log::get_library_logger("poppler");
  library.warning(message);
  t_last_poppler_message = message;
}

// Sends poppler's messages to the service log: poppler never writes to standard output or error.
void route_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&on_poppler_message, nullptr); });
}

// Poppler's message without its "error (offset): " prefix, as valid UTF-8.
std::string poppler_reason() {
  std::string_view text = t_last_poppler_message;
  if (text.rfind("error", 0) == 0) {
    const std::size_t colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return common::drop_invalid_utf8(text);
}

using Document = std::unique_ptr<poppler::document>;

// Opens the PDF; throws ServiceError naming the file and what failed.
Document open_pdf(const fs::path& path, const std::string& name) {
  route_poppler_messages();
  t_last_poppler_message.clear();
  Document doc(poppler::document::load_from_file(path.string()));
  if (!doc) {
    const std::string reason = poppler_reason();
    throw ServiceError("Cannot open PDF " + name + ": " +
                       (reason.empty() ? "not a readable PDF file" : reason));
  }
  if (doc->is_locked())
    throw ServiceError("Cannot open PDF " + name + ": the file is protected by a password");
  return doc;
}

std::int64_t page_count_of(const poppler::document& doc) {
  return std::max(0, doc.pages());
}

std::string to_utf8(const poppler::ustring& text) {
  const poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.data(), bytes.size());
}

// Every page's text in page order (empty for a page without any), joined with "\n\n".
std::string read_text_layer(const poppler::document& doc, const std::string& name) {
  std::string text;
  const std::int64_t pages = page_count_of(doc);
  for (std::int64_t i = 0; i < pages; ++i) {
    if (i > 0) text += "\n\n";
    const std::unique_ptr<poppler::page> page(doc.create_page(static_cast<int>(i)));
    if (!page) continue;
    std::string page_text = to_utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    // The reader ends every page with a form feed of its own; it is no part of the page's text.
    if (!page_text.empty() && page_text.back() == '\f') page_text.pop_back();
    text += page_text;
    if (text.size() > PDF_MAX_TEXT_BYTES) {
      throw ServiceError("Cannot read PDF " + name + ": its text exceeds " +
                         std::to_string(PDF_MAX_TEXT_BYTES >> 20) + " MiB");
    }
  }
  return text;
}

// Renders page `index` at OCR_RENDER_SCALE (reduced for pages too large to hold) in colour on
// white paper with anti-aliasing. Annotations are drawn. The caller holds `pdfium_lock`.
RgbImage render_page(const poppler::document& doc, std::int64_t index, const std::string& name) {
  const auto fail = [&](const std::string& why) {
    return ServiceError("Cannot render page " + std::to_string(index + 1) + " of " + name + ": " + why);
  };
  t_last_poppler_message.clear();
  const std::unique_ptr<poppler::page> page(doc.create_page(static_cast<int>(index)));
  if (!page) throw fail("the page cannot be read");

  const poppler::rectf box = page->page_rect(poppler::crop_box);
  double scale = OCR_RENDER_SCALE;
  const double area = std::abs(box.width() * box.height());
  if (area * scale * scale > OCR_MAX_PAGE_PIXELS) scale = std::sqrt(OCR_MAX_PAGE_PIXELS / area);

  poppler::page_renderer renderer;
  renderer.set_paper_color(0xffffffff);
  renderer.set_image_format(poppler::image::format_rgb24);
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  const poppler::image picture = renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale);
  if (!picture.is_valid() || picture.format() != poppler::image::format_rgb24 || picture.width() <= 0 ||
      picture.height() <= 0) {
    const std::string reason = poppler_reason();
    throw fail(reason.empty() ? "the renderer gave no image" : reason);
  }

  RgbImage image;
  image.width = picture.width();
  image.height = picture.height();
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
  image.pixels.resize(row_bytes * static_cast<std::size_t>(image.height));
  const char* data = picture.const_data();
  for (int y = 0; y < image.height; ++y) {
    const char* row = data + static_cast<std::ptrdiff_t>(y) * picture.bytes_per_row();
    std::copy(row, row + row_bytes, reinterpret_cast<char*>(image.pixels.data()) + y * row_bytes);
  }
  return image;
}

using PageImage = std::pair<std::int64_t, RgbImage>;

// The OCR jobs of one batch on a pool of its own with min(OCR_MAX_WORKERS, jobs) threads.
// Results are handed out in completion order. The destructor waits for the jobs still running,
// and for those not yet started unless they were withdrawn.
class OcrBatch {
 public:
  struct Done {
    std::int64_t page = 0;
    std::string text;
    std::exception_ptr error;
  };

  OcrBatch(const fs::path& engine, const std::vector<PageImage>& images) : engine_(engine), images_(images) {
    const std::size_t workers = std::min<std::size_t>(OCR_MAX_WORKERS, images.size());
    try {
      for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      abort();
      join();
      throw;
    }
  }
  OcrBatch(const OcrBatch&) = delete;
  OcrBatch& operator=(const OcrBatch&) = delete;
  ~OcrBatch() { join(); }

  // Waits for the next job to end. Called once per job at most, and not after abort.
  Done next_completed() {
    std::unique_lock lock(mutex_);
    completed_.wait(lock, [this] { return !done_.empty(); });
    Done d = std::move(done_.front());
    done_.pop_front();
    return d;
  }

  // Jobs that have not started are dropped and running engines are killed (each within 100 ms).
  void abort() {
    std::lock_guard lock(mutex_);
    withdrawn_ = true;
    aborted_.store(true);
  }

 private:
  void work() {
    pthread_setname_np(pthread_self(), "ocr-worker");
    for (;;) {
      std::size_t job = 0;
      {
        std::lock_guard lock(mutex_);
        if (withdrawn_ || next_ >= images_.size()) return;
        job = next_++;
      }
      Done d;
      d.page = images_[job].first;
      try {
        d.text = recognize_text(engine_, images_[job].second, [this] { return aborted_.load(); });
      } catch (...) {
        d.error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        done_.push_back(std::move(d));
      }
      completed_.notify_one();
    }
  }

  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  const fs::path engine_;
  const std::vector<PageImage>& images_;
  std::mutex mutex_;  // guards next_, withdrawn_ and done_; no other lock is taken while held
  std::condition_variable completed_;
  std::size_t next_ = 0;
  bool withdrawn_ = false;
  std::atomic<bool> aborted_{false};  // asked by the running engines
  std::deque<Done> done_;
  std::vector<std::thread> threads_;
};

// Renders and recognises every page, batch by batch; the OCR text in page order.
std::string recognise_pages(const fs::path& path, const std::string& name, std::int64_t page_count,
                            const fs::path& engine, const CancelCheck& is_cancelled,
                            const CancelCheck& is_request_cancelled) {
  const auto cancelled = [&] {
    return (is_cancelled && is_cancelled()) || (is_request_cancelled && is_request_cancelled());
  };
  const auto cancellation = [&] { return OCRCancelledError("OCR cancelled for " + name); };

  const Document doc = open_pdf(path, name);
  std::map<std::int64_t, std::string> results;
  for (std::int64_t start = 0; start < page_count; start += OCR_BATCH_SIZE) {
    if (cancelled()) throw cancellation();
    const std::int64_t end = std::min(start + OCR_BATCH_SIZE, page_count);
    std::vector<PageImage> images;
    {
      const std::lock_guard lock(pdfium_lock());
      for (std::int64_t i = start; i < end; ++i) {
        if (cancelled()) throw cancellation();
        images.emplace_back(i, render_page(*doc, i, name));
      }
    }
    OcrBatch batch(engine, images);
    for (std::size_t taken = 0; taken < images.size(); ++taken) {
      OcrBatch::Done done = batch.next_completed();
      if (cancelled()) {
        batch.abort();
        throw cancellation();
      }
      if (done.error) {
        try {
          std::rethrow_exception(done.error);
        } catch (const ServiceError& e) {
          throw ServiceError("OCR failed on page " + std::to_string(done.page + 1) + " of " + name + ": " +
                             e.what());
        }
      }
      results[done.page] = std::move(done.text);
    }
  }

  std::string text;
  for (const auto& [page, page_text] : results) {
    if (page > 0) text += "\n\n";
    text += page_text;
  }
  return text;
}

}  // namespace

std::size_t _signal_len(std::string_view text) {
  const std::u32string cps = common::to_u32(text);
  return static_cast<std::size_t>(
      std::count_if(cps.begin(), cps.end(), [](char32_t cp) { return !common::is_space(cp); }));
}

std::int64_t _effective_threshold(std::int64_t page_count) {
  return std::max(THRESHOLD_BASE, page_count * THRESHOLD_PER_PAGE);
}

DocumentContents extract_pdf(const std::filesystem::path& path, const std::string& ocr_mode,
                             const CancelCheck& is_cancelled, const CancelCheck& is_request_cancelled) {
  const std::string name = path.filename().string();
  DocumentContents contents;
  {
    const Document doc = open_pdf(path, name);
    contents.page_count = page_count_of(*doc);
    contents.text = read_text_layer(*doc, name);
  }
  const std::int64_t pages = *contents.page_count;
  if (ocr_mode != "auto" ||
      static_cast<std::int64_t>(_signal_len(contents.text)) >= _effective_threshold(pages)) {
    return contents;
  }
  const std::optional<fs::path> engine = find_tesseract();
  if (!engine) {
    logger().warning("PDF has sparse text but Tesseract is not installed; returning partial text");
    return contents;
  }
  logger().info("Running OCR on " + name + " (" + std::to_string(pages) + " pages)");
  contents.text = recognise_pages(path, name, pages, *engine, is_cancelled, is_request_cancelled);
  return contents;
}

}  // namespace corvane
