/*
 * Exercises the speech engine over the fake whisper API. It covers cleaning of the initial prompt,
 * context parameters read from the environment, model loading and its error texts, the warm-up
 * decode that loading runs on the worker, the lifetime of the whisper context, the latency ring,
 * the whisper log filter and the shared cloud and prompt slots. fake_engine loads through
 * load_engine_task. decode_on_worker queues a job on the engine's worker and blocks for its reply,
 * so decodes take the path a transcription stream gives them. Assertions then read what the fake
 * recorded of each whisper call.
 */
#include "speech/engine.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "speech/cloud_stt.h"
#include "speech/decode_local.h"
#include "tests/speech/fake_whisper.h"
#include "tests/support/temp_dir.h"

namespace tolm::speech {
namespace {

using test::FakeWhisperApi;

// A failed load is marked as a test failure and gives null, so the empty result is never
// dereferenced.
std::shared_ptr<SttEngine> fake_engine(const FakeWhisperApi& api) {
  auto e = load_engine_task("model.bin", api);
  EXPECT_TRUE(e.has_value());
  return e ? *e : nullptr;
}

// A decode of `samples` through the engine's worker, as a transcription stream queues one.
LocalReply decode_on_worker(SttEngine& engine, std::vector<float> samples, bool is_final) {
  // The promise moves into the job, so only the decode can answer it; rx stays here to be waited
  // on.
  rt::Promise<LocalReply> tx;
  auto rx = tx.job();
  // Each job carries a kind, final or partial, next to its closure, and is_final picks both the
  // kind and the decode mode.
  engine.jobs.send(
      {[s = std::move(samples), t = std::move(tx), ctx = engine.ctx, is_final]() mutable {
         decode_local("", std::move(s), std::move(ctx), std::move(t), is_final);
       },
       is_final ? kFinalJob : kPartialJob});
  // An await that returns nothing becomes an stt error reading no reply, so the caller gets an
  // error instead of an empty optional.
  auto r = rt::await(rx, {});
  if (!r) return std::unexpected(AppError::stt("no reply"));
  return std::move(*r);
}

// All cases run on one engine in turn, so each also checks that a new prompt wholly replaces the
// old one.
TEST(SetInitialPrompt, DropsNulsAndKeepsFiveHundredCharacters) {
  FakeWhisperApi api;
  auto engine = fake_engine(api);
  std::string two_byte;
  // 500 two-byte sequences are 1000 bytes but 500 characters, and the whole string is kept, so the
  // limit counts characters, not bytes.
  for (int i = 0; i < 500; ++i) two_byte += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The leading-NUL case shows NULs are removed before counting: 10 NULs and 495 letters keep all
  // 495 letters.
  const Case cases[] = {
      {"600 ASCII", std::string(600, 'a'), std::string(500, 'a')},
      {"500 two-byte", two_byte, two_byte},
      {"NUL between letters", std::string("a\0b", 3), "ab"},
      {"leading NULs do not count", std::string(10, '\0') + std::string(495, 'x'),
       std::string(495, 'x')},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    engine->set_initial_prompt(c.in);
    EXPECT_EQ(engine->prompt_text(), c.out) << c.name;
  }
  EXPECT_EQ(text::char_count(engine->prompt_text()), 0u);
}

// flash_attn here follows whether the variable is set, not its value. Unset gives off, and each
// set value shown, empty and 0 included, gives on, except one that is not valid UTF-8.
TEST(EngineContextParams, EveryFieldSetAndFlashAttentionFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool flash;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"0", true}, {"", true}, {"1", true}, {std::string("\xFF"), false}};
  for (const auto& c : cases) {
    tolm::test::ScopedEnv env;
    if (c.value)
      env.set("TAVIK_FLASH_ATTN", *c.value);
    else
      env.unset("TAVIK_FLASH_ATTN");
    auto p = engine_context_params();
    EXPECT_EQ(p.flash_attn, c.flash) << (c.value ? *c.value : "unset");
    // The remaining fields hold the same values in every case: GPU on at device 0, and DTW token
    // timestamps off with no alignment heads.
    EXPECT_TRUE(p.use_gpu);
    EXPECT_EQ(p.gpu_device, 0);
    EXPECT_FALSE(p.dtw_token_timestamps);
    EXPECT_EQ(p.dtw_aheads_preset, WHISPER_AHEADS_NONE);
    EXPECT_EQ(p.dtw_n_top, -1);
    EXPECT_EQ(p.dtw_aheads.n_heads, 0u);
    EXPECT_EQ(p.dtw_aheads.heads, nullptr);
    EXPECT_EQ(p.dtw_mem_size, 134217728u);
  }
}

