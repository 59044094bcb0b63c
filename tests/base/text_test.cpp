#include "base/text.h"

#include <gtest/gtest.h>

namespace tolm::text {
namespace {

TEST(Utf8Lossy, OneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      // A truncated 3-byte sequence is one subpart, then the next character stands alone.
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      // Surrogate encodings: each byte is its own subpart (ED may not be followed by A0..BF).
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Overlong: C0 is never valid, then 0x80 alone.
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A 4-byte sequence cut before its last byte, ending the input.
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // A genuine U+FFFD passes unchanged.
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Lossy, TruncatedFourByteSequenceFollowedByAsciiIsInvalid) {
  // Three bytes consumed before the failure must not pass for a genuine U+FFFD.
  EXPECT_FALSE(
      is_valid_utf8("\xF0\x9F\x98"
                    "A"));
  EXPECT_EQ(from_utf8_lossy("\xF0\x9F\x98"
                            "A"),
            "\xEF\xBF\xBD"
            "A");
}

TEST(Trim, UsesUnicodeWhiteSpace) {
  // U+3000 ideographic space and U+0085 NEL are White_Space; U+200B zero width space is not.
  EXPECT_EQ(trim("\xE3\x80\x80 hi\t\xC2\x85"), "hi");
  EXPECT_EQ(trim("\xE2\x80\x8Bhi"), "\xE2\x80\x8Bhi");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(ScalarValues, CountAndPrefix) {
  EXPECT_EQ(char_count("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7u);
  EXPECT_EQ(str_prefix_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(str_prefix_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(str_prefix_chars("abc", 10), "abc");
  EXPECT_EQ(str_prefix_chars("abc", 0), "");
}

TEST(Properties, AlphabeticAndNumeric) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'\u00BD'));  // vulgar fraction one half: No
  EXPECT_TRUE(is_numeric(U'\u2167'));  // Roman numeral eight: Nl
  EXPECT_FALSE(is_numeric(U'x'));
}

TEST(ToLower, FullMappings) {
  EXPECT_EQ(to_lower("HeLLo"), "hello");
  // U+0130 (I with dot above) lower-cases to two characters: i + combining dot above.
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  // Final sigma.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");
}

// A provider's error text that quotes the key it was sent.
TEST(HideSecret, EveryOccurrenceAndACutStart) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view secret;
    bool cut;
    std::string_view hidden;
  };
  const Case cases[] = {
      {"quoted twice", "bad key sk-123: sk-123.", "sk-123", false,
       "bad key [key hidden]: [key hidden]."},
      {"stored with blanks around", "key sk-123 refused", " sk-123\n", false,
       "key [key hidden] refused"},
      {"not there", "unauthorized", "sk-123", false, "unauthorized"},
      {"blank secret", "a b", "  ", false, "a b"},
      {"bytes that are not UTF-8 around it", "\xffsk-123\xfe", "sk-123", false,
       "\xff[key hidden]\xfe"},
      {"cut inside it", "echo: sk-1", "sk-123", true, "echo: [key hidden]"},
      {"cut after it", "echo: sk-123", "sk-123", true, "echo: [key hidden]"},
      // Whole text: an end that looks like a start of the key is just text.
      {"not cut", "echo: sk-1", "sk-123", false, "echo: sk-1"},
      {"cut elsewhere", "echo: xyz", "sk-123", true, "echo: xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(hide_secret(c.text, c.secret, c.cut), c.hidden) << c.what;
}

}  // namespace
}  // namespace tolm::text
