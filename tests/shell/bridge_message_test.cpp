/*
 * Tests the bridge's message helpers by their exact output. parse_call turns a JSON call into cmd,
 * args and key, and replaces lone surrogate escapes. make_invoke_key and key_matches make and
 * compare 64-hex-digit keys. bootstrap_script, append_delivery with close_batch, and ok_reply and
 * err_reply build the text and JSON the page reads. Each test compares literal inputs against
 * literal expected values, so a change to any of these formats shows up here.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include <set>

namespace tolm::shell::bridge {
namespace {

TEST(BridgeMessageTest, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::string args;  // JSON text
    json::Json expected;
  };
  // The bytes each unpaired surrogate escape should become; a valid high-low pair decodes to the
  // four bytes in smile instead.
  const std::string r = "\xEF\xBF\xBD";
  const std::string smile = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {R"({"t":"a\ud800b"})", {{"t", "a" + r + "b"}}},
      {R"({"t":"\udc00"})", {{"t", r}}},
      {R"({"t":"\ud83d\ude00"})", {{"t", smile}}},  // a pair stays
      {R"({"t":"\ud83d\ud83d\ude00"})", {{"t", r + smile}}},
      {R"({"t":"\ude00\ud83d"})", {{"t", r + r}}},
      {R"({"t":"\\ud800"})", {{"t", "\\ud800"}}},  // escaped backslash: text
      {R"({"t":"\"\ud800"})", {{"t", "\"" + r}}},
      {R"({"\ud800":1})", {{r, 1}}},  // keys too
      {R"({"t":"\u00e9\n"})", {{"t", "\xC3\xA9\n"}}},
  };
  for (const auto& c : cases) {
    // Each args text is wrapped in a full call object, so the surrogate handling is checked
    // through parse_call itself.
    auto call = parse_call(R"({"cmd":"x","args":)" + c.args + "}");
    ASSERT_TRUE(call) << c.args;
    EXPECT_EQ(call->args, c.expected) << c.args;
  }
  // A truncated escape with two hex digits is not valid JSON, so the whole call is refused rather
  // than repaired.
  EXPECT_FALSE(parse_call(R"({"cmd":"x","args":{"t":"\ud8"}})"));  // malformed
}

TEST(BridgeMessageTest, ParsesCallsAndRefusesMalformedOnes) {
  auto c = parse_call(R"({"cmd":"plugin:app|version","args":{"a":"x\ud800"},"key":"k"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cmd, "plugin:app|version");
  EXPECT_EQ(c->args, (json::Json{{"a", "x\xEF\xBF\xBD"}}));
  EXPECT_EQ(c->key, "k");

  // With no args or key, the call still parses: args becomes an empty object and key an empty
  // string.
  auto bare = parse_call(R"({"cmd":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, json::Json::object());
  EXPECT_EQ(bare->key, "");
  // Null args and a non-string key count as absent, not as errors.
  auto null_args = parse_call(R"({"cmd":"x","args":null,"key":5})");
  ASSERT_TRUE(null_args);
  EXPECT_EQ(null_args->args, json::Json::object());
  EXPECT_EQ(null_args->key, "");

  // Every refused shape gives the same display text: empty input, a non-object, a missing or
  // non-string cmd, truncated JSON and null.
  for (const char* bad : {"", "[]", "\"cmd\"", R"({"args":{}})", R"({"cmd":1})", "{", "null"}) {
    auto r = parse_call(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "malformed call");
  }
}

TEST(BridgeMessageTest, InvokeKeysAreRandomAndComparedWhole) {
  std::set<std::string> keys;
  for (int i = 0; i < 8; ++i) {
    auto k = make_invoke_key();
    // Each key is 64 lowercase hex digits, and all eight draws must differ (checked below).
    EXPECT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 8u);
  auto k = *keys.begin();
  EXPECT_TRUE(key_matches(k, k));
  // A prefix, a longer key and a change in the last character all fail, so the whole length and
  // every position are compared.
  EXPECT_FALSE(key_matches(k, k.substr(0, 63)));
  EXPECT_FALSE(key_matches(k, k + "0"));
  std::string flipped = k;
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  EXPECT_FALSE(key_matches(k, flipped));
  EXPECT_FALSE(key_matches("", ""));  // no key set: nothing matches
}

TEST(BridgeMessageTest, BootstrapScriptCarriesLabelAndKeyAsData) {
  auto s = bootstrap_script("main", "abc", "tolm://localhost");
  // The label and key appear as one JSON object literal, and the script compares location.origin
  // with the origin it was given.
  EXPECT_NE(s.find(R"({"label":"main","key":"abc"})"), std::string::npos) << s;
  EXPECT_NE(s.find(R"(location.origin !== "tolm://localhost")"), std::string::npos) << s;
  // A label with quotes cannot break out of the literal.
  auto evil = bootstrap_script("x\"});alert(1);//", "k", "tolm://localhost");
  // The quote in the label comes out escaped, so the string literal ends where the generated
  // object expects.
  EXPECT_NE(evil.find(R"("label":"x\"});alert(1);//")"), std::string::npos) << evil;
}

// The page parses the batch as JSON: names and labels from anywhere (the page's own emit) must
// stay data, and the order is the order of sending.
TEST(BridgeMessageTest, BatchesAreOneJsonArrayOfEventsInOrder) {
  std::string empty;
  // Closing an empty buffer still yields an empty JSON array.
  close_batch(empty);
  EXPECT_EQ(empty, "[]");

  std::string batch;
  // Each delivery takes an event name, an already serialized JSON payload and a label; an empty
  // label comes out as null.
  append_delivery(batch, "assist-token", R"("a")", "");
  append_delivery(batch, "x\"]]);alert(1);//", R"({"k":[1,2]})", "over\"lay");
  append_delivery(batch, "transcript", "null", "main");
  close_batch(batch);
  // Parsed strictly, the batch must be one array of name, payload and label triples in append
  // order, with the quoted name and label kept as plain strings.
  auto parsed = json::parse_strict(batch);
  ASSERT_TRUE(parsed.has_value()) << batch;
  EXPECT_EQ(*parsed, json::Json::parse(R"([["assist-token","a",null],)"
                                       R"(["x\"]]);alert(1);//",{"k":[1,2]},"over\"lay"],)"
                                       R"(["transcript",null,"main"]])"));
}

TEST(BridgeMessageTest, Replies) {
  // ok_reply puts any value under ok, null included; err_reply puts the error's display text, with
  // any kind prefix, under err.
  EXPECT_EQ(json::dump_compact(ok_reply({{"a", 1}})), R"({"ok":{"a":1}})");
  EXPECT_EQ(json::dump_compact(ok_reply(nullptr)), R"({"ok":null})");
  EXPECT_EQ(json::dump_compact(err_reply(AppError::message("Command x not found"))),
            R"({"err":"Command x not found"})");
  // A kinded error reaches the page with its prefix.
  EXPECT_EQ(json::dump_compact(err_reply(AppError::provider("quota exceeded"))),
            R"({"err":"provider error: quota exceeded"})");
}

}  // namespace
}  // namespace tolm::shell::bridge
