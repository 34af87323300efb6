/*
 * Pins down how JSON text is written, parsed, walked with a cursor and read over existing records.
 * The texts from ParserCases and MutatedCases are used twice: ExpectAsReference holds ParseJSON to
 * ParseJSONReference on them, and the cursor test then holds JSONCursor to ParseJSON, so a text
 * added to either list reaches all three readers. SameTree does the comparing, since plain
 * equality is too loose about number kinds and the sign of zero. The record tests start from
 * BaseSettings and go through the two ReadOver overloads, which list the keys. No mutable state is
 * shared, so the tests can run in any order.
 */
#include "internal/util/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/json_cursor.hpp"
#include "internal/util/json_reference.hpp"

namespace quarn {
namespace {

using json = ordered_json;

TEST(WriteJSON, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
    bool html = true;
  };
  // Two things about the literals matter when adding cases. The bytes after 0xFF are split into a
  // second literal because a hex escape takes as many hex digits as follow, and b is one. The
  // control-character case passes its length, 3, because a string built from the bare literal
  // would end at its leading NUL.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<a>&", R"("<a>&")", false},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control character to JSON
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"line\u2028", R"("line\u2028")", false},  // separators stay escaped without HTML escaping
      {"é日😀", "\"é日😀\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE6\x97", R"("\ufffd\ufffd")"},            // a cut character: one replacement per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJSON(json(c.in), {.escape_html = c.html}), c.want) << c.want;
  }
  // The braces build an object with one member, not an array, because the inner pair starts with a
  // string.
  EXPECT_EQ(WriteJSON(json{{"<k>", 1}}), R"({"\u003ck\u003e":1})") << "keys are escaped too";
  EXPECT_EQ(QuoteJSON("a&b"), R"("a\u0026b")");
}

