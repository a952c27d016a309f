#pragma once
// PDF text: the text layer, replaced by OCR of the rendered pages when the layer is too sparse.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/core/records.h"
#include "corvane/extractors/base.h"

namespace corvane {

// OCR runs when the text layer has fewer non-whitespace characters than
// max(THRESHOLD_BASE, pages * THRESHOLD_PER_PAGE).
inline constexpr std::int64_t THRESHOLD_BASE = 200;
inline constexpr std::int64_t THRESHOLD_PER_PAGE = 80;
// Pages rendered per batch (at most this many page images of a document are held at once).
inline constexpr std::int64_t OCR_BATCH_SIZE = 8;
// OCR engine runs at once per batch.
inline constexpr std::int64_t OCR_MAX_WORKERS = 4;
// Pages are rendered at twice their nominal size (144 dots per inch).
inline constexpr double OCR_RENDER_SCALE = 2.0;
// A page whose rendering would hold more pixels is rendered at the largest scale that fits.
inline constexpr double OCR_MAX_PAGE_PIXELS = 36e6;
// A text layer larger than this (bytes of UTF-8) fails the file.
inline constexpr std::size_t PDF_MAX_TEXT_BYTES = 64u << 20;

// Reads the PDF's text (pages joined with "\n\n"), `page_count` set, `tables` empty.
// Only `ocr_mode` "auto" allows OCR, which runs when the text layer is too sparse and the engine
// is installed; its text then replaces the text layer. `is_cancelled` (the request's folder) and
// `is_request_cancelled` (the request) are asked on the calling thread before each batch, before
// each page is rendered and after each recognised page; when one answers true, the running engine
// jobs are killed (and reaped) and OCRCancelledError "OCR cancelled for <file name>" is thrown. Each
// engine run is bounded by the page time limit of utils/ocr.h.
// Throws ServiceError (or a subclass) saying what failed when the file cannot be opened, read,
// rendered or recognised. Thread-safe; renders under `pdfium_lock`.
DocumentContents extract_pdf(const std::filesystem::path& path, const std::string& ocr_mode = "auto",
                             const CancelCheck& is_cancelled = {},
                             const CancelCheck& is_request_cancelled = {});

// The number of characters (code points) of `text` that are not whitespace (Python's set).
std::size_t _signal_len(std::string_view text);

// max(THRESHOLD_BASE, page_count * THRESHOLD_PER_PAGE).
std::int64_t _effective_threshold(std::int64_t page_count);

}  // namespace corvane
