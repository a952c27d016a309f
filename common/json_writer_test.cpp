/*
 * Tests the writer's spacing and member order, UTF-8 passing and repair, null for non-finite
 * numbers, deep nesting, raw numbers, and the UTF-8 helpers for counting, cutting, stripping and
 * checking text.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/utf8.h"

namespace common {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriter, KeepsMemberOrderAndSpacing) {
  // ordered_json must keep "status" before "pid", in insertion order, although sorted order would
  // put them the other way round.
  ordered_json v;
  v["status"] = "ready";
  v["pid"] = 42;
  v["model"] = {{"embedding_model", "m"}, {"device", "auto"}};
  v["list"] = ordered_json::array({1, 2.5, true, nullptr});
  EXPECT_EQ(write_json(v),
            R"({"status": "ready", "pid": 42, "model": {"embedding_model": "m", "device": "auto"}, )"
            R"("list": [1, 2.5, true, null]})");
}

TEST(JsonWriter, WritesNonAsciiAsUtf8AndEscapesControls) {
  // Non-ASCII bytes must come out unchanged, while newline, tab, quote, backslash and the control
  // byte 0x01 are escaped.
  ordered_json v = {{"t", "caf\xC3\xA9 \xE6\x97\xA5\n\t\"\\\x01"}};
  EXPECT_EQ(write_json(v), "{\"t\": \"caf\xC3\xA9 \xE6\x97\xA5\\n\\t\\\"\\\\\\u0001\"}");
}

TEST(JsonWriter, RepairsInvalidUtf8InNamesAndValues) {
  ordered_json v;
  // Invalid sequences in both the key and the value must come out as replacement characters
  // instead of throwing.
  v[std::string("k\xFF")] = std::string("a\xC3(b\xED\xA0\x80");
  EXPECT_EQ(write_json(v), "{\"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(JsonWriter, NonFiniteNumbersBecomeNull) {
  ordered_json v = {{"x", std::nan("")}};
  EXPECT_EQ(write_json(v), R"({"x": null})");
}

TEST(JsonWriter, WritesAnyNestingDepthAndEmptyContainers) {
  constexpr int kDepth = 200000;  // far beyond what a recursive writer survives on a thread's stack
  ordered_json v = ordered_json::object();
  // Each pass wraps the previous value in a new array, so the expected text is 200000 '[' then {}
  // then 200000 ']'.
  for (int i = 0; i < kDepth; ++i) {
    ordered_json outer = ordered_json::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string text = write_json(v);
  EXPECT_EQ(text, std::string(kDepth, '[') + "{}" + std::string(kDepth, ']'));
  // Empty containers close on the pass after they open, giving [] and {} with no separator inside.
  EXPECT_EQ(write_json(ordered_json{{"a", ordered_json::array()}, {"b", ordered_json::object()}}),
            R"({"a": [], "b": {}})");
}

TEST(JsonWriter, RawNumberIsWrittenAsItsText) {
  ordered_json v;
  // Both values are beyond the 64-bit range, so only their raw text carries them exactly.
  v["id"] = raw_number("123456789012345678901234");
  v["n"] = raw_number("-98765432109876543210");
  EXPECT_EQ(write_json(v), R"({"id": 123456789012345678901234, "n": -98765432109876543210})");
}

TEST(Utf8, CountsAndCutsInCodePoints) {
  const std::string s = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80z";  // a é 日 😀 z
  EXPECT_EQ(cp_length(s), 5u);
  EXPECT_EQ(cp_prefix(s, 3), "a\xC3\xA9\xE6\x97\xA5");
  EXPECT_EQ(cp_substr(s, 3, 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(cp_substr(s, 4), "z");
  // A start past the last code point gives an empty text rather than failing.
  EXPECT_EQ(cp_substr(s, 9), "");
  EXPECT_EQ(cp_prefix(s, 100), s);
}

TEST(Utf8, StripUsesPythonWhitespace) {
  EXPECT_EQ(strip("\xE3\x80\x80 \t x y \xC2\xA0\x1F"), "x y");
  EXPECT_EQ(strip("   "), "");
  EXPECT_TRUE(is_space(0x85));
  EXPECT_FALSE(is_space(0x200B));
}

TEST(Utf8, DropsOrRepairsInvalidBytes) {
  // drop_invalid_utf8 removes the bad bytes outright, leaving only the letters, while repair_utf8
  // puts a replacement character in their place.
  EXPECT_EQ(drop_invalid_utf8("a\xFF"
                              "b\xE2\x82"),
            "ab");
  EXPECT_EQ(repair_utf8("a\xE2\x82"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));
}

}  // namespace
}  // namespace common
