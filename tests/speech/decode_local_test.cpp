/*
 * Checks the local whisper decode against FakeWhisperApi, which records every decode call and
 * counts the contexts and states it makes. decode_threads and decode_audio_ctx derive the thread
 * count and encoder context size from plain numbers. decode_once uses them with a context handle
 * to fill the decode parameters, pad short audio, join segment texts and map whisper's error
 * codes. The DecodeOnce fixture owns one fake API and a context built from it. Tests set api
 * fields such as segments, result, multilingual or fail_state, call run, then read api.recorded().
 * decode_local wraps decode_once and delivers its result through an rt::Promise.
 */
#include "speech/decode_local.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/speech/fake_whisper.h"

namespace tolm::speech {
namespace {

using test::FakeWhisperApi;

TEST(DecodeThreads, HalfTheProcessorsBetweenOneAndSix) {
  struct Case {
    unsigned processors;
    int threads;
  };
  // The thread count is half the processor count, at least 1 and at most 6: 3 gives 1, 8 gives 4,
  // and 13 gives 6. Zero, an unknown count, gives 4.
  for (Case c : {Case{0, 4}, Case{1, 1}, Case{2, 1}, Case{3, 1}, Case{8, 4}, Case{12, 6},
                 Case{13, 6}, Case{32, 6}}) {
    EXPECT_EQ(decode_threads(c.processors), c.threads) << c.processors << " processors";
  }
}

TEST(DecodeAudioCtx, FollowsTheAudioLengthInFloat32) {
  struct Case {
    std::size_t samples;
    int audio_ctx;
  };
  // The expected values fit this rule: the length in seconds times 50, cut down to a whole number,
  // plus 64, never below 512, and 0 once the sum reaches 1500. For example, 160000 samples are 10
  // s, so 500 + 64 = 564; 459519 give 1435 + 64 = 1499, while 459520 give exactly 1500 and so 0.
  // At 143680 samples the exact product is 449, yet the expected 512 shows the float32 arithmetic
  // landing just under it.
  for (Case c : {Case{17600, 512}, Case{143680, 512}, Case{143681, 513}, Case{160000, 564},
                 Case{240000, 814}, Case{459519, 1499}, Case{459520, 0}, Case{480000, 0},
                 Case{10000000, 0}}) {
    EXPECT_EQ(decode_audio_ctx(c.samples), c.audio_ctx) << c.samples << " samples";
  }
}

class DecodeOnce : public testing::Test {
 protected:
  // Decodes n samples of 0.25 with the fixture's context; eight processors give four threads
  // unless a test passes another count.
  LocalReply run(std::size_t n, bool is_final, std::string prompt = "", unsigned processors = 8) {
    std::vector<float> samples(n, 0.25f);
    return decode_once(*ctx, prompt, samples, is_final, processors);
  }
  FakeWhisperApi api;
  WhisperContextHandle ctx = test::fake_context(api);
};

TEST_F(DecodeOnce, BeamSearchOnlyForFinalsUpToEightSecondsAsReceived) {
  struct Case {
    std::size_t samples;
    bool is_final;
    whisper_sampling_strategy strategy;
  };
  // Beam search applies only to finals of at most 128000 samples, which is 8 s at 16 kHz. The
  // 8000-sample case is later padded to 17600, yet the choice uses the 8000 given.
  const Case cases[] = {
      {8000, true, WHISPER_SAMPLING_BEAM_SEARCH},  // counted before the zero-fill
      {128000, true, WHISPER_SAMPLING_BEAM_SEARCH}, {128001, true, WHISPER_SAMPLING_GREEDY},
      {8000, false, WHISPER_SAMPLING_GREEDY},       {128000, false, WHISPER_SAMPLING_GREEDY},
  };
  for (const auto& c : cases) {
    // Clearing the record between cases makes calls.size() count this case alone.
    api.calls.clear();
    ASSERT_TRUE(run(c.samples, c.is_final).has_value());
    auto calls = api.recorded();
    ASSERT_EQ(calls.size(), 1u);
    const auto& p = calls[0].params;
    EXPECT_EQ(p.strategy, c.strategy) << c.samples << (c.is_final ? " final" : " partial");
    // Beam search uses width 2 and patience 1; greedy keeps a single candidate.
    if (c.strategy == WHISPER_SAMPLING_BEAM_SEARCH) {
      EXPECT_EQ(p.beam_search.beam_size, 2);
      EXPECT_EQ(p.beam_search.patience, 1.0f);
    } else {
      EXPECT_EQ(p.greedy.best_of, 1);
    }
  }
}

TEST_F(DecodeOnce, SetsTheDecodeParameters) {
  ASSERT_TRUE(run(8000, true, "", 12).has_value());
  auto calls = api.recorded();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  const auto defaults = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  // Twelve processors give six threads, the top of the range.
  EXPECT_EQ(c.params.n_threads, 6);
  EXPECT_TRUE(c.params.no_context);
  EXPECT_TRUE(c.params.single_segment);
  EXPECT_FALSE(c.params.print_special);
  EXPECT_FALSE(c.params.print_progress);
  EXPECT_FALSE(c.params.print_realtime);
  EXPECT_FALSE(c.params.print_timestamps);
  // The 17600 padded samples give 55 + 64 = 119 by the audio_ctx rule, which is raised to the 512
  // floor.
  EXPECT_EQ(c.params.audio_ctx, 512);
  EXPECT_EQ(c.language, "auto");
  EXPECT_TRUE(c.params.suppress_nst);
  EXPECT_EQ(c.params.temperature_inc, 0.0f);
  EXPECT_EQ(c.params.no_speech_thold, 0.6f);
  // Left at whisper.cpp's defaults.
  EXPECT_EQ(c.params.no_timestamps, defaults.no_timestamps);
  EXPECT_EQ(c.params.suppress_blank, defaults.suppress_blank);
  EXPECT_EQ(c.params.temperature, defaults.temperature);
  EXPECT_EQ(c.params.entropy_thold, defaults.entropy_thold);
  EXPECT_EQ(c.params.logprob_thold, defaults.logprob_thold);
  // Zero-filled to 1.1 s: the first 8,000 samples as given, then 9,600 zeros.
  ASSERT_EQ(c.samples.size(), 17600u);
  // The boundary between the given samples and the zero-fill sits at index 8000.
  EXPECT_EQ(c.samples[7999], 0.25f);
  EXPECT_EQ(c.samples[8000], 0.0f);
  EXPECT_EQ(c.samples[17599], 0.0f);
}

TEST_F(DecodeOnce, InitialPromptOnlyWhenNotEmpty) {
  // An empty prompt leaves the initial prompt unset rather than set to an empty string.
  ASSERT_TRUE(run(20000, false, "").has_value());
  ASSERT_TRUE(run(20000, false, "k").has_value());
  auto calls = api.recorded();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].initial_prompt.has_value());
  EXPECT_EQ(calls[1].initial_prompt, "k");
}

