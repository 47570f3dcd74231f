#include "base/json.h"

#include <gtest/gtest.h>

namespace korvan::json {
namespace {

std::string parse_error(std::string_view text) {
  auto doc = parse(text);
  if (doc) return "(parsed)";
  return doc.error().message();
}

TEST(JsonParse, SyntaxErrorTexts) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {"{", "EOF while parsing an object"},
      {"{\"a\"", "EOF while parsing an object"},
      {"{\"a\":", "EOF while parsing a value"},
      {"{\"a\":1,", "EOF while parsing a value"},
      {"{\"a\":1", "EOF while parsing an object"},
      {"[", "EOF while parsing a list"},
      {"[1,", "EOF while parsing a value"},
      {"[1", "EOF while parsing a list"},
      {"\"abc", "EOF while parsing a string"},
      {"{} {}", "trailing characters"},
      {"{\"type\":\"status\"}\n{\"type\":\"status\"}", "trailing characters"},
      {"1 2", "trailing characters"},
      {"{}x", "trailing characters"},
      {"[] ,", "trailing characters"},
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"{1:2}", "key must be a string"},
      {"{\"a\" 1}", "expected `:`"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
      {"[1 2]", "expected `,` or `]`"},
      {"tru", "expected ident"},
      {"nul", "expected ident"},
      {"x", "expected value"},
      {"NaN", "expected value"},
      {"[,1]", "expected value"},
      {"'a'", "expected value"},
      {"// note\n{}", "expected value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"-", "invalid number"},
      {"1.", "invalid number"},
      {"1e", "invalid number"},
      {"1e400", "number out of range"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\u12\"", "invalid escape"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape"},
      {"\"\xFF\"", "invalid unicode code point"},
      {std::string("{}\0", 3), "trailing characters"},
      {std::string("{}\0{\"a\":", 8), "trailing characters"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string("[1,\0 2]", 7), "EOF while parsing a value"},
      {std::string("\0", 1), "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.want) << c.in;
}

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAround) {
  const char* ok[] = {"{}", " \t\r\n{\"a\": [1, -2, 3.5, true, null, \"x\"]} \r\n", "0", "\"\"", "[]", "null",
                      "-9223372036854775808", "18446744073709551615", "{\"\\u00e9\\ud83d\\ude00\": 1}"};
  for (const char* text : ok) EXPECT_TRUE(parse(text)) << text << ": " << parse_error(text);
  auto doc = parse("{\"\\u00e9\\ud83d\\ude00\": \"a\\nb\"}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().begin().key(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(doc->root().begin().value(), "a\nb");
}

TEST(JsonParse, NestingLimitIs128) {
  auto nested_arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto nested_objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(parse(nested_arrays(128)));
  EXPECT_EQ(parse_error(nested_arrays(129)), "recursion limit exceeded");
  EXPECT_TRUE(parse(nested_objects(128)));
  EXPECT_EQ(parse_error(nested_objects(129)), "recursion limit exceeded");
  EXPECT_EQ(parse_error(nested_arrays(100000)), "recursion limit exceeded");
  // Depth is nesting, not count: many siblings are fine.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_TRUE(parse(wide));
}

TEST(JsonParse, SyntaxErrorsCarryTheirLocation) {
  struct Case {
    std::string in;
    Location at;
  };
  const Case cases[] = {
      {"{} x", {1, 4}},
      {"{\n\"a\":", {2, 4}},
      {"[1,]", {1, 4}},
      {"", {1, 0}},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.in);
    ASSERT_FALSE(doc) << c.in;
    const Location* at = doc.error().find<Location>();
    ASSERT_NE(at, nullptr) << c.in;
    EXPECT_EQ(*at, c.at) << c.in;
  }
  EXPECT_EQ(with_location("trailing characters", {1, 4}), "trailing characters at line 1 column 4");
  auto doc = parse("  {\"a\": 1}  \n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->end(), (Location{1, 10}));
}

TEST(JsonReader, KnownKeyTwiceIsRefusedUnknownKeyTwiceIsIgnored) {
  struct Case {
    std::string in;
    std::string want;  // empty: reads fine
  };
  const Case cases[] = {
      {R"({"agent_id":"a","x":1,"x":2})", ""},
      {R"({"agent_id":"a","agent_id":"b"})", "duplicate field `agent_id`"},
      {R"({"agent_id":"a","enrolled":true,"enrolled":false})", "duplicate field `enrolled`"},
      // A duplicate of an optional key is refused even when its values are null.
      {R"({"agent_id":"a","enrolled":null,"enrolled":null})", "duplicate field `enrolled`"},
      {R"({"agent_id":"a","skip":1,"skip":2})", "duplicate field `skip`"},
      {R"({"enrolled":true})", "missing field `agent_id`"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.in);
    ASSERT_TRUE(doc) << c.in;
    ObjectReader r(*doc);
    auto id = r.required<std::string>("agent_id");
    r.optional<bool>("enrolled");
    r.known("skip");
    auto st = r.finish();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.in << ": " << st.error().message();
      EXPECT_EQ(id, "a");
    } else {
      ASSERT_FALSE(st) << c.in;
      EXPECT_EQ(st.error().message(), c.want) << c.in;
    }
  }
}

TEST(JsonReader, DuplicatesAreTrackedPerObject) {
  auto doc = parse(R"({"list":[{"a":1},{"a":1,"a":2}],"p":{"k":1,"k":2},"z":{"k":1,"k":2},"z":{"k":3}})");
  ASSERT_TRUE(doc);
  const Value& root = doc->root();
  EXPECT_EQ(doc->duplicates_of(root["list"][0]), nullptr);
  ASSERT_NE(doc->duplicates_of(root["list"][1]), nullptr);
  EXPECT_EQ(*doc->duplicates_of(root["list"][1]), std::set<std::string>{"a"});
  EXPECT_EQ(*doc->duplicates_of(root), std::set<std::string>{"z"});
  // The value given last is kept; what was repeated inside the replaced one is forgotten.
  EXPECT_EQ(root["z"]["k"], 3);
  EXPECT_EQ(doc->duplicates_of(root["z"]), nullptr);

  ObjectReader r(*doc);
  const Value* p = r.member("p");
  ASSERT_NE(p, nullptr);
  ObjectReader inner(*doc, *p);
  inner.required<int64_t>("k");
  EXPECT_EQ(inner.finish().error().message(), "duplicate field `k`");

  // Copies and moves keep the record of repeated keys.
  Document copy = *doc;
  EXPECT_EQ(*copy.duplicates_of(copy.root()["list"][1]), std::set<std::string>{"a"});
  Document moved = std::move(copy);
  EXPECT_EQ(*moved.duplicates_of(moved.root()), std::set<std::string>{"z"});
  ObjectReader again(moved);
  again.required<Value>("z");
  EXPECT_EQ(again.finish().error().message(), "duplicate field `z`");
}

// An object of 80,000 keys: a reader that looked keys up linearly while building the tree would
// take tens of seconds here. The duplicate at the very end is still seen, and the value given
// last is the one kept, in the place the key first had.
TEST(JsonReader, LargeObjectsKeepTheirRules) {
  constexpr int kKeys = 80'000;
  std::string text = R"({"agent_id":"first",)";
  for (int i = 0; i < kKeys; ++i) text += "\"key" + std::to_string(i) + "\":{\"n\":" + std::to_string(i) + "},";
  text += R"("agent_id":"last","key7":{"n":-7}})";
  auto doc = parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  const Value& root = doc->root();
  ASSERT_EQ(root.size(), static_cast<size_t>(kKeys + 1));
  EXPECT_EQ(root.begin().key(), "agent_id");
  EXPECT_EQ(root["agent_id"], "last");
  EXPECT_EQ(root["key7"]["n"], -7);
  EXPECT_EQ(root["key79999"]["n"], 79999);
  EXPECT_EQ(*doc->duplicates_of(root), (std::set<std::string>{"agent_id", "key7"}));

  ObjectReader r(*doc);
  r.required<std::string>("agent_id");
  EXPECT_EQ(r.finish().error().message(), "duplicate field `agent_id`");
  ObjectReader last(*doc, root["key79999"]);
  EXPECT_EQ(last.required<int64_t>("n"), 79999);
  EXPECT_TRUE(last.finish());
}

TEST(JsonReader, NullCountsAsAbsentOnlyForOptionalReads) {
  auto doc = parse(R"({"tenant_id":null,"enrolled":null,"nested":null})");
  ASSERT_TRUE(doc);
  ObjectReader r(*doc);
  EXPECT_EQ(r.optional<std::string>("tenant_id"), std::nullopt);
  EXPECT_EQ(r.optional<std::string>("absent"), std::nullopt);
  EXPECT_EQ(r.member("nested"), nullptr);
  EXPECT_EQ(r.member("absent"), nullptr);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.required<bool>("enrolled"), std::nullopt);
  EXPECT_EQ(r.finish().error().message(), "invalid type: null, expected a boolean");
}

TEST(JsonReader, FirstErrorWinsAndNonObjectsAreRefused) {
  auto doc = parse(R"({"b":"x"})");
  ASSERT_TRUE(doc);
  ObjectReader r(*doc);
  r.required<int64_t>("a");
  r.required<int64_t>("b");
  EXPECT_EQ(r.finish().error().message(), "missing field `a`");

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"[1]", "invalid type: sequence, expected a map"},
      {"\"x\"", "invalid type: string \"x\", expected a map"},
      {"null", "invalid type: null, expected a map"},
  };
  for (const auto& c : cases) {
    auto d = parse(c.in);
    ASSERT_TRUE(d);
    ObjectReader reader(*d);
    EXPECT_EQ(reader.required<std::string>("a"), std::nullopt);
    EXPECT_EQ(reader.finish().error().message(), c.want);
  }
  auto d = parse("7");
  ObjectReader named(*d, d->root(), "struct AgentIdentity");
  EXPECT_EQ(named.finish().error().message(), "invalid type: integer `7`, expected struct AgentIdentity");
}