TEST(WriteJSON, NumberForms) {
  struct Case {
    json in;
    std::string want;
  };
  // The pairs around 1e20 and 1e21, and around 0.000001 and 1e-7, mark where the output changes
  // from plain digits to an exponent. 2 to the power 60 is exactly 1152921504606846976; the writer
  // stops at the digits that still identify the double and fills up with zeros, giving
  // 1152921504606847000. NaN and infinity have no JSON form and become null. The two integer
  // limits must come out digit for digit, which a detour through double would lose.
  const Case cases[] = {
      {0.1, "0.1"},
      {2.0, "2"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {std::ldexp(1.0, 60), "1152921504606847000"},  // shortest digits, not the exact value
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {-42, "-42"},
      {true, "true"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.in), c.want);
  // What is written reads back as the same double, sign of zero included.
  for (double d : {-0.0, 0.0, 0.1, -1.25e-10, 5e-324, 1e21, 2.0}) {
    auto back = ParseJSON(FormatJSONNumber(d));
    ASSERT_TRUE(back) << d;
    // 2.0 is written as 2 and so reads back as an integer; asking for a double converts it, which
    // keeps the comparison about the value and not the stored kind.
    double read = back->get<double>();
    EXPECT_EQ(read, d);
    // Equality alone would accept 0.0 for -0.0. This is why negative zero is written as -0.0: the
    // shorter -0 reads back as the integer 0 and the sign would be lost.
    EXPECT_EQ(std::signbit(read), std::signbit(d)) << FormatJSONNumber(d);
  }
}

TEST(WriteJSON, LayoutKeyOrderAndSorting) {
  // Keys are added out of alphabetical order on purpose, at both levels, so that document order,
  // full sorting and one-level sorting each give a different text.
  json doc = json::object();
  doc["zeta"] = 1;
  doc["alpha"] = json::array({1, json::object(), json::array()});
  doc["mid"] = json{{"y", true}, {"x", nullptr}};
  doc["empty"] = json::object();

  EXPECT_EQ(WriteJSON(doc), R"({"zeta":1,"alpha":[1,{},[]],"mid":{"y":true,"x":null},"empty":{}})");
  // Empty arrays and objects stay on one line even when indented, at the top level of a member as
  // well as inside an array.
  EXPECT_EQ(WriteJSON(doc, kIndentedJSON),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"mid\": {\n"
            "    \"y\": true,\n"
            "    \"x\": null\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
  // The sort_keys option reaches nested objects: mid comes out as x, y here, while SortKeys below
  // leaves it as y, x.
  EXPECT_EQ(WriteJSON(doc, {.sort_keys = true}),
            R"({"alpha":[1,{},[]],"empty":{},"mid":{"x":null,"y":true},"zeta":1})");
  EXPECT_EQ(WriteJSON(SortKeys(doc)),
            R"({"alpha":[1,{},[]],"empty":{},"mid":{"y":true,"x":null},"zeta":1})")
      << "SortKeys sorts one level only";
  // The trailing newline is asked for separately from the indent; the scalar on the next line is
  // written with an indent set and gets none.
  EXPECT_EQ(WriteJSON(json::array(), {.indent = 2, .trailing_newline = true}), "[]\n");
  EXPECT_EQ(WriteJSON(json(5), {.indent = 2}), "5");
}

TEST(WriteJSON, RawValuesAreVerbatim) {
  // The odd spacing inside the raw text is the point: it must survive unchanged, which shows that
  // the text is copied and not parsed and written again. An empty raw value has no text to copy,
  // so it is written as null to keep the document valid.
  json doc = {{"args", RawJSON(R"({"b": 2,  "a":[1 ,2]})")}, {"none", RawJSON("")}};
  EXPECT_EQ(WriteJSON(doc), R"({"args":{"b": 2,  "a":[1 ,2]},"none":null})");
  EXPECT_EQ(RawJSONText(doc["args"]), R"({"b": 2,  "a":[1 ,2]})");
  // A plain JSON string is not raw JSON, even though both hold text, so there is no raw text to
  // return.
  EXPECT_FALSE(RawJSONText(json("text")).has_value());
  EXPECT_TRUE(IsRawJSON(doc["none"]));

  // Binary data that is not raw JSON is written as a base64 string.
  EXPECT_EQ(WriteJSON(json::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");
  // Three bytes fill a base64 group exactly and need no padding, while the four bytes above leave
  // one over and end in two equals signs.
  EXPECT_EQ(WriteJSON(json::binary({'a', 'b', 'c'})), R"("YWJj")");
  EXPECT_FALSE(IsRawJSON(json::binary({'a'})));
}

TEST(WriteJSON, DeepNestingDoesNotRecurse) {
  // Deeper than the parser takes: a document built in code.
  const std::size_t depth = 5000;
  std::string text(depth, '[');
  text += std::string(depth, ']');
  json doc = json::array();
  json* at = &doc;
  // Each step appends an array to the innermost one and moves into it. The pointer stays good
  // because an array gets no further element once its child is entered, so nothing is reallocated
  // behind it. The root counts as the first level, hence the start at 1: 4999 steps make 5000
  // levels.
  for (std::size_t level = 1; level < depth; ++level) at = &at->emplace_back(json::array());
  EXPECT_EQ(WriteJSON(doc), text);

  // The limit is inclusive: exactly kMaxJSONDepth levels are read, and one more is refused with an
  // error of its own kind.
  std::string deepest(kMaxJSONDepth, '[');
  deepest += std::string(kMaxJSONDepth, ']');
  auto read = ParseJSON(deepest);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(WriteJSON(*read), deepest);

  std::string too_deep(kMaxJSONDepth + 1, '[');
  too_deep += std::string(kMaxJSONDepth + 1, ']');
  auto err = ParseJSON(too_deep);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "invalid JSON: nesting deeper than 1000 levels");
  EXPECT_TRUE(IsError(err.error(), kJSONTooDeep));
  // An ordinary syntax error must not carry the depth kind, or callers that test for it would
  // mistake a cut document for a deep one.
  EXPECT_FALSE(IsError(ParseJSON("[[1]").error(), kJSONTooDeep));
}

TEST(InvalidJSONError, NamesTheBodyInvalidOnce) {
  // A kind made up for this test, so that finding it again after wrapping shows the cause's own
  // kind was passed through.
  const ErrorKind wrong_type{"wrong type"};
  struct Case {
    std::string name;
    Error cause;
    std::string want;
  };
  // The first two causes already start with the words invalid JSON and must come back unchanged;
  // the third does not and gets them as a prefix. The checks after the loop pick causes by index,
  // so a new case belongs at the end.
  const Case cases[] = {
      {"a parse error", ParseJSON("{").error(), ParseJSON("{").error().message()},
      {"too deep", ParseJSON(std::string(kMaxJSONDepth + 1, '[')).error(),
       "invalid JSON: nesting deeper than 1000 levels"},
      {"another cause", Error(wrong_type, "mode: expected string"),
       "invalid JSON: mode: expected string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error got = InvalidJSONError(c.cause);
    EXPECT_EQ(got.message(), c.want);
    EXPECT_TRUE(got.message().starts_with("invalid JSON"));
    // The search starts at index 1 to step past the prefix at index 0, so a hit would mean the
    // prefix was added twice.
    EXPECT_EQ(got.message().find("invalid JSON", 1), std::string::npos) << got.message();
  }
  EXPECT_TRUE(IsError(InvalidJSONError(cases[1].cause), kJSONTooDeep));
  EXPECT_TRUE(IsError(InvalidJSONError(cases[2].cause), wrong_type));
}

// What the parser accepts, handlers copy, compare and convert, and each of those recurses
// once per level: a document at the limit must leave a thread's stack plenty of room.
TEST(ParseJSON, ADocumentAtTheDepthLimitCopiesOnAThread) {
  std::string text;
  // Objects sit on even levels and arrays on odd ones. With the limit of 1000 the innermost level
  // is 999, an array, which may be empty; an odd limit would end on a key without a value and make
  // the text invalid. The closing loop runs from level 999 down to 0, so each bracket matches its
  // opener.
  for (std::size_t level = 0; level < kMaxJSONDepth; ++level) text += level % 2 ? "[" : "{\"k\":";
  for (std::size_t level = kMaxJSONDepth; level-- > 0;) text += level % 2 ? "]" : "}";
  auto doc = ParseJSON(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // The copy, the comparison and the conversion run on a separate thread because its stack is
  // often smaller than the main one. The lambda borrows doc and text by reference, which holds
  // because the thread is joined before either goes out of scope.
  std::thread worker([&] {
    json copy = *doc;
    EXPECT_TRUE(copy == *doc);
    // Converting to the sorted object type changes no order here, as each object has a single key,
    // so the dump can be compared with the original text.
    nlohmann::json plain = copy;
    EXPECT_EQ(plain.dump(), text);
  });
  worker.join();
}

TEST(ParseJSON, KeepsNumberTextWhenAsked) {
  // The values are chosen so that parsing to a double would change how they are written: 1.0
  // becomes 1, 1e3 becomes 1000, trailing zeros go, and the 30-digit integer loses digits. Only e,
  // an integer that fits, is stored as a plain number in both modes.
  const std::string text =
      R"({"a":1.0,"b":1e3,"c":123456789012345678901234567890,"d":-0.50,"e":7,"f":[2.10]})";
  auto kept = ParseJSON(text, {.keep_number_text = true});
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(WriteJSON(*kept), text);
  // Kept text still answers the typed getters: 1.0 and 1e3 count as integers because their values
  // are whole.
  EXPECT_EQ(GetInt((*kept)["a"]).value(), 1);
  EXPECT_EQ(GetInt((*kept)["b"]).value(), 1000);
  EXPECT_EQ(GetFloat((*kept)["d"]).value(), -0.5);
  // Callers that name a type in a message must see a number here, not the way the kept text is
  // stored.
  EXPECT_EQ(JSONTypeName((*kept)["a"]), "number");
  EXPECT_TRUE((*kept)["e"].is_number_integer()) << "integers stay plain integers";

  auto plain = ParseJSON(text);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(WriteJSON(*plain),
            R"({"a":1,"b":1000,"c":1.2345678901234568e+29,"d":-0.5,"e":7,"f":[2.1]})");
}

TEST(ParseJSON, ErrorsAreValuesWithPositions) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"",
       "invalid JSON at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"{\"a\":1,}",
       "invalid JSON at line 1, column 8: syntax error while parsing object key - "
       "unexpected '}'; expected string literal"},
      {"{\"a\"\n 1}",
       "invalid JSON at line 2, column 2: syntax error while parsing object "
       "separator - unexpected number literal; expected ':'"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(ParseJSON(" \n{\"a\": [1, 2]} \t").has_value()) << "white space around is fine";
}

TEST(ParseJSON, ReadsBadTextLeniently) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xFF"
       "b\"",
       "a\uFFFDb"},
      {R"("\ud800x")", "\uFFFDx"},       // unpaired high surrogate
      {R"("\udc00")", "\uFFFD"},         // unpaired low surrogate
      {R"("\ud800\u0041")", "\uFFFDA"},  // high surrogate followed by a non-surrogate
      {R"("\ud83d\ude00")", "😀"},        // a proper pair
      {R"("\\ud800")", "\\ud800"},       // an escaped backslash, not an escape
      {R"("é\"\ud800")", "é\"\uFFFD"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
  EXPECT_FALSE(ParseJSON("\xFF").has_value()) << "outside a string it is still an error";
}

TEST(ParseJSON, NumbersAsIntegers) {
  struct Case {
    std::string_view in;
    std::int64_t want;
    std::string_view error;
  };
  // An integer is judged by value, not by spelling, so 2.0 and 1e3 pass and 2.5 does not. The
  // number one past the signed maximum still parses, as an unsigned value, and is refused only by
  // GetInt. 1e19 is named in the error by its written form, with all its zeros, not as it stood in
  // the text.
  const Case cases[] = {
      {"2", 2, ""},
      {"2.0", 2, ""},
      {"-7.000", -7, ""},
      {"1e3", 1000, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"2.5", 0, "expected an integer, got 2.5"},
      {"\"2\"", 0, "expected an integer, got string"},
      {"null", 0, "expected an integer, got null"},
      {"9223372036854775808", 0, "number 9223372036854775808 is out of range"},
      {"1e19", 0, "number 10000000000000000000 is out of range"},
  };
  for (bool keep : {false, true}) {
    for (const auto& c : cases) {
      auto doc = ParseJSON(c.in, {.keep_number_text = keep});
      ASSERT_TRUE(doc.has_value()) << c.in;
      auto got = GetInt(*doc);
      if (c.error.empty()) {
        ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.in;
      } else {
        ASSERT_FALSE(got.has_value()) << c.in;
        // With number text kept only the refusal is checked, not the wording; the expected
        // messages are those for plainly parsed numbers.
        if (!keep) {
          EXPECT_EQ(got.error().message(), c.error) << c.in;
        }
      }
    }
  }
  // The largest unsigned value must arrive exactly, so it cannot have passed through a double,
  // which has 53 bits of precision.
  EXPECT_EQ(GetUint(ParseJSON("18446744073709551615").value()).value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(GetUint(json(-1)).error().message(), "number -1 is out of range");
  EXPECT_EQ(GetString(json(1)).error().message(), "expected a string, got 1");
  EXPECT_EQ(GetBool(json::array()).error().message(), "expected a boolean, got array");
}

// The same tree, numbers of the same kind, raw values with the same text.
bool SameTree(const json& a, const json& b) {
  // The types are compared first because the library's own equality treats a signed, an unsigned
  // and a floating 1 as equal, and the tests need to tell them apart.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // The sign check separates -0.0 from 0.0, which compare equal.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    // Binary nodes must agree in their subtype as well as their bytes, so two nodes with the same
    // text but different tags count as different.
    case json::value_t::binary:
      return a.get_binary() == b.get_binary() &&
             a.get_binary().subtype() == b.get_binary().subtype();
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!SameTree(a[i], b[i])) return false;
      }
      return true;
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      // The two objects are walked side by side, so the same members in another order are a
      // difference. The size check above is what keeps y from running past its end, as the loop
      // tests x alone.
      auto x = a.begin(), y = b.begin();
      for (; x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !SameTree(x.value(), y.value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

void ExpectAsReference(std::string_view text) {
  // Both number modes are tried for each text, since the mode changes what is built for a number.
  for (bool keep : {false, true}) {
    const JSONParseOptions options{.keep_number_text = keep};
    auto got = ParseJSON(text, options);
    auto want = json_detail::ParseJSONReference(text, options);
    // A failed assertion leaves this helper but not the calling loop, so the remaining texts are
    // still compared.
    ASSERT_EQ(got.has_value(), want.has_value()) << "text: " << text;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << "text: " << text;
    } else {
      EXPECT_TRUE(SameTree(*got, *want))
          << "text: " << text << "\ngot:  " << WriteJSON(*got) << "\nwant: " << WriteJSON(*want);
    }
  }
}

// The direct reader takes most documents itself; whatever it reads must be what the
// reference parser reads, down to the kind of each number, and what it gives up on must
// fail the same way.
std::vector<std::string> ParserCases() {
  // No expected results are listed, as the reference parser supplies them; a new case needs just
  // its text, valid or not. The number cases sit on both sides of the 64-bit limits, where the
  // stored kind can change, and beyond the range of a double at both ends. Entries with a NUL byte
  // give their length, which must be updated together with the text: the first has 7 bytes of
  // object, the NUL and 3 braces, making 11.
  return {
      R"({"a":1,"b":-2,"c":1.5,"d":-0,"e":-0.0,"f":1e3,"g":1E-3,"h":0.1})",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([1e400,-1e400])",
      R"([1e-400])",
      R"([01])",
      R"([-])",
      R"([1.])",
      R"([.5])",
      R"([1e])",
      R"([1e+])",
      R"([+1])",
      R"([0x10])",
      R"([1.5e+10, 2e-2])",
      R"({"a":1,"a":2,"b":3})",
      R"({"k":{"k":{"k":[]}}})",
      "  {\n\t\"x\" : [ 1 , 2 ] }\r\n",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u20ac\ud83d\ude00")",
      R"("\u0000")",
      R"("\ud800")",
      R"("\udc00x")",
      R"("\ud800\ud800\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800\uzzzz")",
      R"("\uzz")",
      R"("\x")",
      "\"a\x01b\"",
      "\"caf\xC3\xA9\"",
      "\"bad \xFF byte\"",
      "\"cut \xE2\x82\"",
      "\"\xED\xA0\x80\"",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{}}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "[",
      "",
      "   ",
      "nul",
      "true",
      "false",
      "null",
      "tru",
      "[true,false,null]",
      "\"\"",
      "{}",
      "[]",
      R"({"message":{"role":"assistant","content":[{"type":"text","text":"hi"}]}})",
      // Long plain runs with what ends them at every place in a word.
      "[\"0123456789abcdefghij\\\"klmnopqrstuvwxyz0123\\u00e9456789\"]",
      "\"0123456789abcdefghijklmn\x01opqrstuvwxyz\"",
      "\"0123456789abcdefghijklmnopq\xC3\xA9rstuvwxyz \xFF 0123456789\"",
      "\"0123456789abcdefghijklmnopqrstuvwxyz0123456789",
      std::string(300, '[') + std::string(300, ']'),
      std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'),
      std::string("{\"a\":1}\0{{{", 11),
      std::string("\xEF\xBB\xBF[]\0", 6),
      std::string("\"a\0b\"", 5),
  };
}

// Every cut and every single-byte change of a small document.
std::vector<std::string> MutatedCases() {
  // The seed has one of each kind of value, plus escapes, a surrogate pair, an exponent and empty
  // containers, so a changed byte can land in each of them. At 76 bytes it gives 77 cuts, the
  // empty text and the whole seed included, and 76 times 16 substitutions, 1293 texts in all. A
  // longer seed multiplies the work of both tests that use it.
  const std::string seed =
      R"({"a":[1,-2.5e3,"x\u00e9\n",true,null],"b":{"c":"d\ud83d\ude00"},"e":[[],{}]})";
  std::vector<std::string> out;
  for (std::size_t cut = 0; cut <= seed.size(); ++cut) out.push_back(seed.substr(0, cut));
  for (std::size_t at = 0; at < seed.size(); ++at) {
    // The substitutes are the characters with a meaning in JSON's grammar, plus a space and two
    // bytes that are not valid UTF-8 on their own. Some replace a byte with itself, which merely
    // repeats the seed.
    for (char c : std::string_view("\"\\{}[],:0-.eu \x80\xFF")) {
      std::string changed = seed;
      changed[at] = c;
      out.push_back(std::move(changed));
    }
  }
  return out;
}

// Nothing but white space may follow the value, on the direct path and on the reference one
// (which a byte-order mark or an out-of-range number takes): a NUL byte hides nothing.
TEST(ParseJSON, RefusesAnythingAfterTheValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {std::string("{\"a\":1}\0{{{", 11),
       "invalid JSON at line 1, column 8: syntax error - unexpected NUL byte after the value"},
      {std::string("\xEF\xBB\xBF{}\n \0", 8),
       "invalid JSON at line 2, column 2: syntax error - unexpected NUL byte after the value"},
      {std::string("[1e-400]\0", 9),
       "invalid JSON at line 1, column 9: syntax error - unexpected NUL byte after the value"},
      {std::string("1 \0", 3),
       "invalid JSON at line 1, column 3: syntax error - unexpected NUL byte after the value"},
      {"{} x",
       "invalid JSON at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: '{} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    for (bool keep : {false, true}) {
      auto r = ParseJSON(c.in, {.keep_number_text = keep});
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.want);
    }
    // IsJSONText has to refuse the same texts, or a caller could pass on as valid something that
    // ParseJSON later rejects.
    EXPECT_FALSE(IsJSONText(c.in)) << c.in;
  }
  EXPECT_TRUE(IsJSONText(" {\"a\":[1,\"x\"]}\n"));
  EXPECT_FALSE(IsJSONText(std::string("\"a\0\"", 4)));
}

// The first value of a text and where it ends, for readers that leave the rest; its errors
// are ParseJSON's, and deep nesting is refused before it is built.
TEST(ParseFirstJSON, ReadsTheLeadingValueOnly) {
  struct Case {
    std::string in;
    std::string value;  // as written; empty for an error
    std::string rest;
  };
  // Brackets and escaped quotes inside strings are there to catch a scan that counts brackets
  // without tracking strings. The value column is compared after parsing and writing, so -1500.0
  // stands for -1.5e3. The last literal is split so that the digit 1 is not taken into the hex
  // escape before it.
  const Case cases[] = {
      {R"({"a":1} {"b":2})", R"({"a":1})", R"( {"b":2})"},
      {" \n[1,[2,{\"x\":\"]}\\\"\"}]]tail", R"([1,[2,{"x":"]}\""}]])", "tail"},
      {R"("s\"}" more)", R"("s\"}")", " more"},
      {"123 456", "123", " 456"},
      {"-1.5e3,", "-1500.0", ","},
      {"true}", "true", "}"},
      {"\xEF\xBB\xBF {\"k\":null}\n", R"({"k":null})", "\n"},
      {std::string("{}\0{{{", 6), "{}", std::string("\0{{{", 4)},
      {R"({"a":)", "", ""},
      {R"({"a" 1})", "", ""},
      {"   ", "", ""},
      {"]", "", ""},
      {"tru e", "", ""},
      {" \xEF\xBB\xBF" "1", "", ""},  // a byte-order mark only as the first bytes
  };
  for (const auto& c : cases) {
    std::size_t end = 0;
    auto r = ParseFirstJSON(c.in, end);
    if (c.value.empty()) {
      EXPECT_FALSE(r.has_value()) << c.in;
      // The expectation above does not stop the test, so this skips the comparison with ParseJSON
      // when a value was read after all.
      if (r) continue;
      auto whole = ParseJSON(c.in);
      ASSERT_FALSE(whole.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(WriteJSON(*r), WriteJSON(ParseJSON(c.value).value())) << c.in;
    // The offset counts from the start of the text, with leading white space and a byte-order mark
    // included, and stops right after the value; white space behind it belongs to the rest.
    EXPECT_EQ(c.in.substr(end), c.rest) << c.in;
  }
  // A deep first value is refused at the depth limit, whatever follows it.
  const std::size_t deep = 200000;
  // The nesting sits inside a member and is closed properly, so depth is the sole reason to refuse
  // it, and 200000 levels would overflow a typical stack if each took a call.
  std::string text = "{\"text\": " + std::string(deep, '[') + std::string(deep, ']') + "} {}";
  std::size_t end = 0;
  auto r = ParseFirstJSON(text, end);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid JSON: nesting deeper than 1000 levels");
  // Numbers keep their text when asked.
  auto kept = ParseFirstJSON("[1.0] x", end, {.keep_number_text = true});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(WriteJSON(*kept), "[1.0]");
}

// Objects keep members in document order, a repeated key in its first place with its last
// value, on each path that builds one: the direct reader, the reference one and the cursor's
// leftover members. Large objects are built in time linear in their members.
TEST(ParseJSON, ObjectMembersKeepOrderAndLastValue) {
  for (int count : {3, 15, 16, 17, 40, 1000}) {
    std::string text = "{";
    json want = json::object();
    for (int i = 0; i < count; ++i) {
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      // Assigning through the key gives the expected behaviour by itself: a new key goes to the
      // end, and a repeated one keeps its place and takes the new value.
      want["k" + std::to_string(i)] = i;
    }
    // Repeats of the first, a middle and the last key, and of one in other letter case.
    for (int i : {0, count / 2, count - 1}) {
      text += "\"k" + std::to_string(i) + "\":-" + std::to_string(i) + ",";
      want["k" + std::to_string(i)] = -i;
    }
    text += "\"K0\":\"upper\"}";
    want["K0"] = "upper";
    SCOPED_TRACE(count);
    // The byte-order mark changes nothing in the value but sends the second form to the reference
    // parser, so both builders are checked against the same expected object.
    for (const std::string& form : {text, "\xEF\xBB\xBF" + text}) {
      auto got = ParseJSON(form);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(WriteJSON(*got), WriteJSON(want));
      auto reference = json_detail::ParseJSONReference(form, {});
      ASSERT_TRUE(reference.has_value());
      EXPECT_EQ(WriteJSON(*reference), WriteJSON(want));
    }
    JSONCursor cursor(text);
    json rest;
    // One index goes with one object being filled: it is passed with rest on each call, so
    // repeated keys can be matched with members added by earlier calls.
    JSONMemberIndex index;
    ASSERT_TRUE(cursor.EnterObject());
    std::string key;
    while (cursor.NextKey(key)) ASSERT_TRUE(ReadMemberInto(cursor, key, rest, index));
    EXPECT_EQ(WriteJSON(rest), WriteJSON(want));
  }
}

TEST(ParseJSON, FlatObjectsParseInLinearTime) {
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  // Quadratic insertion takes minutes here; a linear one well under a second. The bound
  // only tells the two apart.
  for (const std::string& form : {text, "\xEF\xBB\xBF" + text}) {
    const auto start = std::chrono::steady_clock::now();
    auto doc = ParseJSON(form);
    // The clock stops before the checks, so the lookup by key below is not part of the measured
    // time.
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ((*doc)["k199999"], 199999);
    EXPECT_LT(took, std::chrono::seconds(30));
  }
}

TEST(ParseJSON, DirectReaderAgreesWithTheReference) {
  for (const std::string& text : ParserCases()) ExpectAsReference(text);
  for (const std::string& text : MutatedCases()) ExpectAsReference(text);
}

// Walks the whole text with the cursor's structural calls, rebuilding the document.
bool RebuildWithCursor(JSONCursor& cursor, json& out) {
  switch (cursor.Peek()) {
    case JSONCursor::Kind::kObject: {
      // Reads one value at the cursor and calls itself for each member and element, so the stack
      // grows with the nesting. On false, out may be partly filled and should be dropped.
      if (!cursor.EnterObject()) return false;
      out = json::object();
      std::string key;
      while (cursor.NextKey(key)) {
        json value;
        if (!RebuildWithCursor(cursor, value)) return false;
        // Emplacing null adds the key if it is new and otherwise finds the existing member without
        // touching it; the assignment then sets the value. A repeated key so keeps its first place
        // and gets its last value, as in ParseJSON.
        out.get_ref<json::object_t&>().emplace(key, nullptr).first->second = std::move(value);
      }
      // NextKey returns false both at the closing brace and on a fault, so the loop's end alone
      // does not mean success. The array branch has the same check for NextElement.
      return !cursor.failed();
    }
    case JSONCursor::Kind::kArray: {
      if (!cursor.EnterArray()) return false;
      out = json::array();
      while (cursor.NextElement()) {
        // The new element is filled in place. The reference stays good because nothing else is
        // appended to this array until the call returns.
        if (!RebuildWithCursor(cursor, out.emplace_back())) return false;
      }
      return !cursor.failed();
    }
    case JSONCursor::Kind::kString: {
      std::string text;
      if (!cursor.ReadString(text)) return false;
      out = std::move(text);
      return true;
    }
    case JSONCursor::Kind::kBool: {
      bool flag = false;
      if (!cursor.ReadBool(flag)) return false;
      out = flag;
      return true;
    }
    case JSONCursor::Kind::kNull:
      out = nullptr;
      return cursor.ReadNull();
    default:
      // Numbers come here, as does input for which Peek reports no other kind; ReadValue then
      // decides whether it is a value.
      return cursor.ReadValue(out);
  }
}

// What the cursor reads whole is what ParseJSON reads, and nothing ParseJSON refuses gets
// through it; it may give up on more (deep nesting), which its callers read the other way.
TEST(JSONCursor, ReadsWhatParseJSONReads) {
  std::vector<std::string> cases = ParserCases();
  for (std::string& text : MutatedCases()) cases.push_back(std::move(text));
  for (const std::string& text : cases) {
    for (bool keep : {false, true}) {
      const JSONParseOptions options{.keep_number_text = keep};
      auto want = ParseJSON(text, options);
      // Two cursors read the same text, one step by step and one in a single ReadValue, since a
      // cursor cannot go back. AtEnd is part of success in both: without it a good value followed
      // by other text would pass.
      JSONCursor walked(text, options);
      json got;
      const bool read = RebuildWithCursor(walked, got) && walked.AtEnd();
      JSONCursor whole(text, options);
      json value;
      const bool read_whole = whole.ReadValue(value) && whole.AtEnd();
      if (!want) {
        EXPECT_FALSE(read) << "text: " << text;
        EXPECT_FALSE(read_whole) << "text: " << text;
        continue;
      }
      if (read) {
        EXPECT_TRUE(SameTree(got, *want)) << "text: " << text << "\ngot:  " << WriteJSON(got);
      }
      if (read_whole) {
        EXPECT_TRUE(SameTree(value, *want)) << "text: " << text;
      }
      // It gives up on a good document only for nesting past what a decoder needs, and for
      // what ParseJSON's own reader hands to the reference one (a byte-order mark, a number
      // that underflows).
      const bool handed_on = text.starts_with("\xEF\xBB\xBF") || text == "[1e-400]";
      // The length test exempts the 300-level case, which is 600 bytes long, and the one past the
      // depth limit. A new short text that the direct reader hands on has to be added to
      // handed_on, or these checks fail.
      if (text.size() < 200 && !handed_on) {
        EXPECT_TRUE(read) << "text: " << text;
        EXPECT_TRUE(read_whole) << "text: " << text;
      }
    }
  }
}

TEST(JSONCursor, StopsAtTheFirstFault) {
  JSONCursor cursor(R"({"a":1} {"b":2})");
  json value;
  ASSERT_TRUE(cursor.ReadValue(value));
  EXPECT_FALSE(cursor.AtEnd()) << "text after the value";

  JSONCursor open(R"({"a":"x")");
  std::string key, text;
  ASSERT_TRUE(open.EnterObject());
  ASSERT_TRUE(open.NextKey(key));
  ASSERT_TRUE(open.ReadString(text));
  // False here looks just like the end of the object; only failed() shows that the closing brace
  // is absent.
  EXPECT_FALSE(open.NextKey(key));
  EXPECT_TRUE(open.failed()) << "a cut object is a fault, not its end";

  JSONCursor wrong(R"(["x"])");
  ASSERT_TRUE(wrong.EnterArray());
  ASSERT_TRUE(wrong.NextElement());
  bool flag = false;
  EXPECT_FALSE(wrong.ReadBool(flag));
  // The element is a string, so this read would have succeeded on a fresh cursor. The earlier
  // wrong call is what makes it fail, which lets callers check once after several reads.
  EXPECT_FALSE(wrong.ReadString(text)) << "a failed cursor stays failed";
}

TEST(JSONCursor, KeysMatchWithoutLetterCase) {
  static constexpr std::string_view kNames[] = {"role", "toolCallId"};
  // The result is the position in the list, or -1. A name must match over its whole length, so rol
  // does not find role, and an empty key finds nothing.
  EXPECT_EQ(FindKeyIndexFold("toolcallid", kNames), 1);
  EXPECT_EQ(FindKeyIndexFold("ROLE", kNames), 0);
  EXPECT_EQ(FindKeyIndexFold("rol", kNames), -1);
  EXPECT_EQ(FindKeyIndexFold("", std::span(kNames).first(1)), -1);
}

TEST(JSONEmpty, LeftOutWhenEmpty) {
  // Zero is tried as a signed, an unsigned and a floating number, because each is a separate
  // stored kind that has to be recognised.
  for (const json& v : {json(nullptr), json(false), json(0), json(0u), json(0.0), json(""),
                        json::array(), json::object(), RawJSON("")}) {
    EXPECT_TRUE(IsEmptyJSON(v)) << WriteJSON(v);
  }
  // A container is judged by its size, so one holding just a null is not empty. Raw text is judged
  // as text: a raw 0 is kept although the number 0 counts as empty.
  for (const json& v : {json(true), json(-1), json(0.5), json(" "), json::array({nullptr}),
                        json{{"a", nullptr}}, RawJSON("0")}) {
    EXPECT_FALSE(IsEmptyJSON(v)) << WriteJSON(v);
  }
  json obj = json::object();
  SetUnlessEmpty(obj, "name", "x");
  SetUnlessEmpty(obj, "count", 0);
  SetUnlessEmpty(obj, "tags", json::array());
  SetUnlessEmpty(obj, "on", true);
  EXPECT_EQ(WriteJSON(obj), R"({"name":"x","on":true})");
}

// A record read over an existing value, as settings files are.
struct Provider {
  std::string name;
  std::string api_key;
  // The default shows later whether an added list element was freshly made (30) or left over from
  // an old one.
  int timeout = 30;
  std::vector<std::string> models;
};

// Lists the keys of a Provider. The first failing field ends the read with the fields before it
// already handled, so this function alone does not promise an unchanged record; callers that need
// that go through ReadJSONValue.
Status ReadOver(const json& j, Provider& p) {
  QUARN_TRY(ReadField(j, "name", p.name));
  QUARN_TRY(ReadField(j, "apiKey", p.api_key));
  QUARN_TRY(ReadField(j, "timeout", p.timeout));
  QUARN_TRY(ReadField(j, "models", p.models));
  return Ok();
}

struct Settings {
  std::string model = "default-model";
  bool verbose = false;
  // Optional so that null has something to clear; for a plain scalar such as verbose, null leaves
  // the value alone.
  std::optional<std::int64_t> max_tokens;
  std::vector<Provider> providers;
  std::map<std::string, std::string> env;
  json extra;
};

// The order of these lines matters to the failure tests: model is read before verbose, so a bad
// verbose shows whether the model already read is undone. A new setting needs its line here, or
// its key is not read.
Status ReadOver(const json& j, Settings& s) {
  QUARN_TRY(ReadField(j, "model", s.model));
  QUARN_TRY(ReadField(j, "verbose", s.verbose));
  QUARN_TRY(ReadField(j, "maxTokens", s.max_tokens));
  QUARN_TRY(ReadField(j, "providers", s.providers));
  QUARN_TRY(ReadField(j, "env", s.env));
  QUARN_TRY(ReadField(j, "extra", s.extra));
  return Ok();
}

Settings BaseSettings() {
  Settings s;
  // Most values differ from the struct defaults, so a field that was kept can be told from one
  // that was reset. Only model stays at its default here.
  s.verbose = true;
  s.max_tokens = 100;
  s.providers = {{"first", "key-1", 10, {"m1"}}, {"second", "key-2", 20, {}}};
  s.env = {{"A", "1"}, {"B", "2"}};
  return s;
}

TEST(ReadOver, PresentReplacesAbsentKeeps) {
  Settings s = BaseSettings();
  auto doc = ParseJSON(R"({
    "MODEL": "new-model",
    "Verbose": null,
    "providers": [{"name": "renamed", "TIMEOUT": 2.0}],
    "env": {"B": "two", "C": "3"},
    "extra": {"k": [1]}
  })");
  ASSERT_TRUE(doc.has_value());
  // Going by position, the one JSON element is read over the provider named first: its name and
  // timeout change, its key and models stay, and the second provider is dropped. The env map is
  // merged instead, so A survives, B is replaced and C is added.
  ASSERT_TRUE(ReadJSONValue(*doc, s).has_value());

  EXPECT_EQ(s.model, "new-model") << "keys match without regard to case";
  EXPECT_TRUE(s.verbose) << "null keeps a scalar";
  EXPECT_EQ(s.max_tokens, 100) << "absent keeps";
  ASSERT_EQ(s.providers.size(), 1u) << "the list takes the JSON list's length";
  EXPECT_EQ(s.providers[0].name, "renamed");
  EXPECT_EQ(s.providers[0].api_key, "key-1") << "element read over the element at its position";
  EXPECT_EQ(s.providers[0].timeout, 2) << "2.0 is accepted as an integer";
  EXPECT_EQ(s.providers[0].models, std::vector<std::string>{"m1"});
  EXPECT_EQ(s.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two"}, {"C", "3"}}));
  EXPECT_EQ(WriteJSON(s.extra), R"({"k":[1]})");

  auto more = ParseJSON(R"({"maxTokens": null, "providers": [{}, {"name": "new"}], "env": null})");
  // Reads over the result of the first pass. The empty object changes nothing in element 0, while
  // element 1 is new, so its timeout is the default 30 and not the 20 of the provider dropped
  // before. Null on a map empties it.
  ASSERT_TRUE(ReadJSONValue(*more, s).has_value());
  EXPECT_FALSE(s.max_tokens.has_value()) << "null empties an optional";
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers[0].name, "renamed");
  EXPECT_EQ(s.providers[1].name, "new");
  EXPECT_EQ(s.providers[1].timeout, 30) << "a new element starts from its defaults";
  EXPECT_TRUE(s.env.empty());
}