TEST_F(DecodeOnce, AudioCtxFromTheFilledCount) {
  ASSERT_TRUE(run(240000, false).has_value());
  // 240000 samples are above the padding size, so audio_ctx follows them directly: 750 + 64 = 814.
  EXPECT_EQ(api.recorded().at(0).params.audio_ctx, 814);
}

TEST_F(DecodeOnce, JoinsSegmentTextsAndTrimsOnlyTheWhole) {
  // Segment texts are joined untouched into " Hello, world again\n", and only the ends of the
  // whole are trimmed. no_speech is the highest segment probability, 0.4.
  api.segments = {{" Hello,", 0.1f}, {" world ", 0.4f}, {"again\n", 0.2f}};
  auto r = run(20000, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "Hello, world again");
  EXPECT_EQ(r->no_speech, 0.4f);
}

TEST_F(DecodeOnce, OneStateServesEveryDecodeUntilTheContextGoes) {
  // Three decodes, alternating final and partial, share the one state made for the context.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(20000, i % 2 == 0).has_value());
  EXPECT_EQ(api.states_made.load(), 1);
  EXPECT_EQ(api.live_states.load(), 1);
  api.result = 8;  // a failed decode gives its state up; the next decode makes a new one
  EXPECT_FALSE(run(20000, true).has_value());
  EXPECT_EQ(api.live_states.load(), 0);
  api.result = 0;
  ASSERT_TRUE(run(20000, true).has_value());
  EXPECT_EQ(api.states_made.load(), 2);
  // Dropping the last handle frees the context and the state it holds.
  ctx.reset();
  EXPECT_EQ(api.live_states.load(), 0);
  EXPECT_EQ(api.live_contexts.load(), 0);
}

