/*
 * Checks the cloud speech-to-text client. wav_image builds a 16-bit mono WAV image from float
 * samples, and cloud_transcription_url and parse_transcription handle the endpoint and its JSON
 * reply. CloudTranscriber posts a multipart form to a FakeHttpPeer. The CloudClient fixture builds
 * a transcriber aimed at that peer; each test queues canned replies with push or set_fallback,
 * then inspects the recorded requests, splitting each body with split_form. The error cases pin
 * down the exact text of each failure: the status line with a quoted and cut body, hidden keys,
 * parse errors, and request errors that never reach the network.
 */
#include "speech/cloud_stt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/support/http/fake_http.h"
#include "tests/support/key_spellings.h"

namespace tolm::speech {
namespace {

using namespace std::chrono_literals;
using tolm::test::FakeHttpPeer;
using tolm::test::Reply;

// Reads four bytes at offset at as a little-endian unsigned value: the loop starts from the
// highest byte, s[at + 3], and shifts each lower byte in behind it. Callers must keep at + 4
// within s.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Reads a little-endian signed 16-bit sample at offset at; the cast to int16_t turns values from
// 0x8000 up into negatives.
std::int16_t i16_at(const std::string& s, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(s[at]) |
                                   (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(WavImage, SizesInTheHeader) {
  struct Case {
    std::size_t samples;
    std::size_t bytes;
    std::uint32_t riff;
    std::uint32_t data;
  };
  // Each sample takes two bytes after a 44-byte header. So 16000 samples give 32000 data bytes and
  // 32044 in all, and the RIFF size at offset 4 counts everything after the first 8 bytes, which
  // is 32036. Zero samples still give a full header.
  for (Case c : {Case{16000, 32044, 32036, 32000}, Case{0, 44, 36, 0}}) {
    std::string w = wav_image(std::vector<float>(c.samples, 0.0f));
    EXPECT_EQ(w.size(), c.bytes);
    EXPECT_EQ(u32_at(w, 4), c.riff);
    EXPECT_EQ(u32_at(w, 40), c.data);
  }
}

TEST(WavImage, MatchesTheFixtureByteForByte) {
  // Header of a 16 kHz mono 16-bit file with three samples, then 0.5, -1.0, 1.0.
  const unsigned char expected[] = {
      'R', 'I', 'F', 'F', 42,  0,   0, 0,    'W',  'A', 'V',  'E',  'f',  'm',  't',  ' ', 16,
      0,   0,   0,   1,   0,   1,   0, 0x80, 0x3E, 0,   0,    0x00, 0x7D, 0,    0,    2,   0,
      16,  0,   'd', 'a', 't', 'a', 6, 0,    0,    0,   0xFF, 0x3F, 0x01, 0x80, 0xFF, 0x7F};
  std::string w = wav_image(std::vector<float>{0.5f, -1.0f, 1.0f});
  EXPECT_EQ(w, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(WavImage, SamplesClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Samples are scaled by 32767 and truncated toward zero: 0.5 gives 16383.5, cut to 16383, and
  // -0.5 gives -16383. Out-of-range values clamp to plus or minus 32767, so -3.0 never reaches
  // -32768, and NaN becomes 0.
  const std::vector<float> in = {1.0f, -1.0f, 0.5f, 2.0f, -3.0f, 0.0f, nan, -0.5f};
  const std::int16_t want[] = {32767, -32767, 16383, 32767, -32767, 0, 0, -16383};
  std::string w = wav_image(in);
  // Samples start at byte 44, right after the header, two bytes each.
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(i16_at(w, 44 + 2 * i), want[i]) << i;
}

TEST(CloudUrl, TrailingSlashesRemovedBeforeThePath) {
  // Any number of trailing slashes, including none, collapse before /audio/transcriptions is
  // appended, so the path never carries a double slash.
  for (const char* base : {"https://api.example/openai/v1", "https://api.example/openai/v1/",
                           "https://api.example/openai/v1///"}) {
    EXPECT_EQ(cloud_transcription_url(base), "https://api.example/openai/v1/audio/transcriptions");
  }
}

TEST(ParseTranscription, ObjectOrOneElementArray) {
  struct Case {
    const char* body;
    std::optional<std::string> text;  // none: a parse error
  };
  // Only a top-level string field named text, or an array holding exactly one string, is accepted.
  // A text key inside a nested object is ignored and other keys may repeat. A second text, a
  // non-string text, extra array elements, trailing bytes or an empty body are all errors. The
  // text comes back untrimmed.
  const Case cases[] = {
      {R"({"text":"  hi there  ","duration":1.5})", "  hi there  "},
      {R"( ["from an array"] )", "from an array"},
      {R"({"x":{"text":1},"text":"outer only"})", "outer only"},
      {R"({"x":1,"x":2,"text":"other keys may repeat"})", "other keys may repeat"},
      {R"({})", std::nullopt},
      {R"({"text":"a","text":"b"})", std::nullopt},
      {R"({"text":5})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"("just a string")", std::nullopt},
      {R"({"text":"a"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_transcription(c.body);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      EXPECT_EQ(*r, *c.text);
    } else {
      EXPECT_FALSE(r.has_value()) << c.body;
    }
  }
  // The error's display text names the field, for both the duplicate and the missing case.
  EXPECT_EQ(parse_transcription(R"({"text":"a","text":"b"})").error().display(),
            "duplicate field `text`");
  EXPECT_EQ(parse_transcription("{}").error().display(), "missing field `text`");
}

// One form part as the peer received it.
struct Part {
  std::string headers;
  std::string content;
};

// Splits a multipart body at each --boundary line. After a delimiter, either -- ends the form or a
// CRLF starts the part headers, which run to the blank line; the content then runs to the CRLF
// before the next delimiter. Parsing stops quietly at any malformed part, so a broken body shows
// up as a wrong part count.
std::vector<Part> split_form(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto head_end = body.find("\r\n\r\n", pos);
    auto next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    parts.push_back(
        {body.substr(pos, head_end - pos), body.substr(head_end + 4, next - head_end - 4)});
    // Skipping only the CRLF lands pos on the next delimiter, which the loop head then steps over.
    pos = next + 2;
  }
  return parts;
}

class CloudClient : public testing::Test {
 protected:
  // Each call builds a fresh transcriber aimed at the fixture's peer; the key and the request time
  // limit can be set per test.
  std::shared_ptr<const CloudTranscriber> transcriber(std::string key = "sk-test",
                                                      std::chrono::milliseconds limit = 5s) {
    return std::make_shared<const CloudTranscriber>(std::move(key), "whisper-large-v3-turbo",
                                                    peer.url("/openai/v1/audio/transcriptions"),
                                                    limit);
  }
  FakeHttpPeer peer;
};

TEST_F(CloudClient, PostsTheFormAndReadsTheText) {
  peer.push(Reply::text(200, "OK", R"({"text":"  hello world \n","x_groq":{"id":"1"}})",
                        {{"Content-Type", "application/json"}}));
  const std::vector<float> samples = {0.5f, -1.0f, 1.0f};
  // The transcriber trims the reply's text, unlike parse_transcription, and ignores fields other
  // than text.
  auto r = transcriber()->transcribe(samples, "Key terms: cache.");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, "hello world");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/openai/v1/audio/transcriptions");
  EXPECT_EQ(q.header("Authorization"), "Bearer sk-test");
  // Content-Length must match the body size exactly.
  EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
  auto type = q.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  // rfind from position 0 tests for a prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  auto parts = split_form(q.body, type.substr(prefix.size()));
  // The form has five parts in a fixed order: the WAV image as audio.wav, the model name, json as
  // the response format, temperature 0, and the prompt.
  ASSERT_EQ(parts.size(), 5u);
  const std::pair<const char*, std::string> want[] = {
      {"Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: "
       "audio/wav",
       wav_image(samples)},
      {"Content-Disposition: form-data; name=\"model\"", "whisper-large-v3-turbo"},
      {"Content-Disposition: form-data; name=\"response_format\"", "json"},
      {"Content-Disposition: form-data; name=\"temperature\"", "0"},
      {"Content-Disposition: form-data; name=\"prompt\"", "Key terms: cache."},
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].headers, want[i].first) << i;
    EXPECT_EQ(parts[i].content, want[i].second) << i;
  }
}

TEST_F(CloudClient, PromptPartLeftOutWhenEmptyAndCutToEightHundredCharacters) {
  // One fallback reply answers all three requests here.
  peer.set_fallback(Reply::text(200, "OK", R"(["ok"])"));
  std::string long_prompt;
  for (int i = 0; i < 1000; ++i) long_prompt += "\xC3\xA9";  // two bytes, one character
  ASSERT_TRUE(transcriber()->transcribe(std::vector<float>(10, 0.0f), "").has_value());
  ASSERT_TRUE(transcriber()->transcribe(std::vector<float>(10, 0.0f), " ").has_value());
  ASSERT_TRUE(transcriber()->transcribe(std::vector<float>(10, 0.0f), long_prompt).has_value());
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto parts_of = [](const tolm::test::RecordedRequest& q) {
    auto type = q.header("Content-Type").value_or("");
    return split_form(q.body, type.substr(type.find('=') + 1));
  };
  // An empty prompt drops the prompt part, leaving four parts. A single space is not treated as
  // empty and is sent as is.
  EXPECT_EQ(parts_of(reqs[0]).size(), 4u);
  ASSERT_EQ(parts_of(reqs[1]).size(), 5u);
  EXPECT_EQ(parts_of(reqs[1])[4].content, " ");
  ASSERT_EQ(parts_of(reqs[2]).size(), 5u);
  // The 1000 two-byte characters are cut to 800 characters, which is 1600 bytes, so the cut never
  // splits a character.
  EXPECT_EQ(parts_of(reqs[2])[4].content, long_prompt.substr(0, 1600));
}

TEST_F(CloudClient, ErrorStatusQuotesTheFirstTwoHundredCharacters) {
  peer.push(Reply::text(401, "Nope", std::string(150, 'a') + std::string(150, 'b')));
  auto r = transcriber()->transcribe(std::vector<float>(10, 0.0f), "");
  ASSERT_FALSE(r.has_value());
  // The reason phrase comes from the status code, Unauthorized, not from the server's Nope. The
  // quote keeps 200 characters: all 150 a's and 50 b's.
  EXPECT_EQ(r.error().display(), "stt error: cloud stt 401 Unauthorized: " + std::string(150, 'a') +
                                     std::string(50, 'b'));
}

// Hidden before the quote is cut: a key across the 200th character leaves no start of it.
TEST_F(CloudClient, AKeyQuotedInAnErrorIsHidden) {
  const std::string key = "gsk_0123456789abcdefghij";
  peer.push(Reply::text(401, "Nope", "key " + key + " is invalid"));
  peer.push(Reply::text(401, "Nope", std::string(190, 'a') + key));
  auto quoted = transcriber(key)->transcribe(std::vector<float>(10, 0.0f), "");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().display(),
            "stt error: cloud stt 401 Unauthorized: key [key hidden] is invalid");
  auto across = transcriber(key)->transcribe(std::vector<float>(10, 0.0f), "");
  ASSERT_FALSE(across.has_value());
  EXPECT_EQ(across.error().display(),
            "stt error: cloud stt 401 Unauthorized: " + std::string(190, 'a') + "[key hidde");
}

TEST_F(CloudClient, AKeyQuotedInAnySpellingIsHidden) {
  // Every spelling from key_spellings must be replaced by the same marker, whatever form it takes
  // in the body.
  for (const auto& spelling : test::key_spellings()) {
    peer.push(
        Reply::text(401, "Nope", R"({"error":{"message":"bad key )" + spelling.text + "\"}}"));
    auto r = transcriber(test::kSpelledKey)->transcribe(std::vector<float>(10, 0.0f), "");
    ASSERT_FALSE(r.has_value()) << spelling.name;
    EXPECT_EQ(
        r.error().display(),
        R"(stt error: cloud stt 401 Unauthorized: {"error":{"message":"bad key [key hidden]"}})")
        << spelling.name;
  }
}

TEST_F(CloudClient, UnreadableErrorBodyQuotesNothing) {
  Reply broken;
  broken.status = 503;
  broken.reason = "x";
  broken.framing = tolm::test::Framing::ContentLength;
  // The reply declares 1000 bytes, sends 7 and drops the connection, so the body cannot be read in
  // full. The error then quotes nothing rather than the partial text.
  broken.declared_length = 1000;
  broken.chunks = {{"partial"}};
  broken.end = Reply::End::Drop;
  peer.push(broken);
  auto r = transcriber()->transcribe(std::vector<float>(10, 0.0f), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "stt error: cloud stt 503 Service Unavailable: ");
}

TEST_F(CloudClient, UnparsableReplyIsAParseError) {
  peer.push(Reply::text(200, "OK", "{}"));
  auto r = transcriber()->transcribe(std::vector<float>(10, 0.0f), "");
  ASSERT_FALSE(r.has_value());
  // Only the prefix is checked; the rest of the parse message is left free.
  EXPECT_EQ(r.error().text().rfind("cloud stt parse: ", 0), 0u) << r.error().text();
}

TEST_F(CloudClient, KeyWithControlCharactersNeverReachesTheNetwork) {
  // A newline, DEL and a carriage return each fail before anything is sent, and the error text
  // never echoes the key.
  for (const char* key : {"sk-test\n", "sk\x7f", "a\rb"}) {
    auto r = transcriber(key)->transcribe(std::vector<float>(10, 0.0f), "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("cloud stt request: ", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find(key), std::string::npos);
  }
  // No request was recorded for any of the three keys.
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(CloudClient, StalledServerFailsAfterTheLimit) {
  Reply stall;
  stall.delay_before_status = 5s;
  peer.push(stall);
  // The peer waits 5 s before its status line, far past the 300 ms limit, so the call ends with a
  // request error instead of waiting.
  auto r = transcriber("sk", 300ms)->transcribe(std::vector<float>(10, 0.0f), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("cloud stt request: ", 0), 0u) << r.error().text();
}

TEST(CloudClientDefaults, ThirtySecondLimit) {
  EXPECT_EQ(kCloudRequestLimit, std::chrono::milliseconds(30000));
}

TEST(CloudClientUnreachable, NoResponseIsARequestError) {
  // The three-argument constructor leaves the limit at its default. A failed connection to this
  // loopback address reports a request error.
  CloudTranscriber t("k", "m", "http://127.0.0.1:9/audio/transcriptions");
  auto r = t.transcribe(std::vector<float>(10, 0.0f), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("cloud stt request: ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace tolm::speech
