/*
 * Checks that io_error_text gives the system's message with the error number appended, both for
 * plain errno values and for a generic-category error code.
 */
#include "common/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace common {
namespace {

TEST(IoErrorText, AppendsTheErrorNumber) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(io_error_text(std::error_code(EEXIST, std::generic_category())), "File exists (os error 17)");
}

}  // namespace
}  // namespace common