TEST_F(DecodeOnce, LanguageIsEnglishForAnEnglishOnlyModel) {
  ASSERT_TRUE(run(20000, true).has_value());
  api.multilingual = false;
  // A context rebuilt from a non-multilingual API makes the decode ask for English instead of auto
  // detection.
  ctx = test::fake_context(api);
  ASSERT_TRUE(run(20000, true).has_value());
  auto calls = api.recorded();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].language, "auto");
  EXPECT_EQ(calls[1].language, "en");
}

TEST_F(DecodeOnce, NoSegmentsIsAnEmptySuccess) {
  auto r = run(20000, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "");
  // With no segments, no_speech stays at its starting 0.
  EXPECT_EQ(r->no_speech, 0.0f);
}

TEST_F(DecodeOnce, InvalidUtf8BecomesReplacementAndNanProbabilityIsIgnored) {
  // The lone 0xC3 lead byte has no continuation byte, so it becomes U+FFFD. The NaN probability is
  // skipped, leaving the maximum at 0.3.
  api.segments = {{std::string("caf\xC3") + " ok", std::numeric_limits<float>::quiet_NaN()},
                  {"!", 0.3f}};
  auto r = run(20000, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->text, "caf\xEF\xBF\xBD ok!");
  EXPECT_EQ(r->no_speech, 0.3f);
}

TEST_F(DecodeOnce, FailuresGiveTheirMessagesAndFreeTheState) {
  struct Case {
    int code;
    const char* message;
  };
  // Codes -1, 7 and 8 have their own messages; any other code, positive or negative, gets the
  // generic message with the code appended. Every failure leaves no live state.
  const Case cases[] = {
      {-1, "stt error: whisper decode: Failed to calculate the spectrogram for some reason."},
      {7, "stt error: whisper decode: Failed to run the encoder."},
      {8, "stt error: whisper decode: Failed to run the decoder."},
      {3,
       "stt error: whisper decode: Generic whisper error. Varies depending on the function. Error "
       "code: 3"},
      {-7,
       "stt error: whisper decode: Generic whisper error. Varies depending on the function. Error "
       "code: -7"},
  };
  for (const auto& c : cases) {
    api.result = c.code;
    auto r = run(20000, true);
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().display(), c.message);
    EXPECT_EQ(api.live_states.load(), 0);
  }
}

TEST_F(DecodeOnce, MissingSegmentTextDiscardsTheGatheredText) {
  // A null text on the second segment fails the whole decode. The text already gathered from the
  // first segment is not returned, and the state is freed.
  api.segments = {{"first", 0.0f}, {std::nullopt, 0.0f}};
  auto r = run(20000, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "stt error: whisper segment text: Whisper returned a null pointer.");
  EXPECT_EQ(api.live_states.load(), 0);
}

TEST_F(DecodeOnce, NoStateGivesTheStateError) {
  // When no state can be made, the decode is never attempted, so nothing is recorded.
  api.fail_state = true;
  auto r = run(20000, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "stt error: whisper state: Failed to create a new whisper context.");
  EXPECT_TRUE(api.recorded().empty());
}

TEST_F(DecodeOnce, DecodeLocalRepliesOnceAndReleasesItsContext) {
  api.segments = {{" hi", 0.0f}};
  rt::Promise<LocalReply> tx;
  auto rx = tx.job();
  // The job gets its own copy of the handle and consumes it. After the reply, a use_count of 1
  // shows the job released it.
  WhisperContextHandle job_ctx = ctx;
  decode_local("", std::vector<float>(100, 0.1f), std::move(job_ctx), std::move(tx), false);
  auto reply = rt::await(rx, {});
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->has_value());
  EXPECT_EQ((*reply)->text, "hi");
  EXPECT_EQ(ctx.use_count(), 1);
}

TEST_F(DecodeOnce, DecodeLocalRunsToTheEndWhenTheWaiterIsGone) {
  rt::Promise<LocalReply> tx;
  { auto gone = tx.job(); }
  decode_local("", std::vector<float>(100, 0.1f), ctx, std::move(tx), true);
  // The decode still ran exactly once.
  EXPECT_EQ(api.recorded().size(), 1u);
}

}  // namespace
}  // namespace tolm::speech