TEST(LoadEngine, HandsTheParametersToWhisper) {
  tolm::test::ScopedEnv env;
  // An empty value must still turn flash attention on, so finding it on in load_params shows the
  // load hands engine_context_params to whisper.
  env.set("TAVIK_FLASH_ATTN", "");
  FakeWhisperApi api;
  auto engine = fake_engine(api);
  EXPECT_EQ(api.load_path, "model.bin");
  EXPECT_TRUE(api.load_params.flash_attn);
  EXPECT_TRUE(api.load_params.use_gpu);
  EXPECT_EQ(engine->prompt_text(), "");
  EXPECT_EQ(engine->cloud->get(), nullptr);
  EXPECT_TRUE(engine->partial_latencies().empty());
  EXPECT_EQ(engine->vad.silence_ms, 450u);
  EXPECT_EQ(engine->vad.max_ms, 7500u);
}

TEST(LoadEngine, PathErrors) {
  FakeWhisperApi api;
  {
    // A path that is not valid UTF-8 fails as invalid input before whisper is reached, and the
    // message shows the bad byte replaced.
    auto r = load_engine_task(std::string("/models/bad\xFF.bin"), api);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_EQ(r.error().display(),
              "invalid input: non-UTF-8 model path: /models/bad\xEF\xBF\xBD.bin");
    EXPECT_EQ(api.load_path, "");  // whisper.cpp never asked
  }
  {
    // The explicit length keeps the embedded NUL, which passes the UTF-8 check but fails at
    // whisper; Index 4 is its zero-based position after the four bytes of /m/a.
    auto r = load_engine_task(std::string("/m/a\0b.bin", 10), api);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              std::string("stt error: load whisper model '/m/a") + '\0' +
                  "b.bin': A null byte was detected in a user-provided string. Index: 4");
  }
  {
    // fail_load makes the fake return a null context, which is reported with the whisper error
    // text.
    api.fail_load = true;
    auto r = load_engine_task("/m/x.bin", api);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "stt error: load whisper model '/m/x.bin': Failed to create a new whisper context.");
  }
}

// The load returns once its worker has made the decoding state and run one short decode on it,
// with the parameters of a final: a session's first line then costs what a later one does. The
// warm-up's token limit stays its own.
TEST(LoadEngine, WorkerReadiesTheDecodingStateBeforeTheLoadReturns) {
  FakeWhisperApi api;
  // A model that is not multilingual makes the warm-up decode in English.
  api.multilingual = false;
  auto engine = fake_engine(api);
  auto calls = api.recorded();
  ASSERT_EQ(calls.size(), 1u);
  const auto& warm = calls[0].params;
  EXPECT_EQ(calls[0].samples, std::vector<float>(kMinDecodeSamples, 0.0f));
  EXPECT_EQ(warm.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(warm.beam_search.beam_size, kBeamSize);
  EXPECT_EQ(warm.audio_ctx, 512);
  EXPECT_EQ(warm.max_tokens, 1);
  EXPECT_EQ(calls[0].language, "en");

  // A later partial of 32000 samples is recorded second, with its own max_tokens of 0 rather than
  // the warm-up's 1.
  ASSERT_TRUE(decode_on_worker(*engine, std::vector<float>(32000, 0.1f), false).has_value());
  calls = api.recorded();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].samples.size(), 32000u);
  EXPECT_EQ(calls[1].params.max_tokens, 0);
  EXPECT_EQ(api.states_made.load(), 1);  // the first decode found the state made
}

// A warm-up that finds no state, or fails, leaves the first decode to make a fresh one.
TEST(LoadEngine, FailedWarmUpLeavesTheStateToTheFirstDecode) {
  FakeWhisperApi api;
  // A result of 7 fails every decode, the warm-up included, yet the load still succeeds, only
  // without a warmed state.
  api.result = 7;
  auto engine = fake_engine(api);
  auto failed = decode_on_worker(*engine, std::vector<float>(32000, 0.1f), true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "stt error: whisper decode: Failed to run the encoder.");
  EXPECT_EQ(api.states_made.load(), 2);  // the failed warm-up's state was not reused
  api.result = 0;
  EXPECT_TRUE(decode_on_worker(*engine, std::vector<float>(32000, 0.1f), true).has_value());
}

