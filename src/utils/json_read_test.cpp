/*
 * Tests the depth limit of parsing, the text of other parse errors, and the watcher passed to
 * parse_bounded.
 */
#include "utils/json_read.h"

#include <gtest/gtest.h>

#include <string>

namespace mf::json_read {
namespace {

// For depth 3 and square brackets this gives "[[[]]]".
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReadBounded, KeepsDocumentsUpToTheLimitAndRefusesDeeperOnesWhileParsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly kMaxJsonDepth levels parse; one more is refused with too_deep_text.
  const Case cases[] = {
      {nested(kMaxJsonDepth, '[', ']'), true},
      {nested(kMaxJsonDepth + 1, '[', ']'), false},
      {R"({"a":{"b":[1,{"c":true}]}})", true},
      // Far past any stack: refused at the first level past the limit, never built or walked.
      {nested(1'000'000, '[', ']'), false},
      {std::string(1'000'000, '['), false},
      {[] {
         std::string text;
         // Opens 200,000 nested objects, each with a key, then closes them all after the innermost
         // value 1.
         for (int i = 0; i < 200'000; ++i) text += "{\"a\":";
         return text + "1" + std::string(200'000, '}');
       }(),
       false},
  };
  for (const auto& c : cases) {
    const auto parsed = try_parse_bounded(c.text);
    // Prints only the first 60 characters, so a failure does not dump a megabyte of brackets.
    EXPECT_EQ(parsed.ok(), c.ok) << c.text.substr(0, 60);
    if (!c.ok && !parsed.ok()) {
      EXPECT_EQ(parsed.error(), too_deep_text(kMaxJsonDepth));
    }
  }
}

TEST(JsonReadBounded, OtherParseErrorsKeepTheParsersWords) {
  // A document cut off after a key is a plain parse error, not a depth failure.
  const auto parsed = try_parse_bounded("{\"a\": ");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
}

TEST(JsonReadBounded, TheWatcherSeesEveryEventAndMayRefuse) {
  int keys = 0;
  const auto value = parse_bounded(R"({"a":1,"b":{"c":2}})", kMaxJsonDepth,
                                   [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
                                     if (event == nlohmann::json::parse_event_t::key) ++keys;
                                     return true;
                                   });
  // Three keys, including the nested "c": the watcher sees events at every depth.
  EXPECT_EQ(keys, 3);
  EXPECT_EQ(value["b"]["c"], 2);
  EXPECT_THROW(parse_bounded("[1]", kMaxJsonDepth,
                             [](int, nlohmann::json::parse_event_t, nlohmann::json&) -> bool {
                               throw JsonReadError("refused");
                             }),
               JsonReadError);
}

}  // namespace
}  // namespace mf::json_read
