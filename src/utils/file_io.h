#pragma once
// Whole-file reads and writes for the desktop program's own files. Failures are I/O error texts
// ("No such file or directory (os error 2)").

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mf {

// Creates `dir` and every missing parent (permission bits 0777 as reduced by the umask).
// An existing directory is success; a file in the way fails with "File exists (os error 17)".
Result<void> create_dir_all(const std::filesystem::path& dir);

// The whole content of `file`; empty when no file exists there (not an error).
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& file);

// The whole content of the regular file `file` (links followed), at most `max_bytes`; empty when
// nothing exists there (not an error). Never waits on a FIFO or a device: the file is opened without
// blocking and refused unless it is a regular file ("not a regular file"); a longer one is refused
// ("larger than {max_bytes} bytes") after reading no more than one byte past the limit.
Result<std::optional<std::string>> read_regular_file_if_exists(const std::filesystem::path& file,
                                                               std::size_t max_bytes);

// Replaces the content of `file` so that a reader sees the old or the new bytes, never a mix, even
// when the program dies half-way: writes a temporary file in the same folder, flushes it to disk and
// renames it over `file`. A new file gets permission bits 0666 as reduced by the umask, a replaced one
// keeps its bits. On failure the old file is untouched and the temporary file is removed.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace mf
