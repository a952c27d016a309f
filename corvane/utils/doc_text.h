#pragma once
// The single text the service embeds for a document record.

#include "corvane/core/records.h"

namespace corvane {

// The record's chunk texts (stripped, empty ones skipped) in order, joined with "\n", holding at
// most `max_chars` chunk characters (the last one cut to fit; separators not counted), stripped.
// When that is empty: the record's non-empty `topics` joined by single spaces, else "".
// Missing or mistyped keys count as empty; `max_chars` of 0 or less gives no chunk text.
std::string build_doc_text(const Record& record, int max_chars = 4000);

}  // namespace corvane