template <class T>
std::string convert_error(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return "parse: " + doc.error().message();
  auto r = convert<T>(doc->root());
  return r ? "(ok)" : r.error().message();
}

TEST(JsonConvert, IntegersRefuseFractionsExponentsAndOutOfRange) {
  struct Case {
    std::string in, want;
    std::string (*run)(std::string_view);
  };
  const Case cases[] = {
      {"4294967295", "(ok)", convert_error<uint32_t>},
      {"0", "(ok)", convert_error<uint32_t>},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", convert_error<uint32_t>},
      {"-1", "invalid value: integer `-1`, expected u32", convert_error<uint32_t>},
      {"1.5", "invalid type: floating point `1.5`, expected u32", convert_error<uint32_t>},
      {"1.0", "invalid type: floating point `1.0`, expected u32", convert_error<uint32_t>},
      {"1e3", "invalid type: floating point `1000.0`, expected u32", convert_error<uint32_t>},
      {"-0", "invalid type: floating point `-0.0`, expected u32", convert_error<uint32_t>},
      {"\"5\"", "invalid type: string \"5\", expected u32", convert_error<uint32_t>},
      {"null", "invalid type: null, expected u32", convert_error<uint32_t>},
      {"true", "invalid type: boolean `true`, expected u32", convert_error<uint32_t>},
      {"[]", "invalid type: sequence, expected u32", convert_error<uint32_t>},
      {"{}", "invalid type: map, expected u32", convert_error<uint32_t>},
      {"-9223372036854775808", "(ok)", convert_error<int64_t>},
      {"9223372036854775807", "(ok)", convert_error<int64_t>},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", convert_error<int64_t>},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64",
       convert_error<int64_t>},
      {"18446744073709551615", "(ok)", convert_error<uint64_t>},
      {"-1", "invalid value: integer `-1`, expected u64", convert_error<uint64_t>},
      {"-2147483648", "(ok)", convert_error<int32_t>},
      {"-2147483649", "invalid value: integer `-2147483649`, expected i32", convert_error<int32_t>},
      {"2147483648", "invalid value: integer `2147483648`, expected i32", convert_error<int32_t>},
      {"65535", "(ok)", convert_error<uint16_t>},
      {"65536", "invalid value: integer `65536`, expected u16", convert_error<uint16_t>},
      {"256", "invalid value: integer `256`, expected u8", convert_error<uint8_t>},
      {"1", "(ok)", convert_error<double>},
      {"-2.5e-3", "(ok)", convert_error<double>},
      {"\"x\"", "invalid type: string \"x\", expected f64", convert_error<double>},
      {"1", "invalid type: integer `1`, expected a boolean", convert_error<bool>},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected a boolean)", convert_error<bool>},
      {"1", "invalid type: integer `1`, expected a string", convert_error<std::string>},
      {"[1,2]", "(ok)", convert_error<std::vector<uint32_t>>},
      {"[1,-1]", "invalid value: integer `-1`, expected u32", convert_error<std::vector<uint32_t>>},
      {"{}", "invalid type: map, expected a sequence", convert_error<std::vector<uint32_t>>},
      {R"({"a":"x","b":1})", "invalid type: integer `1`, expected a string",
       convert_error<std::map<std::string, std::string>>},
      {"[]", "invalid type: sequence, expected a map", convert_error<std::map<std::string, std::string>>},
      {"{\"any\":[null]}", "(ok)", convert_error<Value>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.want) << c.in;

  auto doc = parse(R"({"for_pid":4294967295,"env":{"A":"1","A":"2"}})");
  ASSERT_TRUE(doc);
  ObjectReader r(*doc);
  EXPECT_EQ(r.required<uint32_t>("for_pid"), 4294967295u);
  // A map read keeps the value given last for a repeated key.
  auto env = r.required<std::map<std::string, std::string>>("env");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("A"), "2");
}

