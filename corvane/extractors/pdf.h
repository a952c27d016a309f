#pragma once
// PDF text: the text layer, replaced by OCR of the rendered pages when the layer is too sparse.

#include <filesystem>
#include <mutex>
#include <string>

#include "corvane/core/records.h"
#include "corvane/extractors/base.h"

namespace corvane {

// Reads the PDF's text (pages joined with "\n\n"), `page_count` set, `tables` empty.
// Only `ocr_mode` "auto" allows OCR. Throws OCRCancelledError when a check answers true during
// OCR, and ServiceError (or a subclass) when the file cannot be read, rendered or recognised.
DocumentContents extract_pdf(const std::filesystem::path& path, const std::string& ocr_mode = "auto",
                             const CancelCheck& is_cancelled = {},
                             const CancelCheck& is_request_cancelled = {});

}  // namespace corvane
