#include "corvane/extractors/pdf.h"

#include "corvane/core/errors.h"

namespace corvane {

DocumentContents extract_pdf(const std::filesystem::path&, const std::string&, const CancelCheck&,
                             const CancelCheck&) {
  throw ServiceError("PDF reading is not available");
}

}  // namespace corvane
