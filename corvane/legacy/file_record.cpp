/*
 * Builds the records the service writes for files: a stat call supplies times and size,
 * begin_file_record sets the common head keys, and build_record adds the document keys with chunks
 * cut by chunk_text_word_overlap. Keys are assigned in the order the records show them. Text
 * chunks and then table chunks share one running chunkId.
 */
#include "corvane/legacy/file_record.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/io_error.h"
#include "common/utf8.h"
#include "corvane/core/errors.h"
#include "corvane/utils/mime.h"
#include "corvane/utils/paths.h"
#include "corvane/utils/timestamps.h"

namespace corvane {
namespace {

struct FileStatus {
  FileTimes times;
  std::int64_t size = 0;
};

// stat follows symbolic links; ENOENT and ENOTDIR both mean a missing path and become
// FileNotFoundError, any other errno a ServiceError with the system text. errno is copied at once
// so later calls cannot change it.
FileStatus file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) throw FileNotFoundError("File not found: " + path.string());
    throw ServiceError(fmt::format("Cannot examine {}: {}", path.string(), common::io_error_text(error)));
  }
  FileStatus status;
  // createdAt comes from st_ctim, the status-change time, not a birth time; both times keep their
  // nanosecond fraction.
  status.times.created_at = iso_z(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  status.times.modified_at = iso_z(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  status.size = static_cast<std::int64_t>(st.st_size);
  return status;
}

Record chunk_object(const char* type, int id, std::string text) {
  Record chunk;
  chunk["chunkType"] = type;
  chunk["chunkId"] = id;
  chunk["page"] = nullptr;
  chunk["heading"] = nullptr;
  chunk["section"] = nullptr;
  chunk["bbox"] = nullptr;
  // Only table chunks carry a label; every other type gets null, so each chunk has the same eight
  // keys.
  chunk["label"] = std::string_view(type) == "table" ? Record("table") : Record(nullptr);
  chunk["text"] = std::move(text);
  return chunk;
}

}  // namespace

FileTimes file_time_info(const std::filesystem::path& path) {
  return file_status(path).times;
}

std::string guess_mime(const std::filesystem::path& path) {
  const std::string suffix = path_suffix(path);
  // A path without an extension skips the registry lookup and gets the generic type.
  if (!suffix.empty()) {
    if (auto type = MimeRegistry::system().type_for_extension(suffix)) return *type;
  }
  return "application/octet-stream";
}

Record begin_file_record(const std::filesystem::path& path, std::string_view file_type) {
  const FileStatus status = file_status(path);
  const std::string full_path = normalize_path_text(path.string());
  const std::size_t slash = full_path.rfind('/');
  Record record;
  record["type"] = "file";
  // The name is what follows the last '/' of the normalized text, or the whole text when it has no
  // slash; the test passes a "//./" path and gets the plain file name back.
  record["name"] = slash == std::string::npos ? full_path : full_path.substr(slash + 1);
  record["fullPath"] = full_path;
  record["createdAt"] = status.times.created_at;
  record["modifiedAt"] = status.times.modified_at;
  record["mimeType"] = guess_mime(path);
  record["fileType"] = file_type;
  record["fileSizeBytes"] = status.size;
  return record;
}

std::vector<std::string> chunk_text_word_overlap(std::string_view text, int max_chars, int word_overlap) {
  if (max_chars < 1) throw ValueError(fmt::format("max_chars must be at least 1, got {}", max_chars));
  const std::size_t limit = static_cast<std::size_t>(max_chars);
  // Works on code points, so the limit counts characters, not UTF-8 bytes: "éééé" measures 4
  // though it is 8 bytes.
  const std::u32string cps = common::to_u32(text);
  const std::u32string_view all(cps);

  std::vector<std::string> chunks;
  std::vector<std::u32string_view> current;
  std::size_t length = 0;  // of current's words joined by single spaces

  const auto emit = [&] {
    std::u32string joined;
    joined.reserve(length);
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (i > 0) joined.push_back(U' ');
      joined.append(current[i]);
    }
    chunks.push_back(common::to_utf8(joined));
  };
  // Adds a word or piece that fits in a chunk of its own.
  const auto place = [&](std::u32string_view w) {
    // Pieces land here after the carried words; a piece joins them only if it fits. Otherwise the
    // carried run is emitted again as a chunk of its own, which is why chunks repeat in the tests.
    if (!current.empty() && length + 1 + w.size() <= limit) {
      current.push_back(w);
      length += 1 + w.size();
      return;
    }
    if (!current.empty()) emit();
    current.assign(1, w);
    length = w.size();
  };

  std::size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && common::is_space(all[i])) ++i;
    if (i == all.size()) break;
    std::size_t j = i;
    while (j < all.size() && !common::is_space(all[j])) ++j;
    const std::u32string_view w = all.substr(i, j - i);
    i = j;

    // The joining space counts only when current already holds a word. With limit 10, "aaaa bbbb"
    // has length 9; "cccc" needs 5, 14 > 10, so the chunk is emitted.
    const std::size_t add = w.size() + (current.empty() ? 0 : 1);
    if (length + add <= limit) {
      current.push_back(w);
      length += add;
      continue;
    }
    // The current chunk is full: emit it and carry its last words into the next one.
    if (!current.empty()) {
      emit();
      // Carry is min(overlap, words in the chunk). With overlap 1 after "aaaa bbbb", the next
      // chunk starts as "bbbb" with length 4, recounted as the words plus one space between each
      // pair.
      const std::size_t carry =
          word_overlap > 0 ? std::min(static_cast<std::size_t>(word_overlap), current.size()) : 0;
      current.erase(current.begin(), current.end() - static_cast<std::ptrdiff_t>(carry));
      length = 0;
      for (const auto& c : current) length += c.size();
      if (!current.empty()) length += current.size() - 1;
    }
    // A word over the limit is sliced from its start into limit-sized pieces: "cdefghij" at limit
    // 5 gives "cdefg" and "hij". Each piece is placed like a word, so the last one may take later
    // words.
    if (w.size() > limit) {
      for (std::size_t start = 0; start < w.size(); start += limit) place(w.substr(start, limit));
    } else {
      place(w);
    }
  }
  // Flushes the last chunk; empty or whitespace-only text collected nothing, so it gives no
  // chunks.
  if (!current.empty()) emit();
  return chunks;
}

Record build_record(const std::filesystem::path& path, const DocumentContents& contents, int max_chars,
                    int word_overlap) {
  Record record = begin_file_record(path, "document");
  Record chunks = Record::array();
  int next_id = 0;
  for (auto& piece : chunk_text_word_overlap(contents.text, max_chars, word_overlap)) {
    chunks.push_back(chunk_object("text", next_id++, std::move(piece)));
  }
  for (const auto& table : contents.tables) {
    // An empty table makes no chunks but still counts in tableChunkCount and hasTables, which read
    // the tables list itself.
    if (table.empty()) continue;
    for (auto& piece : chunk_text_word_overlap(table, max_chars, word_overlap)) {
      chunks.push_back(chunk_object("table", next_id++, std::move(piece)));
    }
  }
  // pageCount stays null unless the contents carry one.
  record["pageCount"] = contents.page_count ? Record(*contents.page_count) : Record(nullptr);
  record["tableChunkCount"] = static_cast<std::int64_t>(contents.tables.size());
  record["figureChunkCount"] = 0;
  record["topics"] = Record::array();
  record["hasTables"] = !contents.tables.empty();
  record["chunks"] = std::move(chunks);
  record["warnings"] = Record::array();
  return record;
}

}  // namespace corvane
