#pragma once
// Presentation records: one slide chunk per slide of a PPTX or ODP file, placeholders for legacy
// PPT and Keynote files. Each reader lives in a file of its own (pptx_reader.cpp, odp_reader.cpp).
//
// Safe to call from several threads at once; nothing is shared. ZIP members are read under
// ZipLimits: a member past a cap fails the file (a warning is logged), never the service.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/records.h"

namespace corvane::presentation {

// What a reader gives: the slide chunks in slide order and the totals.
struct ReaderResult {
  Record chunks = Record::array();
  std::int64_t slide_count = 0;
  std::int64_t image_count = 0;
  std::int64_t video_count = 0;
};

// The presentation record: the common file keys, `slideCount`, `imageCount`, `videoCount`,
// `topics` ([]), `chunks`, `warnings` ([]) and, when `compute_hash`, `sha256` last.
// `level` is "low", "medium" or "high" (anything else reads as "low"); `extension` has its dot,
// any case (the path's suffix when absent). Throws the reader's error, FileNotFoundError or
// ServiceError when the file cannot be examined or read.
Record build_record(const std::filesystem::path& path, std::string_view level, bool compute_hash,
                    const std::optional<std::string>& extension);

// Dispatches on the lower-cased extension: ".pptx", ".odp", ".ppt", ".key"; any other gives no
// chunks and zero counts.
ReaderResult extract_presentation(const std::filesystem::path& path, std::string_view level,
                                  const std::optional<std::string>& extension);

// Office Open XML presentations. Throws ServiceError when the package, its presentation part or
// one of its slides cannot be read.
ReaderResult extract_pptx(const std::filesystem::path& path, std::string_view level);

// OpenDocument presentations. A file that cannot be opened gives the single chunk
// "ODP file could not be opened."; a member past a cap throws ServiceError.
ReaderResult extract_odp(const std::filesystem::path& path, std::string_view level);

// Placeholders; the file is not opened.
ReaderResult extract_ppt(const std::filesystem::path& path, std::string_view level);
ReaderResult extract_key(const std::filesystem::path& path, std::string_view level);

// The slide heading: the first text part of at most 10 whitespace-separated words, else
// "Slide <number>". `first_only` looks at the first part alone (the ODP rule).
std::string slide_heading(const std::vector<std::string>& parts, std::int64_t number, bool first_only);

}  // namespace corvane::presentation
