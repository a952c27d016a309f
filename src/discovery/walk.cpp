#include "discovery/walk.h"

#include <sys/stat.h>

namespace mf {

std::optional<FileStamp> walked_file(const FTSENT& entry) {
  switch (entry.fts_info) {
    case FTS_F:
    case FTS_SL:
    case FTS_SLNONE:
      break;
    default:
      return std::nullopt;
  }
  // A regular file, or a link that may lead to one (the test follows the link).
  struct stat info {};
  if (::stat(entry.fts_path, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return file_stamp_of(info);
}

}  // namespace mf
