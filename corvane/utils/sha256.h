#pragma once
// SHA-256 digests of files, for the content digest of presentation and spreadsheet records.

#include <filesystem>
#include <string>

namespace corvane {

// The file read in blocks of 1 MiB. Throws ServiceError with the system's message when the file
// cannot be opened or read.
std::string sha256_file(const std::filesystem::path& path);

}  // namespace corvane