TEST(JsonDescribe, FloatsAndStrings) {
  struct Case {
    Value v;
    std::string want;
  };
  const Case cases[] = {
      {Value(1e20), "floating point `1e20`"},
      {Value(1e16), "floating point `1e16`"},
      {Value(1e15), "floating point `1000000000000000.0`"},
      {Value(123.456), "floating point `123.456`"},
      {Value(-2.5), "floating point `-2.5`"},
      {Value(0.0001), "floating point `0.0001`"},
      {Value(0.00001), "floating point `0.00001`"},
      {Value(0.000001), "floating point `1e-6`"},
      {Value(1.5e-7), "floating point `1.5e-7`"},
      {Value(0.0), "floating point `0.0`"},
      {Value(-3), "integer `-3`"},
      {Value(false), "boolean `false`"},
      {Value("tab\there"), "string \"tab\\there\""},
      {Value::object(), "map"},
      {Value::array(), "sequence"},
      {Value(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.want);
}

TEST(JsonVariant, UnknownVariantTexts) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(unknown_variant("x", Names{}).message(), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", Names{"a"}).message(), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", Names{"a", "b"}).message(), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", Names{"a", "b", "c"}).message(), "unknown variant `x`, expected one of `a`, `b`, `c`");

  Names types{"status", "answer_approval", "end_session"};
  EXPECT_EQ(variant_index(Value("end_session"), types), 2u);
  EXPECT_EQ(variant_index(Value("Status"), types).error().message(),
            "unknown variant `Status`, expected one of `status`, `answer_approval`, `end_session`");
  EXPECT_EQ(variant_index(Value(3), types).error().message(), "invalid type: integer `3`, expected variant identifier");
}

TEST(JsonWrite, CompactAndPrettyKeepMemberOrder) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({1, 2});
  v["c"] = Value::object();
  v["s"] = "q\"\x01/\xC3\xA9";
  v["f"] = 1.5;
  EXPECT_EQ(compact(v), "{\"b\":1,\"a\":[1,2],\"c\":{},\"s\":\"q\\\"\\u0001/\xC3\xA9\",\"f\":1.5}");
  EXPECT_EQ(pretty(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"s\": \"q\\\"\\u0001/\xC3\xA9\",\n"
            "  \"f\": 1.5\n}");
  // Invalid UTF-8 in a string is written replaced, never thrown.
  EXPECT_EQ(compact(Value("a\xFF")), "\"a\xEF\xBF\xBD\"");
  auto back = parse(compact(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root(), v);
}

}  // namespace
}  // namespace korvan::json
