/*
 * Pins the JSON layer to the visible behaviour of Go's encoding/json: error texts, string repair,
 * name matching, escaping and number formats. The parse tests turn raw bytes into a value or an
 * error text, the read tests copy single fields of a parsed object into variables the caller owns,
 * and the encode tests turn values back into text. The tests share no state, and expected texts
 * are compared in full, so changing one word of an error message breaks them.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/json.hpp"

namespace json = support::json;

namespace {

struct SyntaxCase {
  std::string input;
  std::string error;  // empty: valid
};

// Input that merely stops too early, even inside "tru" or after "1.", gets the end-of-input text;
// a byte that can't continue gets a text naming it and the place in the grammar. So "01" is a
// complete 0 followed by a stray '1', not a malformed number. The byte is shown as the code point
// of the same value, not as decoded UTF-8: the first byte of a byte order mark, 0xEF, appears as
// U+00EF, which is C3 AF in the expected text.
TEST(JsonParse, SyntaxErrorsReadLikeGo) {
  const SyntaxCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1x]", "invalid character 'x' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\x01", "invalid character '\\x01' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {" {\"a\": [1, 2.5e-3, true, false, null, \"x\"], \"b\": {}} ", ""},
      {"null", ""},
      {"-0", ""},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.input << ": " << (r ? "" : r.error());
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

// The limit counts open arrays and is inclusive: 10000 nested brackets parse, and the 10001st '['
// is itself the character the error names.
TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
  EXPECT_TRUE(json::parse(std::string(10000, '[') + std::string(10000, ']')).has_value());
  auto r = json::parse(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid character '[' exceeded max depth");
}

TEST(JsonParse, StringsDecodeLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},           // surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},                     // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},                       // lone low surrogate
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},             // high + non-surrogate
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},                // invalid byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // truncated sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [input, want] : cases) {
    auto r = json::parse(input);
    ASSERT_TRUE(r.has_value()) << input;
    EXPECT_EQ(r->get<std::string>(), want) << input;
  }
}

TEST(JsonParse, ObjectsKeepDocumentOrderAndRepeatedNames) {
  auto r = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r.has_value());
  // Checked through the encoded text because a lookup by name could not show the second "b". A
  // container that sorted and merged names would give {"a":2,"b":3} here.
  EXPECT_EQ(json::encode(*r), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonRead, MatchesNamesLikeGo) {
  auto v = json::parse(R"({"TOKEN":"a","Name":"n","\u212aey":"kelvin","other":1})").value();
  std::string token, name, key;
  ASSERT_TRUE(json::read(v, "token", token));
  ASSERT_TRUE(json::read(v, "name", name));
  ASSERT_TRUE(json::read(v, "key", key));
  EXPECT_EQ(token, "a");
  EXPECT_EQ(name, "n");
  EXPECT_EQ(key, "kelvin");

  // The last member naming the field wins; null leaves the field alone.
  auto dup = json::parse(R"({"token":"b","Token":"a","TOKEN":null})").value();
  // All three names fold to "token", so the candidates in order are b, a and null. The result is
  // a: not b, not the initial "old", and not an empty string.
  std::string t = "old";
  ASSERT_TRUE(json::read(dup, "token", t));
  EXPECT_EQ(t, "a");

  // An absent member and a null one both count as success and leave the target as it was, so a
  // caller presets its default and can't learn from the result whether the field was there.
  std::string untouched = "keep";
  ASSERT_TRUE(json::read(v, "missing", untouched));
  ASSERT_TRUE(json::read(json::parse(R"({"missing":null})").value(), "missing", untouched));
  EXPECT_EQ(untouched, "keep");
}

TEST(JsonRead, WrongTypesAreErrors) {
  auto v = json::parse(
               R"({"s":1,"b":"yes","n":"1","f":1.5,"big":18446744073709551615,"neg":-3,"m":[],"mv":{"a":1},"o":{}})")
               .value();
  std::string s;
  bool b = false;
  std::int64_t n = 0;
  int small = 0;
  std::optional<std::map<std::string, std::string>> m;
  // The optional last argument selects the wording: with "Tunnel" the error names the struct field
  // Tunnel.s, and without it, as in the bool case below, it speaks only of a Go value.
  EXPECT_EQ(json::read(v, "s", s, "Tunnel").error(),
            "json: cannot unmarshal number into Go struct field Tunnel.s of type string");
  EXPECT_EQ(json::read(v, "b", b).error(), "json: cannot unmarshal string into Go value of type bool");
  EXPECT_EQ(json::read(v, "n", n, "Tunnel").error(),
            "json: cannot unmarshal string into Go struct field Tunnel.n of type int");
  // When the number itself doesn't fit an integer target, the error quotes it, unlike the plain
  // "number" reported for a string target.
  EXPECT_EQ(json::read(v, "f", n, "Tunnel").error(),
            "json: cannot unmarshal number 1.5 into Go struct field Tunnel.f of type int");
  // 18446744073709551615 is 2^64-1: valid as an unsigned 64-bit value but above the signed maximum
  // 9223372036854775807, so it must be refused rather than wrapped to -1.
  EXPECT_EQ(json::read(v, "big", n, "Tunnel").error(),
            "json: cannot unmarshal number 18446744073709551615 into Go struct field Tunnel.big of type int");
  EXPECT_EQ(json::read(v, "o", s, "X").error(), "json: cannot unmarshal object into Go struct field X.o of type string");
  EXPECT_EQ(json::read(v, "m", m, "X").error(),
            "json: cannot unmarshal array into Go struct field X.m of type map[string]string");
  // The outer type is right here, but the element 1 is not a string, so checking the container
  // alone would not be enough. Only the failure is pinned, not its text.
  EXPECT_FALSE(json::read(v, "mv", m, "X").has_value());
  ASSERT_TRUE(json::read(v, "neg", n));
  EXPECT_EQ(n, -3);
  ASSERT_TRUE(json::read(v, "neg", small));
  EXPECT_EQ(small, -3);
}

TEST(JsonEncode, EscapesLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\there\nline\r\\", R"("tab\there\nline\r\\")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"/", R"("/")"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(json::encode_string(input), want);
}

TEST(JsonEncode, IndentLayoutAndNumbers) {
  json::Ordered o = json::Ordered::object();
  // Empty containers stay on one line even when an indent is given; "a" and "n" below check the
  // same for nested ones.
  EXPECT_EQ(json::encode(o, 2), "{}");
  o["b"] = 1;
  o["a"] = json::Ordered::array();
  o["n"] = json::Ordered::object();
  o["l"] = {true, nullptr, "x"};
  o["m"] = {{"k", 1.5}};
  EXPECT_EQ(json::encode(o), R"({"b":1,"a":[],"n":{},"l":[true,null,"x"],"m":{"k":1.5}})");
  EXPECT_EQ(json::encode(o, 2),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"n\": {},\n"
            "  \"l\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"k\": 1.5\n"
            "  }\n"
            "}");
  // Whole doubles print without ".0". Exponent form starts at 1e21 and below 0.000001: 1e20 is
  // written out in full while 1e21 is not, and 0.000001 stays plain while 1e-7 doesn't. The
  // exponent is not padded to two digits.
  const std::pair<double, std::string> floats[] = {
      {1.0, "1"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {0.000001, "0.000001"}, {0.0, "0"},
  };
  for (const auto& [f, want] : floats) EXPECT_EQ(json::encode(json::Value(f)), want) << want;
  // Unordered values come out with sorted keys, as Go sorts map keys.
  nlohmann::json u = {{"z", 1}, {"a", "<"}};
  EXPECT_EQ(json::encode(u), R"({"a":"\u003c","z":1})");
}

}  // namespace
