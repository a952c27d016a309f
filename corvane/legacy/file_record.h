#pragma once
// File records: the keys every file record of the service starts with, the chunker and the
// document record. The presentation and spreadsheet processors build on the same head.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/records.h"

namespace corvane {

// The file's status-change and modification times as ISO-8601 UTC "Z" texts (fraction kept).
struct FileTimes {
  std::string created_at;
  std::string modified_at;
};

// One status call on the file (links followed). Throws FileNotFoundError "File not found: <path>"
// when the file vanished, ServiceError with the system's message when it cannot be examined.
FileTimes file_time_info(const std::filesystem::path& path);

// The registry's standard type for the file name's extension, else "application/octet-stream".
std::string guess_mime(const std::filesystem::path& path);

// A file record holding its common keys, in order: `type` ("file"), `name`, `fullPath` (the
// path's normal form), `createdAt`, `modifiedAt`, `mimeType`, `fileType` (as given) and
// `fileSizeBytes`, from one status call. Throws as `file_time_info`.
Record begin_file_record(const std::filesystem::path& path, std::string_view file_type);

// Cuts the text into chunks of at most `max_chars` characters rebuilt from its words (runs of
// non-whitespace joined by single spaces); consecutive chunks share up to `word_overlap` words
// (none when it is 0 or less); a word longer than `max_chars` is cut into pieces. An empty or
// whitespace-only text gives no chunks. Throws ValueError when `max_chars` is below 1.
std::vector<std::string> chunk_text_word_overlap(std::string_view text, int max_chars = 1800,
                                                 int word_overlap = 10);

// The document record of a file: the common keys, then `pageCount`, `tableChunkCount` (number
// of tables), `figureChunkCount` (0), `topics` ([]), `hasTables`, `chunks` (text chunks, then
// table chunks table by table, one `chunkId` counter) and `warnings` ([]).
// Throws as `begin_file_record` and `chunk_text_word_overlap`.
Record build_record(const std::filesystem::path& path, const DocumentContents& contents, int max_chars,
                    int word_overlap);

}  // namespace corvane