TEST(ReadOver, WrongTypeNamesTheKeyAndChangesNothing) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Each level adds its own part in front, so a message reads from the outermost key to the bad
  // value. 3000000000 is a whole number but does not fit the 32-bit int of timeout, hence a range
  // error and not a type error.
  const Case cases[] = {
      {R"({"model": 5})", R"(field "model": expected a string, got 5)"},
      {R"({"verbose": "yes"})", R"(field "verbose": expected a boolean, got string)"},
      {R"({"providers": {}})", R"(field "providers": expected an array, got object)"},
      {R"({"providers": [{}, {"timeout": "x"}]})",
       R"(field "providers": element 1: field "timeout": expected an integer, got string)"},
      {R"({"providers": [{"timeout": 3000000000}]})",
       R"(field "providers": element 0: field "timeout": number 3000000000 is out of range)"},
      {R"({"providers": [{"models": [1]}]})",
       R"(field "providers": element 0: field "models": element 0: expected a string, got 1)"},
      {R"({"env": {"A": false}})", R"(field "env": key "A": expected a string, got boolean)"},
      {R"({"maxTokens": 1.5})", R"(field "maxTokens": expected an integer, got 1.5)"},
      {R"([1])", "expected an object, got array"},
  };
  for (const auto& c : cases) {
    Settings s = BaseSettings();
    // A value found in neither the defaults nor the JSON, so the check below fails both if the
    // field was overwritten and if the record was reset.
    s.model = "changed-before";
    auto doc = ParseJSON(c.in);
    ASSERT_TRUE(doc.has_value()) << c.in;
    // The first key of each case is valid where it can be, so a partial write would show.
    auto st = ReadJSONValue(*doc, s);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(s.model, "changed-before");
    EXPECT_EQ(s.providers.size(), 2u);
    // In the case where element 1 has a bad timeout, element 0 has already been read without
    // error; finding 20 here shows the list was not replaced halfway.
    EXPECT_EQ(s.providers[1].timeout, 20);
  }

  Settings s = BaseSettings();
  auto doc = ParseJSON(R"({"model": "half", "verbose": 1})");
  EXPECT_FALSE(ReadJSONValue(*doc, s).has_value());
  EXPECT_EQ(s.model, "default-model") << "a failed read leaves the record as it was";
}

TEST(FindKeyFold, MatchesCaseInsensitivelyLastWins) {
  // The first and third keys differ in letter case alone, so they are separate members of the
  // object but the same key to this lookup; the later one, 3, is found.
  json obj = {{"apiKey", 1}, {"Other", 2}, {"APIKEY", 3}};
  ASSERT_NE(FindKeyFold(obj, "apikey"), nullptr);
  EXPECT_EQ(*FindKeyFold(obj, "apikey"), 3);
  EXPECT_EQ(*FindKeyFold(obj, "other"), 2);
  EXPECT_EQ(FindKeyFold(obj, "api"), nullptr);
  // A value that is not an object has no keys, so the answer is a null pointer and not a failure.
  EXPECT_EQ(FindKeyFold(json::array({1}), "a"), nullptr);
  std::string untouched = "keep";
  // Null in place of the whole object counts as having no fields: the read succeeds and the target
  // keeps its value.
  EXPECT_TRUE(ReadField(json(nullptr), "x", untouched).has_value());
  EXPECT_EQ(untouched, "keep");
}

}  // namespace
}  // namespace quarn
