/*
 * Exercises the strict JSON reader, the typed value readers and their error texts, shortest
 * round-trip float formatting, and the compact and pretty writers. Error texts are compared in
 * full or by prefix, so any change to a library message breaks these tests. The last test checks
 * the block-wise string writer against a plain escaper that works one character at a time. It
 * first slides each special sequence across block edges, then runs seeded random strings.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "base/text.h"

namespace tolm::json {
namespace {

TEST(ParseStrict, RefusesWhatALenientReaderAccepts) {
  struct Case {
    std::string text;
    std::string error;  // leading part of the error
  };
  // A leading byte-order mark is refused as an unexpected value, and blank input counts as end of
  // file. Exponents too large for a double are errors in either sign, not infinities.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"{} x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"[1,]", "trailing comma"},
      {"{\"a\":\"\x01\"}", "control character"},
      {"{\"a\":\"\xFF\"}", "invalid UTF-8"},
      {"01", "invalid number"},
      {"nul", "expected ident"},
      {"1e999", "number out of range"},
      {"-1e999", "number out of range"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.text << " -> " << r.error();
  }
}

TEST(ParseStrict, DuplicateKeysCanBeAllowedWithLastWinning) {
  // With the check turned off, a later duplicate overwrites the earlier one, so "a" reads 2.
  auto r = parse_strict(R"({"a":1,"a":2})", {.reject_duplicate_keys = false});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["a"], 2);
}

TEST(ParseStrict, LoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string text;
    std::string value;
  };
  // A high surrogate with no low one after it becomes one replacement character, and the next
  // escape is read on its own. A valid pair still joins into one four-byte character, even right
  // after a lone surrogate.
  const Case cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->get<std::string>(), c.value) << c.text;
  }
}

TEST(ParseStrict, NumberKinds) {
  // Non-negative integers read as unsigned and negative ones as signed. Anything with a fraction
  // or exponent reads as float. One past the largest unsigned 64-bit value falls back to float,
  // and negative zero stays float so its sign is kept.
  EXPECT_TRUE(parse_strict("5")->is_number_unsigned());
  EXPECT_TRUE(parse_strict("-5")->is_number_integer());
  EXPECT_TRUE(parse_strict("5.0")->is_number_float());
  EXPECT_TRUE(parse_strict("1e2")->is_number_float());
  EXPECT_TRUE(parse_strict("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse_strict("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse_strict("-0")->is_number_float());
  // An exponent too small to represent reads as 0.0 instead of failing.
  EXPECT_EQ(parse_strict("1e-999")->get<double>(), 0.0);
  EXPECT_TRUE(parse_strict(" \t\r\n{\"k\" : [ ] }\n")->is_object());
}

TEST(ParseStrict, DepthIsBounded) {
  // 200 nested arrays are over the reader's nesting limit, which fails with a recursion-limit
  // error.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("recursion limit exceeded"));
}

TEST(TypedReaders, MismatchTexts) {
  struct Case {
    std::string json;
    std::string (*read)(const Json&);
    std::string error;
  };
  // Each lambda turns a reader's result into its error text, or an empty string on success. They
  // capture nothing, so they convert to the function pointer the table holds, even though the
  // readers return different types.
  auto i64 = [](const Json& v) {
    auto r = read_i64(v);
    return r ? std::string() : r.error().display();
  };
  auto u64 = [](const Json& v) {
    auto r = read_u64(v);
    return r ? std::string() : r.error().display();
  };
  auto usize = [](const Json& v) {
    auto r = read_usize(v);
    return r ? std::string() : r.error().display();
  };
  auto boolean = [](const Json& v) {
    auto r = read_bool(v);
    return r ? std::string() : r.error().display();
  };
  auto str = [](const Json& v) {
    auto r = read_string(v);
    return r ? std::string() : r.error().display();
  };
  // Integer readers refuse floats even when the value is whole, and the text shows the value
  // reformatted, so 1e2 appears as 100.0. The lowest i64 reads cleanly, while one above the
  // highest is an invalid value. Strings are quoted with their escapes kept.
  const Case cases[] = {
      {"1.0", usize, "invalid type: floating point `1.0`, expected usize"},
      {"1.5", usize, "invalid type: floating point `1.5`, expected usize"},
      {"1e2", usize, "invalid type: floating point `100.0`, expected usize"},
      {"1e2", u64, "invalid type: floating point `100.0`, expected u64"},
      {"-1", usize, "invalid value: integer `-1`, expected usize"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", i64, ""},
      {"\"5\"", i64, "invalid type: string \"5\", expected i64"},
      {"true", i64, "invalid type: boolean `true`, expected i64"},
      {"null", i64, "invalid type: null, expected i64"},
      {"{}", i64, "invalid type: map, expected i64"},
      {"[]", i64, "invalid type: sequence, expected i64"},
      {"\"true\"", boolean, "invalid type: string \"true\", expected a boolean"},
      {"1", boolean, "invalid type: integer `1`, expected a boolean"},
      {"2", str, "invalid type: integer `2`, expected a string"},
      {"\"a\\\"b\"", i64, "invalid type: string \"a\\\"b\", expected i64"},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(c.read(*v), c.error) << c.json;
  }
}

TEST(TypedReaders, RecordTexts) {
  EXPECT_EQ(missing_field("id"), "missing field `id`");
  EXPECT_EQ(duplicate_field("id"), "duplicate field `id`");
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  // Two choices are joined with "or"; three are listed after "one of".
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(invalid_length(3, "a tuple of size 2"), "invalid length 3, expected a tuple of size 2");
}

TEST(FormatFloat, ShortestRoundTrip) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole values keep a trailing .0. In these cases exponent form starts at 1e16 and below 1e-5. A
  // float widened to double prints the digits the double needs to round-trip, not the float.
  const Case cases[] = {
      {0.7, "0.7"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {static_cast<double>(0.2f), "0.20000000298023224"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

TEST(Dump, CompactAndPrettyForms) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["a"] = Json::array({true, nullptr, 0.5, "x"});
  doc["e"] = Json::object();
  doc["l"] = Json::array();
  // Keys keep insertion order, not sorted order, since "b" is written before "a".
  EXPECT_EQ(dump_compact(doc), R"({"b":1,"a":[true,null,0.5,"x"],"e":{},"l":[]})");
  // The pretty form indents two spaces per level and writes empty containers as {} and [] on one
  // line.
  EXPECT_EQ(dump_pretty(doc),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    0.5,\n    \"x\"\n  ],\n"
            "  \"e\": {},\n  \"l\": []\n}");
}

TEST(Dump, EscapesAndReplacesInvalidUtf8) {
  Json s = std::string("q\"\\\n\x01\x7F\xC3\xA9\xFF");
  EXPECT_EQ(dump_compact(s), "\"q\\\"\\\\\\n\\u0001\x7F\xC3\xA9\xEF\xBF\xBD\"");
  Json nan = std::numeric_limits<double>::quiet_NaN();
  // NaN has no JSON form and is written as null.
  EXPECT_EQ(dump_compact(nan), "null");
}

// One character at a time, over the text made valid first: what the string writer must equal.
std::string escaped_char_by_char(std::string_view bytes) {
  // Replacing invalid UTF-8 first lets the loop below escape byte by byte: each byte of a
  // multibyte character is 0x80 or above and falls to the plain copy.
  const std::string valid = text::from_utf8_lossy(bytes);
  std::string out = "\"";
  for (unsigned char c : valid) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The writer copies plain bytes 16 at a time: whatever must be escaped or replaced has to be
// found at every position of a block, at its edges and across them.
TEST(AppendString, EqualsTheCharacterByCharacterFormAtEveryPosition) {
  // The set covers the short escapes, NUL, control bytes, DEL, valid multibyte characters and
  // several malformed or truncated sequences, since each is found by a different check.
  const std::string specials[] = {"\"",
                                  "\\",
                                  "\n",
                                  std::string(1, '\0'),
                                  "\x1F",
                                  "\x7F",
                                  "\xC3\xA9",
                                  "\xE2\x82\xAC",
                                  "\xF0\x9F\x98\x80",
                                  "\xFF",
                                  "\xC0\x80",
                                  "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80",
                                  "\xE2\x82",
                                  "\xC3",
                                  "\xE2\x82\x41",
                                  "\x80\x80",
                                  "\xF0\x9F\x98"};
  for (const auto& special : specials) {
    // before runs from 0 to 33, so the special starts at every offset of two 16-byte blocks and
    // the start of a third. The after values end the string just before, at and past a block edge.
    for (std::size_t before = 0; before <= 33; ++before) {
      for (std::size_t after : {0u, 1u, 15u, 16u, 17u}) {
        const std::string s = std::string(before, 'a') + special + std::string(after, 'b');
        std::string out;
        append_string(out, s);
        ASSERT_EQ(out, escaped_char_by_char(s)) << "before " << before << ", after " << after;
      }
    }
  }
  // A fixed seed keeps the random cases the same on every run, so a failure can be replayed.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 80, '\0');
    // Mostly plain letters, with every kind of byte among them.
    for (char& c : s) c = static_cast<char>(rng() % 4 ? 'a' + rng() % 26 : rng() % 256);
    // out starts non-empty to check that the writer appends instead of overwriting.
    std::string out = "kept";
    append_string(out, s);
    ASSERT_EQ(out, "kept" + escaped_char_by_char(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tolm::json
