/*
 * Pins the JSON layer from both ends: the exact text the writers produce, and what the strict
 * reader refuses or passes over. Parsing and field access are separate steps, so a repeated key is
 * reported when a field is asked for by name.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"

using namespace pelko;

TEST(Json, WritersKeepDeclaredOrderOrSortKeys) {
  OrderedJson rec;
  rec["id"] = 1;
  rec["kind"] = "x";
  rec["agentId"] = "é";
  EXPECT_EQ(json::compact(rec), R"({"id":1,"kind":"x","agentId":"é"})");
  // The generic form does not keep the order of insertion: the same record comes out sorted by
  // key.
  EXPECT_EQ(json::compact(json::to_generic(rec)), R"({"agentId":"é","id":1,"kind":"x"})");
  EXPECT_EQ(json::pretty(rec), "{\n  \"id\": 1,\n  \"kind\": \"x\",\n  \"agentId\": \"é\"\n}");
  EXPECT_EQ(json::pretty(OrderedJson::array()), "[]");
  // Invalid UTF-8 is replaced, never thrown.
  EXPECT_EQ(json::compact(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

// No conversion takes place: 1.0 is refused as an unsigned integer although its value is whole.
TEST(Json, StrictReaderReportsFieldErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"a":1})", "missing field `b`"},
      {R"({"b":1,"b":2})", "duplicate field `b`"},
      {R"({"b":"x"})", "invalid type for field `b`: expected an unsigned integer"},
      {R"({"b":-1})", "invalid type for field `b`: expected an unsigned integer"},
      {R"({"b":1.0})", "invalid type for field `b`: expected an unsigned integer"},
  };
  for (const auto& c : cases) {
    try {
      Json v = json::parse_strict(c.text);
      json::Fields f(v);
      f.req<std::uint64_t>("b");
      ADD_FAILURE() << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
    }
  }
}

TEST(Json, StrictReaderIgnoresUnknownKeysEvenRepeated) {
  Json v = json::parse_strict(R"({"x":1,"x":2,"b":{"c":1,"c":2},"n":null})");
  json::Fields f(v);
  // A null reads as absent, just like a missing key.
  EXPECT_FALSE(f.opt<std::string>("n"));
  EXPECT_FALSE(f.opt<std::string>("missing"));
  const Json& b = f.req_value("b");
  // The inner repeated "c" passed the parse and the access to `b`; it fails only now that it is
  // looked up.
  EXPECT_THROW(json::Fields(b).find("c"), Error);
}

TEST(Json, StrictReaderRejectsTrailingTextWithPosition) {
  try {
    json::parse_strict(R"({"a":1} x)");
    FAIL();
  } catch (const Error& e) {
    // Checks that a position is given, without fixing the parser's wording.
    EXPECT_NE(e.message().find("column"), std::string::npos) << e.message();
  }
  EXPECT_THROW(json::parse_strict(""), Error);
  EXPECT_EQ(json::parse_strict(" [1, {\"a\": [true]}] ").dump(), R"([1,{"a":[true]}])");
}
