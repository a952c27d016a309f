#pragma once
// SHA-256 (FIPS 180-4) of a byte string, for the checksum test of single-file models.

#include <string>
#include <string_view>

namespace mf {

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace mf
