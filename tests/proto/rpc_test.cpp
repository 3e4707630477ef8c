/*
 * Pins down how request text is parsed and how replies, errors and notifications are written as
 * JSON-RPC frames. Accepted requests are compared field by field, while refused ones go through a
 * helper that turns the thrown error into its message, so the wording and the position are both
 * part of the contract. Frames are compared as whole strings, which makes key order and spacing
 * count too. The last test covers the step between the two, where an exception becomes the error
 * that a reply carries.
 */
#include "proto/rpc.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/base/error.hpp"

using namespace pelko;
using namespace pelko::proto;

namespace {

// The reader's message for a text, or "read" when it reads.
std::string reading(const std::string& text) {
  try {
    read_request(text);
    return "read";
  } catch (const Error& e) {
    // Only pelko's Error is turned into text; an exception of another type escapes and fails the
    // test.
    return e.message();
  }
}

// The arrays sit inside the request object, so the real depth is one more than `arrays`: 126 gives
// 127 levels and is read, 127 gives 128 and is refused. The text before the first bracket is 23
// characters long, which puts the 127th bracket at column 150.
std::string nested(std::size_t arrays) {
  return R"({"method":"m","params":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

}  // namespace

TEST(ReadRequest, ReadsBothFormsAndIgnoresWhatIsNotTheRequests) {
  // A null id counts as no id, but 0, false and "" are real ids and must not be lost to a
  // truthiness test. A repeated key is tolerated in fields the reader ignores and inside params,
  // where the last value wins. The array form is read by position: id, method, params.
  struct Case {
    std::string text;
    std::optional<Json> id;
    std::string method;
    Json params;
  } cases[] = {
      {R"({"method":"ping"})", std::nullopt, "ping", nullptr},
      {R"({"id":null,"method":"ping"})", std::nullopt, "ping", nullptr},
      {R"({"id":1,"method":"ping","jsonrpc":"1.0"})", 1, "ping", nullptr},
      {R"({"jsonrpc":"2.0","jsonrpc":5,"method":"ping","id":"a"})", "a", "ping", nullptr},
      {R"({"id":0,"method":"m","params":{"a":1,"a":2}})", 0, "m", Json{{"a", 2}}},
      {R"({"id":false,"method":"m","params":[1,{"x":null}],"extra":{"deep":[[]]}})", false, "m",
       Json::parse(R"([1,{"x":null}])")},
      {" \t\r\n{\"id\":\"\",\"method\":\"m\"}\n", "", "m", nullptr},
      {R"([3,"ping"])", 3, "ping", nullptr},
      {R"([null,"ping",{"a":[]}])", std::nullopt, "ping", Json::parse(R"({"a":[]})")},
      {R"({"id":{"method":1,"id":2},"method":"m"})", Json::parse(R"({"id":2,"method":1})"), "m",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Request r = read_request(c.text);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.params, c.params);
  }
}

TEST(ReadRequest, RefusesWithTheFaultAndWhereItIs) {
  // Columns count from 1, and in bytes: the three-byte BOM is reported at column 3. A repeated
  // field is reported at the end of its second key, a missing one at the closing brace, so
  // `{"id":1} x` gives the missing method at column 8 and not the trailing text after it.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"id":7,"method":"ping","method":"ping"})",
       "duplicate field `method` at line 1 column 32"},
      {R"({"id":1,"id":2,"method":"ping"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1})", "missing field `method` at line 1 column 8"},
      {"{\n  \"id\": 1\n}", "missing field `method` at line 3 column 1"},
      {R"({"method":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"([{"method":"ping"},{"method":"ping"}])",
       "invalid type: map, expected a string at line 1 column 37"},
      {R"("ping")", R"(invalid type: string "ping", expected struct Request at line 1 column 6)"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Request at line 1 column 3"},
      {"[1]", "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
      {R"([1,"m",null,4])", "invalid length 4, expected fewer elements in array at line 1 column 14"},
      {R"({"method":"ping"} x)", "trailing characters at line 1 column 19"},
      {R"({"method":"ping"}{"method":"ping"})", "trailing characters at line 1 column 18"},
      {R"({"id":1} x)", "missing field `method` at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"method":)", "EOF while parsing a value at line 1 column 10"},
      {"\xEF\xBB\xBF{\"method\":\"ping\"}",
       "syntax error while parsing value - invalid literal; last read: '<U+FEFF>' at line 1 "
       "column 3"},
      {R"({"id":1e400,"method":"ping"})", "number overflow parsing '1e400' at line 1 column 11"},
      {nested(126), "read"},
      {nested(127), "recursion limit exceeded at line 1 column 150"},
  };
  for (const auto& c : cases) EXPECT_EQ(reading(c.text), c.message) << c.text;
  // Only the position is pinned here, not the parser's wording.
  EXPECT_TRUE(reading("{x}").ends_with(" at line 1 column 2")) << reading("{x}");
}

TEST(Frames, AreCompactWithSortedKeysAtEveryDepth) {
  // Filled with name before id, so the sorted output shows that insertion order is dropped.
  OrderedJson record = OrderedJson::object();
  record["name"] = "é\n";
  record["id"] = 1;
  EXPECT_EQ(response(Json::parse(R"({"method":1,"id":2})"), json::to_generic(record)),
            R"({"id":{"id":2,"method":1},"jsonrpc":"2.0","result":{"id":1,"name":"é\n"}})");
  // An absent id is written as null, not left out.
  EXPECT_EQ(error_response(nullptr, RpcError(kParseError, "")),
            R"({"error":{"code":-32700,"message":""},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(error_response("x", RpcError(kAuthRequired, "authentification requise")),
            R"({"error":{"code":-32001,"message":"authentification requise"},"id":"x",)"
            R"("jsonrpc":"2.0"})");
  EXPECT_EQ(notification("event", Json::parse(R"({"b":[{"d":1,"C":2}],"a":true})")),
            R"({"jsonrpc":"2.0","method":"event","params":{"a":true,"b":[{"C":2,"d":1}]}})");
}

TEST(RpcErrorFrom, KeepsTheOutermostMessageOnly) {
  // The inner error is the cause; its text must not reach the reply.
  RpcError e = RpcError::from(Error("impossible d'écrire", Error("disque plein")));
  EXPECT_EQ(e.code, kInternal);
  EXPECT_EQ(e.message, "impossible d'écrire");
  EXPECT_EQ(RpcError::from(std::runtime_error("brut")).message, "brut");
}