// The engine and the parts each hold the context: resetting the engine leaves one live context,
// and only dropping the parts frees it.
TEST(LoadEngine, ContextFreedWhenTheLastHolderGoes) {
  FakeWhisperApi api;
  auto engine = fake_engine(api);
  auto parts = engine->parts();
  engine.reset();
  EXPECT_EQ(api.live_contexts.load(), 1);
  parts = StreamParts{};
  EXPECT_EQ(api.live_contexts.load(), 0);
}

TEST(LatencyRing, KeepsTheNewestHundredInOrder) {
  LatencyRing ring;
  // 101 records into a ring of 100 push out the oldest, 1, leaving 2 to 101 in order; 50 more keep
  // the size at 100.
  for (std::uint64_t i = 1; i <= 101; ++i) ring.record(i);
  auto v = ring.values();
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(v.front(), 2u);
  EXPECT_EQ(v.back(), 101u);
  for (std::uint64_t i = 0; i < 50; ++i) ring.record(1000 + i);
  EXPECT_EQ(ring.values().size(), 100u);
}

// Only warning and error messages become lines. CONT pieces continue the message before them, so a
// dropped debug line drops its continuation too. A piece of another level ends an unterminated
// message, and blank lines and a trailing carriage return are removed.
TEST(WhisperLogFilter, OneLinePerWarningOrError) {
  struct Piece {
    ggml_log_level level;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"info dropped", {{GGML_LOG_LEVEL_INFO, "whisper_init: loading\n"}}, {}},
      {"debug and its continuation dropped",
       {{GGML_LOG_LEVEL_DEBUG, "a"}, {GGML_LOG_LEVEL_CONT, "b\n"}},
       {}},
      {"error kept", {{GGML_LOG_LEVEL_ERROR, "load: bad magic\n"}}, {"load: bad magic"}},
      {"pieces joined",
       {{GGML_LOG_LEVEL_WARN, "too "}, {GGML_LOG_LEVEL_CONT, "short"}, {GGML_LOG_LEVEL_CONT, "\n"}},
       {"too short"}},
      {"two lines in one piece", {{GGML_LOG_LEVEL_ERROR, "one\ntwo\n"}}, {"one", "two"}},
      {"unterminated message ended by the next",
       {{GGML_LOG_LEVEL_WARN, "half"}, {GGML_LOG_LEVEL_INFO, "chatter\n"}},
       {"half"}},
      {"blank lines skipped", {{GGML_LOG_LEVEL_ERROR, "\n\nx\r\n"}}, {"x"}},
  };
  for (const auto& c : cases) {
    // A fresh filter per case, so no unfinished line carries into the next case.
    WhisperLogFilter f;
    std::vector<std::string> got;
    for (const auto& p : c.pieces) {
      for (auto& l : f.feed(p.level, p.text)) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace tolm::speech

namespace tolm::speech {
namespace {

// Parts taken before set_cloud see the new transcriber, so the slot is shared, not copied. A
// transcriber taken out of the slot stays usable after the slot is cleared, and the prompt slot is
// shared the same way.
TEST(SetCloud, StreamsSeeTheSlotAndInFlightHoldersKeepTheirTranscriber) {
  test::FakeWhisperApi api;
  auto engine = fake_engine(api);
  auto parts = engine->parts();
  auto transcriber = std::make_shared<const CloudTranscriber>("k", "m", "http://127.0.0.1:9/x");
  engine->set_cloud(transcriber);
  EXPECT_EQ(parts.cloud->get(), transcriber);
  auto in_flight = parts.cloud->get();
  engine->set_cloud(nullptr);
  EXPECT_EQ(parts.cloud->get(), nullptr);
  EXPECT_EQ(in_flight->model(), "m");
  engine->set_initial_prompt("Key terms: cache.");
  EXPECT_EQ(parts.prompt->copy(), "Key terms: cache.");
}

}  // namespace
}  // namespace tolm::speech
