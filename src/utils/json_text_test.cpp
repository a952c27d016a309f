/*
 * Tests key sorting and the exact text of compact and pretty JSON.
 */
#include "utils/json_text.h"

#include <gtest/gtest.h>

namespace mf {
namespace {

TEST(JsonText, FreeFormMapsSortTheirKeysByteWiseAtEveryLevel) {
  const auto value = nlohmann::json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"Z":0},"\u00e9":2,"B":3})");
  // Byte order puts "B" (0x42) before "a" and "b", and the two-byte UTF-8 key after every ASCII
  // key.
  EXPECT_EQ(compact_json(sorted_keys(value)),
            "{\"B\":3,\"a\":{\"Z\":0,\"z\":[{\"x\":2,\"y\":1}]},\"b\":1,\"\xC3\xA9\":2}");
}

TEST(JsonText, KeepsTheScalarsAsTheyAre) {
  const auto value = nlohmann::json::parse(R"([1, -2, 18446744073709551615, 1.5, true, null, "s"])");
  // 18446744073709551615 is the largest 64-bit unsigned value; it comes back exact, not as a
  // float.
  EXPECT_EQ(compact_json(sorted_keys(value)), R"([1,-2,18446744073709551615,1.5,true,null,"s"])");
}

TEST(JsonText, PrettyFormIndentsByTwoWithoutAFinalLineFeed) {
  nlohmann::ordered_json record;
  record["list"] = {"x", "y"};
  record["empty"] = nlohmann::ordered_json::array();
  record["map"] = nlohmann::ordered_json::object();
  record["none"] = nullptr;
  EXPECT_EQ(
      pretty_json(record),
      "{\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n  \"map\": {},\n  \"none\": null\n}");
}

TEST(JsonText, WritesNonAsciiUnescapedAndRepairsInvalidBytes) {
  nlohmann::ordered_json record;
  record["t"] = std::string("caf\xC3\xA9\n\x01 \xFF");
  // The line feed and byte 0x01 are escaped, the two-byte character is kept as is, and 0xFF
  // becomes EF BF BD, the UTF-8 replacement character.
  EXPECT_EQ(compact_json(record), "{\"t\":\"caf\xC3\xA9\\n\\u0001 \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace mf
