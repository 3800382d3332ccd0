/*
 * Holds the project's JSON helpers to outside references: JavaScript's own spelling of scalars for
 * scalarText, and Json::parse for the two text readers. parseUtf8Json must accept and refuse the
 * same listed texts, by throwing; parseJsonOrDiscarded must give the same value or the same
 * discarded mark. The last test reads one record through all the member readers side by side, to
 * show where strict and loose readings part.
 */
#include "util/json.hpp"
#include "util/utf8-json.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvenar {
namespace {

// The texts JavaScript's String() gives, the pages' own reading of the same values.
TEST(ScalarText, AsJavaScriptWritesEachScalar) {
  struct Case {
    Json value;
    std::optional<std::string> text;
  };
  // The pairs sit on either side of JavaScript's changes of notation: 0.000001 is written out but
  // 1e-7 is not, 1e20 is written out but 1e21 is not. Negative zero loses its sign. Null, arrays
  // and objects have no scalar text, which differs from the empty string's "".
  const std::vector<Case> cases = {
      {Json("17"), "17"},
      {Json(""), ""},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(42), "42"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {Json(42.0), "42"},
      {Json(-0.0), "0"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(-2.25), "-2.25"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(123456789012.5), "123456789012.5"},
      // Whole numbers beyond any integer type: never cast, written as JavaScript does.
      {Json(9223372036854775808.0), "9223372036854776000"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(-1.5e300), "-1.5e+300"},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalarText(c.value), c.text) << c.value.dump();
  }
}

// Chrome's messages read by parseUtf8Json: the value, and the kind of every number, that
// Json::parse gives; what Json::parse refuses, refused.
TEST(Utf8Json, GivesWhatJsonParseGivesAndRefusesTheSame) {
  // The integers stand at the edges of the 64-bit types: 18446744073709551615 still fits unsigned,
  // one more does not and becomes a floating-point number; -9223372036854775809 is likewise one
  // below the signed range. The repeated key "a" must be settled as Json::parse settles it.
  const char* const valid[] = {
      R"({"id":7,"result":{"result":{"type":"string","value":"<table>\"é\"</table>"}},"sessionId":"AB"})",
      R"( [ 0, -0, 1, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809 ] )",
      R"([1.5, -2.25e-3, 1E+2, 0.1, 123456789012.5, 5e-324])",
      R"(["\" \\ \/ \b \f \n \r \t", "\u00e9\u20AC\ud83d\ude00", "\u0000x", "h\u00e9llo w\u00f6rld ✓"])",
      R"({"a":1,"a":2,"b":{"c":[{}, [], null, true, false]}})",
      "\"\"",
      "\t\r\n 12 \n",
  };
  for (const char* text : valid) {
    const Json expected = Json::parse(text);
    const Json got = parseUtf8Json(text);
    EXPECT_EQ(got, expected) << text;
    EXPECT_EQ(got.dump(), expected.dump()) << text;
    if (got.is_array()) {
      // Equality between Json numbers ignores their kind, 1 and 1.0 being equal, so a whole number
      // read as floating-point could pass the comparison above. Comparing the types catches it.
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].type(), expected[i].type()) << text << " #" << i;
    }
  }
  const char* const invalid[] = {
      "", " ", "{", "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{a:1}", "{\"a\":1,}", "01", "1.", ".5", "-", "1e", "+1",
      "1e400", "tru", "nul", "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"",
      "\"a\tb\"", "[1] 2", "{\"a\":1}}", "[\"\\", "NaN", "Infinity",
  };
  for (const char* text : invalid) {
    EXPECT_THROW(parseUtf8Json(text), std::invalid_argument) << text;
    // The two readers refuse with different exception types, so code that moves from one to the
    // other must change its catch as well. The is_null() call merely uses the result; parse throws
    // before it is reached.
    EXPECT_THROW(static_cast<void>(Json::parse(text).is_null()), Json::exception) << text;
  }
  // Nesting beyond 512 levels is refused rather than recursed into.
  EXPECT_NO_THROW(parseUtf8Json(std::string(512, '[') + std::string(512, ']')));
  // This text is unclosed, so it would be refused in any case; the point is that the refusal comes
  // without 100,000 nested calls, which could exhaust the stack.
  EXPECT_THROW(parseUtf8Json(std::string(100000, '[')), std::invalid_argument);
  // A page's worth of text in one string comes whole.
  std::string page(2'000'000, 'x');
  // Each quote is escaped in the dump, so the reader meets 2,007 escapes, at positions 0, 997,
  // 1994 and so on, and must join the plain stretches between them without losing a character.
  for (std::size_t i = 0; i < page.size(); i += 997) page[i] = '"';
  const Json big = Json{{"body", page}};
  EXPECT_EQ(parseUtf8Json(big.dump())["body"], page);
}

