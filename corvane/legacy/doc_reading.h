#pragma once
// Pieces the document readers share: the log, the first-use note, the text budget that stops a
// reader at kMaxDocumentTextBytes, and capped whole-file reads. Used by the reader files only.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/config/logging.h"
#include "corvane/legacy/doc_processor.h"

namespace corvane::doc_reading {

const log::Logger& logger();

// The first use of the readers (the moment the processor "loads").
void ensure_loaded();

// Thrown inside a reader when its text reached kMaxDocumentTextBytes; the reader keeps what it has.
struct TextCapReached {};
// Thrown inside a reader when its document ends or breaks where it must not.
struct ReadFailed {};

// The text a reader may still collect.
class TextBudget {
 public:
  explicit TextBudget(std::size_t bytes = kMaxDocumentTextBytes) : left_(bytes) {}
  void take(std::size_t bytes) {
    if (bytes > left_) throw TextCapReached{};
    left_ -= bytes;
  }
  void append(std::string& out, std::string_view text) {
    take(text.size());
    out.append(text);
  }

 private:
  std::size_t left_;
};

// Logs that the text of `path` was cut at kMaxDocumentTextBytes.
void warn_cut(const std::filesystem::path& path);

// The parts joined with `sep`, the separators charged to the budget.
std::string join(const std::vector<std::string>& parts, std::string_view sep, TextBudget* budget = nullptr);

// Up to `max_bytes` of the file (a warning tells when more was left); empty on a read failure.
std::optional<std::string> read_capped(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace corvane::doc_reading
