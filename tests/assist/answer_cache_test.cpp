/*
 * Tests the answer cache's hashing and key building. siphash is checked against fixed vectors for
 * two pairs of round counts, cache_key_bytes against a byte string built by hand, and cache_key
 * against a set of inputs that each differ from one base by a single change. The byte test pins
 * the order of the fields and how each one is written: strings end in a 0xFF byte, counts take
 * eight bytes with the low byte first, and flags take one byte each.
 */
#include "assist/answer_cache.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace tolm::assist {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// siphash takes the two 64-bit key halves, the message and then the round counts. Each key half is
// eight key bytes read low byte first, so key bytes 00..07 become 0x0706050403020100.
TEST(SipHashTest, ReferenceVectors) {
  // The published SipHash-2-4 vector: key 00..0f, message 00..0e.
  std::vector<std::uint8_t> fifteen(15);
  // Fills the fifteen bytes with 0, 1, …, 14.
  std::iota(fifteen.begin(), fifteen.end(), 0);
  EXPECT_EQ(siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, fifteen, 2, 4),
            0xa129ca6149be45e5ULL);

  // SipHash-1-3 under the all-zero key, as CPython's bytes hash computes it with hash
  // randomisation off; covers a tail, a whole block, and several blocks.
  std::string sixty_four(64, '\0');
  // Gives bytes 0 to 63, which is eight whole 8-byte blocks and no tail.
  std::iota(sixty_four.begin(), sixty_four.end(), '\0');
  struct Case {
    std::string message;
    std::uint64_t hash;
  };
  // The message lengths are 1, 7, 8, 28 and 64. That covers a tail alone, a tail one byte short of
  // a block, exactly one block, three blocks plus a 4-byte tail, and blocks only.
  const Case cases[] = {
      {"a", 4644417185603328019ULL},
      {"abcdefg", 7904145750247929094ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"hello world, this is siphash", 5423525549321838369ULL},
      {sixty_four, 8493894268803903686ULL},
  };
  // The message size is printed on failure because the 64-byte message is not printable text.
  for (const auto& c : cases) EXPECT_EQ(siphash13(bytes(c.message)), c.hash) << c.message.size();
}

TEST(CacheKeyTest, BytesInTheirOrder) {
  const std::vector<assist::Exchange> history{{"q1", "a1"}};
  const std::vector<std::string> images{"IMG"};
  const std::string got = cache_key_bytes({
      .question = "Q",
      .provider = "openai",
      .model = "m",
      .answer_mode = InterviewMode::SystemDesign,
      .history = history,
      .context = "CTX",
      .images = images,
      .bare = true,
      .chat = false,
  });
  using namespace std::string_literals;
  const std::string end = "\xFF"s;
  // count(1) is the byte 0x01 followed by seven zero bytes, which is how a count of one is laid
  // out.
  auto count = [](char n) { return std::string(1, n) + std::string(7, '\0'); };
  // The expected layout, in order: question, provider, model, the answer mode as a count and a
  // byte, the history count with each question and answer, the context, the image count with each
  // image, and then the bare and chat flags.
  const std::string expected = "Q" + end + "openai" + end + "m" + end + count(1) + "\x02"s +
                               count(1) + "q1" + end + "a1" + end + "CTX" + end + count(1) + "IMG" +
                               end + "\x01"s + "\x00"s;
  EXPECT_EQ(got, expected);
}

TEST(CacheKeyTest, WhatChangesTheKey) {
  const std::vector<assist::Exchange> history{{"q1", "a1"}};
  const std::vector<assist::Exchange> longer{{"q1", "a1"}, {"q2", "a2"}};
  const std::vector<std::string> one_image{"IMG"};
  const std::vector<std::string> two_images{"IMG", "IMG2"};
  const CacheKeyInput base{
      .question = "Q",
      .provider = "openai",
      .model = "m",
      .answer_mode = std::nullopt,
      .history = history,
      .context = "CTX",
      .images = one_image,
  };
  const std::uint64_t k = cache_key(base);
  // The same input hashed twice must give the same value, so the key can be found again on a later
  // lookup.
  EXPECT_EQ(cache_key(base), k);  // stable

  struct Case {
    const char* what;
    CacheKeyInput input;
  };
  // with copies base and applies one change to the copy, so each case differs from base in one
  // respect.
  auto with = [&](auto change) {
    CacheKeyInput in = base;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"question", with([](auto& in) { in.question = "Q2"; })},
      {"provider", with([](auto& in) { in.provider = "groq"; })},
      {"model", with([](auto& in) { in.model = "m2"; })},
      {"answer mode", with([](auto& in) { in.answer_mode = InterviewMode::Behavioral; })},
      {"history", with([&](auto& in) { in.history = longer; })},
      {"context", with([](auto& in) { in.context = "CTX2"; })},
      {"images", with([&](auto& in) { in.images = two_images; })},
      {"bare", with([](auto& in) { in.bare = true; })},
      {"chat", with([](auto& in) { in.chat = true; })},
      // Moving text between fields must not give the same bytes.
      {"boundaries", with([](auto& in) {
         // Without terminators, "Q"+"openai" and "Qopenai"+"" would run together into the same
         // bytes. The 0xFF after each string keeps them apart.
         in.question = "Qopenai";
         in.provider = "";
       })},
  };
  // Every case must change the key. The label is printed to say which field failed to do so.
  for (const auto& c : cases) EXPECT_NE(cache_key(c.input), k) << c.what;
}

}  // namespace
}  // namespace tolm::assist
