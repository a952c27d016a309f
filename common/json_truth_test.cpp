/*
 * Checks json_truthy across every JSON kind: null, false, zero, and empty texts, lists and objects
 * are false, and anything else is true, including NaN, the text "0" and a raw number.
 */
#include "common/json_truth.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json_writer.h"

namespace common {
namespace {

using nlohmann::ordered_json;

TEST(JsonTruthy, EmptyAndZeroValuesAreFalse) {
  const std::pair<ordered_json, bool> cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {0u, false},
      {0.0, false},
      {-1, true},
      {18446744073709551615u, true},
      {0.5, true},
      {std::nan(""), true},
      {"", false},
      {"0", true},
      {ordered_json::array(), false},
      {ordered_json::array({0}), true},
      {ordered_json::object(), false},
      {ordered_json{{"a", nullptr}}, true},
      {raw_number("123456789012345678901234"), true},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(json_truthy(value), want) << value.dump();
  // A default-constructed plain json is null, so these two lines also exercise the template's
  // nlohmann::json instantiation.
  EXPECT_FALSE(json_truthy(nlohmann::json()));
  EXPECT_TRUE(json_truthy(nlohmann::json("x")));
}

}  // namespace
}  // namespace common