// Answers' bodies: whatever Json::parse(text, nullptr, false) gives, invalid UTF-8 and deep
// nesting included.
TEST(Utf8Json, BodiesReadAsJsonParseReadsThem) {
  // The 600-level text passes the 512 levels at which parseUtf8Json gives up, yet must be read
  // here because Json::parse reads it. Its twin lacks one closing bracket and must be discarded,
  // so depth alone decides nothing.
  const std::string texts[] = {
      R"({"html":"<table><td>12,50 \u20ac</td></table>","status":"ok"})",
      "[\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]",
      "[\"\xC0\xAF\"]",          // overlong
      "[\"\xED\xA0\x80\"]",      // surrogate
      "[\"\xF4\x90\x80\x80\"]",  // past U+10FFFF
      "[\"\xE2\x82\"]",          // cut short
      "[\"\x80\"]",              // lone continuation byte
      "[\"\xF5\x80\x80\x80\"]",  // no such lead byte
      "{\"a\":1}}",
      "<html>",
      "",
      std::string(600, '[') + std::string(600, ']'),
      std::string(600, '[') + std::string(599, ']'),
  };
  for (const std::string& text : texts) {
    const Json expected = Json::parse(text, nullptr, false);
    const Json got = parseJsonOrDiscarded(text);
    // Discarding is compared first, with ASSERT, so the texts are compared only when both readers
    // agree that there is a value. substr keeps the long nested texts from flooding a failure
    // message.
    ASSERT_EQ(got.is_discarded(), expected.is_discarded()) << text.substr(0, 40);
    if (!got.is_discarded()) {
      EXPECT_EQ(got.dump(), expected.dump()) << text.substr(0, 40);
    }
  }
}

// One reader per meaning: the same record read as each one reads it.
TEST(MemberReaders, EachReadsItsOwnMeaning) {
  const Json record = Json::parse(
      R"({"text":"12","number":12,"real":1.9,"huge":1e300,"flag":true,"flagText":"true","null":null,"list":[1],"word":"x"})");
  // One row per member, one column per reader. The fallback for memberInteger is -1, a value
  // absent from the record, so a -1 in that column always means that the strict reader declined.
  struct Case {
    const char* key;
    std::string text;                   // memberText
    std::optional<std::string> string;  // memberString
    std::int64_t integer;               // memberInteger, fallback -1
    std::int64_t loose;                 // memberLooseInteger
    bool flag;                          // memberFlag
    bool looseFlag;                     // memberLooseFlag
  };
  // Strict readers want the exact type: "12" is no integer and "true" no flag. Loose ones convert:
  // "12" gives 12, 1.9 is cut to 1, and "true" counts as true. What cannot become an integer, such
  // as 1e300, which is out of range, or "x", gives 0.
  const std::vector<Case> cases = {
      {"text", "12", "12", -1, 12, false, false},
      {"number", "12", std::nullopt, 12, 12, false, false},
      {"real", "1.9", std::nullopt, -1, 1, false, false},
      {"huge", "1e+300", std::nullopt, -1, 0, false, false},
      {"flag", "true", std::nullopt, -1, 0, true, true},
      {"flagText", "true", "true", -1, 0, false, true},
      {"null", "", std::nullopt, -1, 0, false, false},
      {"list", "", std::nullopt, -1, 0, false, false},
      {"word", "x", "x", -1, 0, false, false},
      {"absent", "", std::nullopt, -1, 0, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memberText(record, c.key), c.text) << c.key;
    EXPECT_EQ(memberString(record, c.key), c.string) << c.key;
    EXPECT_EQ(memberInteger(record, c.key, -1), c.integer) << c.key;
    EXPECT_EQ(memberLooseInteger(record, c.key), c.loose) << c.key;
    EXPECT_EQ(memberFlag(record, c.key), c.flag) << c.key;
    EXPECT_EQ(memberLooseFlag(record, c.key), c.looseFlag) << c.key;
  }
  // A value that is not an object reads as if the member were absent, without throwing. The array
  // does contain the record, but its elements are not searched, and the string "text" does not
  // match the key of the same spelling.
  for (const Json& notRecord : {Json(), Json("text"), Json::array({record})}) {
    EXPECT_TRUE(member(notRecord, "text").is_null());
    EXPECT_EQ(memberText(notRecord, "text"), "");
    // The fallback here is 7, unlike the -1 above, which shows that the caller's value is what
    // comes back.
    EXPECT_EQ(memberInteger(notRecord, "number", 7), 7);
    EXPECT_FALSE(memberLooseFlag(notRecord, "flag"));
  }
}

}  // namespace
}  // namespace tolvenar
