/*
 * Drives the voice-activity segmenter chunk by chunk and checks which segments it emits and when.
 * Patterns of loud and quiet 100 ms chunks go through vad_segmenter, whose optional return is a
 * partial or final segment. vad_finish then flushes what is left, after which the state must be
 * out of speech with an empty segment. Every chunk carries a distinct constant value, so each
 * returned segment is rebuilt from the pattern and compared sample for sample. Smaller tests probe
 * the loudness measure, empty chunks and the pre-roll buffer directly.
 */
#include "speech/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolm::speech {
namespace {

// One chunk is 100 ms: two leading quiet chunks give a start of 200 ms, so the segmenter counts 16
// samples per millisecond.
constexpr std::size_t kChunk = 1600;

// Chunk k of a pattern: 'L' loud (RMS about 0.1), 'Q' quiet (RMS below 0.001). Every chunk holds
// a value of its own so a segment's content shows which chunks it was made of.
std::vector<float> chunk_for(char kind, std::size_t k) {
  // Values differ per chunk and stay apart by kind. Quiet chunks up to index 78 stay at or below
  // 0.00078 and loud ones start at 0.1, so exact float comparison identifies each chunk. Quiet
  // chunk 0 is all zeros.
  const float v =
      kind == 'L' ? 0.1f + static_cast<float>(k) * 1e-4f : static_cast<float>(k) * 1e-5f;
  return std::vector<float>(kChunk, v);
}

struct Expected {
  std::size_t at;  // index of the chunk that produced it; the last chunk for the finish
  bool is_final;
  std::size_t first_chunk;  // the segment holds chunks first_chunk..at
  std::uint64_t start_ms;
};

struct Case {
  const char* name;
  std::string pattern;
  VadConfig config;
  std::vector<Expected> segments;
  std::optional<Expected> finish;
};

std::string rep(char c, std::size_t n) {
  return std::string(n, c);
}

VadConfig with_preroll(std::uint32_t ms) {
  VadConfig c;
  c.preroll_ms = ms;
  return c;
}

// Expects count partials, one every `every` chunks from first_at, all reaching back to the same
// first_chunk; partials(11, 12, 2, 0, 0) expects partials at chunks 11 and 23.
std::vector<Expected> partials(std::size_t first_at, std::size_t every, std::size_t count,
                               std::size_t first_chunk, std::uint64_t start_ms) {
  std::vector<Expected> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({first_at + i * every, false, first_chunk, start_ms});
  return out;
}

template <class... V>
std::vector<Expected> concat(V... parts) {
  std::vector<Expected> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

void check_segment(const SpeechSegment& seg, const Expected& want, const std::string& pattern) {
  EXPECT_EQ(seg.is_final, want.is_final);
  EXPECT_EQ(seg.start_ms, want.start_ms);
  std::vector<float> expected;
  // Rebuilds the samples the segment should hold by concatenating chunks first_chunk..at,
  // inclusive, from the same deterministic generator.
  for (std::size_t k = want.first_chunk; k <= want.at; ++k) {
    auto c = chunk_for(pattern[k], k);
    expected.insert(expected.end(), c.begin(), c.end());
  }
  ASSERT_EQ(seg.samples.size(), expected.size());
  EXPECT_TRUE(seg.samples == expected);
}

TEST(VadSegmenter, CutsChunkPatternsIntoSegments) {
  // In QQLLLQQQQQ the segment ends final at chunk 9 after five quiet chunks, holding chunks 0..9
  // from 200 ms, while four quiet chunks leave it open for vad_finish. LLQQQQQ has only 200 ms of
  // speech. Thirty loud chunks give partials at 11 and 23, each after 12 chunks of speech. 78 loud
  // chunks hit the 75-chunk (7500 ms) limit at chunk 74, and chunks 75..77 open a new segment at
  // 7500 ms; with QQ in front the limit still falls at 74, because the pre-roll counts.
  const std::vector<Case> cases = {
      {"pre-roll moved to the front, final after 450 ms of quiet",
       "QQLLLQQQQQ",
       {},
       {{9, true, 0, 200}},
       std::nullopt},
      {"four quiet chunks do not end a segment", "QQLLLQQQQ", {}, {}, Expected{8, true, 0, 200}},
      {"too little speech is discarded", "LLQQQQQ", {}, {}, std::nullopt},
      {"a quiet chunk between loud ones counts as speech",
       "LQLQQQQQ",
       {},
       {{7, true, 0, 0}},
       std::nullopt},
      {"only the last 200 ms of quiet is kept",
       "QQQQLLLQQQQQ",
       {},
       {{11, true, 2, 400}},
       std::nullopt},
      {"a partial every 1200 ms of speech",
       rep('L', 30),
       {},
       partials(11, 12, 2, 0, 0),
       Expected{29, true, 0, 0}},
      {"quiet chunks do not count towards a partial",
       "L" + rep('Q', 4) + rep('L', 11),
       {},
       {{15, false, 0, 0}},
       Expected{15, true, 0, 0}},
      {"partials carry the pre-roll",
       "QQ" + rep('L', 12),
       {},
       {{13, false, 0, 200}},
       Expected{13, true, 0, 200}},
      {"the length limit ends a segment, the next opens at once without pre-roll",
       rep('L', 78),
       {},
       concat(partials(11, 12, 6, 0, 0), std::vector<Expected>{{74, true, 0, 0}}),
       Expected{77, true, 75, 7500}},
      {"the length limit counts the pre-roll",
       "QQ" + rep('L', 73),
       {},
       concat(partials(13, 12, 6, 0, 200), std::vector<Expected>{{74, true, 0, 200}}),
       std::nullopt},
      {"quiet chunks never hit the length limit",
       rep('L', 74) + rep('Q', 5),
       {},
       concat(partials(11, 12, 6, 0, 0), std::vector<Expected>{{78, true, 0, 0}}),
       std::nullopt},
      {"no pre-roll with preroll_ms 0",
       "QQLLLQQQQQ",
       with_preroll(0),
       {{9, true, 2, 200}},
       std::nullopt},
      {"finish drops a segment with too little speech", "QQLL", {}, {}, std::nullopt},
      {"finish keeps trailing quiet audio", "LLLQQ", {}, {}, Expected{4, true, 0, 0}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VadState st(c.config);
    std::vector<std::pair<std::size_t, SpeechSegment>> got;
    for (std::size_t k = 0; k < c.pattern.size(); ++k) {
      if (auto seg = vad_segmenter(st, chunk_for(c.pattern[k], k)))
        got.emplace_back(k, std::move(*seg));
    }
    // Every sample fed in counts towards total_samples, whether or not it ended up in a segment.
    EXPECT_EQ(st.total_samples, c.pattern.size() * kChunk);
    ASSERT_EQ(got.size(), c.segments.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      EXPECT_EQ(got[i].first, c.segments[i].at);
      check_segment(got[i].second, c.segments[i], c.pattern);
    }
    // vad_finish runs on every case, also after a final, and must leave the state idle either way.
    auto fin = vad_finish(st);
    ASSERT_EQ(fin.has_value(), c.finish.has_value());
    if (fin) check_segment(*fin, *c.finish, c.pattern);
    EXPECT_FALSE(st.in_speech);
    EXPECT_TRUE(st.segment.empty());
  }
}

TEST(VadSegmenter, FinishNeedsMinSpeechBeyondThePreroll) {
  // 4800 loud samples (300 ms) after the 3200-sample pre-roll are enough, and one sample fewer is
  // not, so the minimum is measured without the pre-roll.
  for (std::size_t loud : {std::size_t{4800}, std::size_t{4799}}) {
    SCOPED_TRACE(loud);
    VadState st;
    vad_segmenter(st, std::vector<float>(kChunk, 0.0f));
    vad_segmenter(st, std::vector<float>(kChunk, 0.0f));
    EXPECT_FALSE(vad_segmenter(st, std::vector<float>(loud, 0.5f)).has_value());
    auto fin = vad_finish(st);
    ASSERT_EQ(fin.has_value(), loud == 4800);
    if (fin) {
      // The finished segment is the two quiet pre-roll chunks plus the loud samples, starting 200
      // ms in.
      EXPECT_EQ(fin->samples.size(), 3200 + loud);
      EXPECT_EQ(fin->start_ms, 200u);
      EXPECT_TRUE(fin->is_final);
    }
  }
}

TEST(VadSegmenter, LoudnessIsRmsAtOrAboveThreshold) {
  struct Level {
    const char* name;
    float threshold;
    std::vector<float> chunk;
    bool loud;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> mixed(kChunk, 0.0f);
  mixed[0] = 4.0f;  // RMS 0.1 from one sample among 1600
  const std::vector<Level> levels = {
      {"RMS equal to the threshold is loud", 0.5f, std::vector<float>(kChunk, 0.5f), true},
      {"just below the threshold is quiet", 0.5f, std::vector<float>(kChunk, 0.4999f), false},
      {"the level is the RMS, not the peak", 0.09f, mixed, true},
      {"negative samples count by their square", 0.01f, std::vector<float>(kChunk, -0.02f), true},
      {"a NaN level is quiet", 0.01f, std::vector<float>(kChunk, nan), false},
      {"a short chunk is judged by its own length", 0.5f, std::vector<float>(3, 0.5f), true},
  };
  for (const auto& l : levels) {
    SCOPED_TRACE(l.name);
    VadConfig cfg;
    cfg.threshold = l.threshold;
    VadState st(cfg);
    vad_segmenter(st, l.chunk);
    // A loud first chunk starts speech and moves the pre-roll into the segment, emptying it; a
    // quiet one stays in the pre-roll.
    EXPECT_EQ(st.in_speech, l.loud);
    EXPECT_EQ(st.preroll.empty(), l.loud);
  }
}

TEST(VadSegmenter, EmptyChunkChangesNothing) {
  VadState st;
  vad_segmenter(st, std::vector<float>(kChunk, 0.5f));
  const auto before_segment = st.segment;
  EXPECT_FALSE(vad_segmenter(st, std::vector<float>{}).has_value());
  EXPECT_EQ(st.total_samples, kChunk);
  EXPECT_EQ(st.segment, before_segment);
  // since_partial counts samples, so it still equals one chunk after the empty call.
  EXPECT_EQ(st.since_partial, kChunk);
  EXPECT_TRUE(st.in_speech);
}

TEST(VadSegmenter, PrerollKeepsTheNewestSamplesOfUnevenChunks) {
  VadState st;
  std::vector<float> a(3000), b(1000);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i) * 1e-7f;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = 1e-3f + static_cast<float>(i) * 1e-7f;
  vad_segmenter(st, a);
  vad_segmenter(st, b);
  // Both chunks stay in the pre-roll, 4000 samples in all. The 3200-sample cap drops the oldest
  // 800 of a, so the buffer starts at a[800] and ends with the last sample of b.
  ASSERT_EQ(st.preroll.size(), 3200u);
  EXPECT_EQ(st.preroll.front(), a[800]);
  EXPECT_EQ(st.preroll.back(), b.back());
  EXPECT_EQ(st.total_samples, 4000u);
}

}  // namespace
}  // namespace tolm::speech
