// Full decodes on the real whisper.cpp with a generated random-weight model: the texts mean
// nothing, but every stage (mel, encoder, decoder, sampling, segments) runs as in production.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "speech/decode_local.h"
#include "speech/decode_segment.h"
#include "speech/engine.h"
#include "tests/speech/fake_whisper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace tolm::speech {
namespace {

namespace fs = std::filesystem;

// Asks the shell whether the tool is on PATH; command -v exits with 0 only when it finds it.
bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::vector<float> read_f32(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; a missing file reads as empty, and trailing bytes short of a
  // full float are dropped by the division below.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  // Reinterprets the bytes as floats in the machine's own byte order.
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// 16 kHz mono float samples of `text` spoken by espeak-ng, converted by sox.
std::vector<float> spoken(const fs::path& dir, const std::string& text) {
  // Writes a WAV, then converts it to raw 32-bit float mono at 16 kHz in the same folder. The text
  // sits inside single quotes, so it must not contain one.
  auto wav = dir / "speech.wav", raw = dir / "speech.f32";
  std::string cmd = "espeak-ng -w '" + wav.string() + "' '" + text + "' && sox '" + wav.string() +
                    "' -r 16000 -c 1 -b 32 -e floating-point -t raw '" + raw.string() + "'";
  // Either tool failing yields an empty vector, and the caller's size check then fails.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_f32(raw);
}

fs::path shared_fixtures() {
  const char* src = std::getenv("TOLM_SOURCE_DIR");
  // Falls back to the working directory when TOLM_SOURCE_DIR is unset; fixtures sit in a shared
  // folder beside that directory.
  return fs::path(src ? src : ".") / ".." / "shared" / "fixtures";
}

// One temporary directory and one generated mini model serve the whole suite and are written once
// in SetUpTestSuite. The directory is held by a static raw pointer so it outlives single tests,
// and it is deleted only in TearDownTestSuite.
class RealWhisper : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tolm::test::TempDir;
    ASSERT_TRUE(tolm::test::write_whisper_model(model(), tolm::test::WhisperDims::mini()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path model() { return dir_->path() / "mini.bin"; }
  static const fs::path& dir() { return dir_->path(); }

  // Runs one decode_local call on the engine's job queue and blocks for its reply. The job is
  // tagged final or partial by is_final, and the samples and promise are moved into it. prompt is
  // captured by reference, which holds because rt::await waits here until the job has replied.
  static LocalReply decode(SttEngine& engine, std::vector<float> samples, bool is_final,
                           std::string prompt = "") {
    rt::Promise<LocalReply> tx;
    auto rx = tx.job();
    engine.jobs.send({[&, s = std::move(samples), t = std::move(tx), ctx = engine.ctx]() mutable {
                        decode_local(prompt, std::move(s), std::move(ctx), std::move(t), is_final);
                      },
                      is_final ? kFinalJob : kPartialJob});
    auto r = rt::await(rx, {});
    // An await without a value becomes an stt error, so callers handle one expected type either
    // way.
    if (!r) return std::unexpected(AppError::stt("no reply"));
    return std::move(*r);
  }

  static tolm::test::TempDir* dir_;
};
tolm::test::TempDir* RealWhisper::dir_ = nullptr;

TEST_F(RealWhisper, GeneratedModelIsSmallDeterministicAndHasTheBlankToken) {
  // Must stay below 8 MiB (8 × 1048576 bytes).
  EXPECT_LT(fs::file_size(model()), 8u << 20);
  auto again = dir() / "again.bin";
  // A second write must give identical bytes, which shows the generator is deterministic.
  ASSERT_TRUE(tolm::test::write_whisper_model(again, tolm::test::WhisperDims::mini()));
  std::ifstream a(model(), std::ios::binary), b(again, std::ios::binary);
  EXPECT_TRUE(
      std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {}));

  auto params = whisper_context_default_params();
  params.use_gpu = false;
  real_whisper_api();  // quiet loads: warnings and errors only
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model().c_str(), params);
  ASSERT_NE(ctx, nullptr);
  // whisper.cpp's blank suppression looks token 220 up by number.
  EXPECT_STREQ(whisper_token_to_str(ctx, 220), " ");
  EXPECT_TRUE(whisper_is_multilingual(ctx));
  whisper_free(ctx);
}

TEST_F(RealWhisper, GeneratedModelLoadsAndDecodesSpeechAndSilence) {
  if (!have("espeak-ng") || !have("sox")) GTEST_SKIP() << "espeak-ng and sox make the speech";
  auto engine = load_engine_task(model());
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  auto speech = spoken(dir(), "the cache sits in front of the queue");
  // More than one second of audio at 16 kHz, so the speech was really produced.
  ASSERT_GT(speech.size(), 16000u);

  struct Case {
    const char* name;
    std::vector<float> samples;
    bool is_final;
    std::string prompt;
  };
  // Final decodes use beam search and partial ones greedy sampling, as the case names say; the
  // silence case is 8000 samples, half a second.
  const Case cases[] = {
      {"speech, beam search, with a prompt", speech, true, "Key terms: cache, queue."},
      {"speech, greedy", speech, false, ""},
      {"half a second of silence", std::vector<float>(8000, 0.0f), true, ""},
  };
  for (const auto& c : cases) {
    auto r = decode(**engine, c.samples, c.is_final, c.prompt);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    // Random weights make the text meaningless, so only its shape is checked: already trimmed,
    // with a no-speech probability within 0..1.
    EXPECT_EQ(r->text, std::string(text::trim(r->text))) << c.name;
    EXPECT_GE(r->no_speech, 0.0f) << c.name;
    EXPECT_LE(r->no_speech, 1.0f) << c.name;
  }
}

TEST_F(RealWhisper, SegmentDecodeThroughTheEngineWorker) {
  auto engine = load_engine_task(model());
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  // 1.5 s of sine tone (24000 samples at 16 kHz). With the segment starting at 1000 ms, its end is
  // 1000 + 1500 = 2500 ms.
  std::vector<float> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(0.07f * static_cast<float>(i));
  auto parts = (*engine)->parts();
  auto r = decode_segment({tone, 1000, true}, parts.ctx, parts.jobs, *parts.cloud, *parts.prompt,
                          Speaker::Candidate);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // decode_segment can succeed with no result, so the times are checked only when a result came
  // back.
  if (*r) {
    EXPECT_EQ((*r)->start_ms, 1000u);
    EXPECT_EQ((*r)->end_ms, 2500u);
    EXPECT_TRUE((*r)->is_final);
  }
}

TEST_F(RealWhisper, CorruptModelFilesFailToLoadWithOneLinePerDiagnostic) {
  std::ifstream in(model(), std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), {});
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string bad_magic = good;
  // Changing the first byte breaks the file's magic number.
  bad_magic[0] = 'x';
  const Case cases[] = {
      {"bad magic", bad_magic},
      {"cut inside the weights", good.substr(0, good.size() / 2)},
      {"text file", "not a model\n"},
  };
  for (const auto& c : cases) {
    auto path = dir() / "corrupt.bin";
    tolm::test::write_file(path, c.bytes);
    test::StderrCapture err;
    auto r = load_engine_task(path);
    std::string lines = err.text();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), "stt error: load whisper model '" + path.string() +
                                       "': Failed to create a new whisper context.")
        << c.name;
    // Standard error must hold whole lines, each ending in a newline and beginning with the
    // 15-character logger prefix.
    ASSERT_FALSE(lines.empty()) << c.name;
    std::size_t start = 0;
    while (start < lines.size()) {
      auto end = lines.find('\n', start);
      ASSERT_NE(end, std::string::npos) << c.name << ": unterminated line";
      EXPECT_EQ(lines.compare(start, 15, "tavik whisper: "), 0) << lines.substr(start, end - start);
      start = end + 1;
    }
  }
}

// A load that fails part-way gives back the weights it had allocated: a model whose download
// was cut short once cost its whole size on every attempt to load it.
TEST_F(RealWhisper, FailedLoadFreesTheModelMemory) {
  const auto whole = dir() / "leak-whole.bin";
  // A small model, cut to three quarters so that loading fails inside the weights.
  ASSERT_TRUE(tolm::test::write_whisper_model(whole, tolm::test::WhisperDims::sized(64, 1, 1)));
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto cut = dir() / "leak-cut.bin";
  tolm::test::write_file(cut, bytes.substr(0, bytes.size() * 3 / 4));
  auto in_use = [] {
    // Bytes in use on the heap: uordblks is what the malloc arena has handed out, and hblkhd is
    // what sits in separately mapped blocks (glibc's mallinfo2).
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  test::StderrCapture err;
  ASSERT_FALSE(load_engine_task(cut).has_value());  // the first load sets up what stays
  const std::size_t before = in_use();
  // Four more failed loads must together grow the heap by less than 4 MiB.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(load_engine_task(cut).has_value());
  // Each lost load held the weights, about 7 MB.
  EXPECT_LT(in_use(), before + (4u << 20));
}

// Header values no model has: each is refused at load with the load error, none kills the
// process (before the loader checked them, some aborted it and one divided by zero on decode).
TEST_F(RealWhisper, OutOfRangeHeaderValuesAreRefused) {
  std::ifstream in(model(), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // Byte offsets of 32-bit fields; the mini model is 32 wide with 2 heads and 80 mel rows.
  constexpr std::size_t kWords = 56 + 80 * 201 * 4;
  struct Field {
    const char* name;
    std::size_t offset;
    std::vector<std::int32_t> bad;
  };
  const Field fields[] = {
      {"n_vocab", 4, {0, -1, 51863, 51867, kMax}},
      {"n_audio_ctx", 8, {0, -1, 1501, kMax}},
      {"n_audio_state", 12, {0, -1, 64, 8192, kMax}},
      {"n_audio_head", 16, {0, -1, 3, 64, kMin}},
      {"n_audio_layer", 20, {0, -1, 65, kMax}},
      {"n_text_ctx", 24, {0, -1, 15, 449, kMax}},
      {"n_text_state", 28, {0, -1, 64, kMax}},
      {"n_text_head", 32, {0, -1, 3, 64, kMin}},
      {"n_text_layer", 36, {0, -1, 65, kMax}},
      {"n_mels", 40, {0, -1, 128, 257, kMax}},
      {"ftype", 44, {-1, 4, 5, 6, 28, 1004, kMin}},
      {"mel filter rows", 48, {0, -1, 81, kMax}},
      {"mel filter bins", 52, {0, -1, 200, 202, kMax}},
      {"vocabulary words", kWords, {-1, 51866, kMax}},
      {"first token length", kWords + 4, {4097, -1}},
  };
  const auto path = dir() / "header.bin";
  for (const auto& f : fields) {
    for (std::int32_t v : f.bad) {
      SCOPED_TRACE(fmt::format("{} = {}", f.name, v));
      // Each bad value is written over its field in a fresh copy of the good model, in native byte
      // order.
      std::string bytes = good;
      std::memcpy(bytes.data() + f.offset, &v, sizeof v);
      tolm::test::write_file(path, bytes);
      test::StderrCapture err;
      auto r = load_engine_task(path);
      const std::string lines = err.text();
      // A successful load is already a failure. The decode only adds to the message whether the
      // value would also have broken decoding.
      if (r) {
        // Loaded anyway: a decode shows whether the value would have hurt.
        auto d = decode(**r, std::vector<float>(16000, 0.1f), true);
        ADD_FAILURE() << "loaded; decode " << (d ? "ran" : d.error().display());
        continue;
      }
      EXPECT_EQ(r.error().display(), "stt error: load whisper model '" + path.string() +
                                         "': Failed to create a new whisper context.");
      // At least one diagnostic line with the logger prefix must have been printed.
      EXPECT_NE(lines.find("tavik whisper: "), std::string::npos) << lines;
    }
  }
}

// The smallest shapes the loader accepts still decode, with and without a prompt.
TEST_F(RealWhisper, SmallestAcceptedShapesDecode) {
  // Starts from sized(1, 1, 1), then sets vocabulary size, text context and mel rows to the
  // smallest values the loader takes.
  tolm::test::WhisperDims dims = tolm::test::WhisperDims::sized(1, 1, 1);
  dims.n_vocab = 51864;
  dims.n_text_ctx = 16;
  dims.n_mels = 1;
  const auto path = dir() / "smallest.bin";
  ASSERT_TRUE(tolm::test::write_whisper_model(path, dims));
  auto engine = load_engine_task(path);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
  // The second prompt is long against a 16-token text context.
  for (const char* prompt : {"", "Key terms: cache, queue, cache, queue, cache, queue, cache."}) {
    // 2.5 s of constant audio (40000 samples at 16 kHz).
    auto r = decode(**engine, std::vector<float>(40000, 0.1f), true, prompt);
    EXPECT_TRUE(r.has_value()) << prompt << ": " << r.error().display();
  }
}

// A batch is projected onto the vocabulary only for the rows whose logits are read: a prompt
// decoded in one pass must leave the last token the logits it gets when the tokens go one at a
// time (and every row when each one is read, as in beam search).
TEST_F(RealWhisper, BatchedPromptGivesTheLastTokenItsLogits) {
  whisper_context* ctx =
      whisper_init_from_file_with_params_no_state(model().c_str(), engine_context_params());
  ASSERT_NE(ctx, nullptr);
  whisper_state* st = whisper_init_state(ctx);
  ASSERT_NE(st, nullptr);
  std::vector<float> audio(32000);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  // 2 s of sine tone is turned into a mel spectrogram and encoded from offset 0, both on 2
  // threads.
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx, st, audio.data(), int(audio.size()), 2), 0);
  ASSERT_EQ(whisper_encode_with_state(ctx, st, 0, 2), 0);

  const int n_vocab = whisper_n_vocab(ctx);
  std::vector<whisper_token> tokens = {whisper_token_sot(ctx)};
  // Start-of-transcript followed by nine tokens; taking each modulo n_vocab keeps them valid for
  // any vocabulary size.
  for (int t : {220, 1000, 4000, 9000, 17, 30000, 512, 2048, 77}) tokens.push_back(t % n_vocab);
  const int n = static_cast<int>(tokens.size());

  // All n tokens go in one decode from position 0. The logits hold one n_vocab row per token, so
  // the last token's row begins at (n - 1) * n_vocab.
  ASSERT_EQ(whisper_decode_with_state(ctx, st, tokens.data(), n, 0, 2), 0);
  const float* batched = whisper_get_logits_from_state(st) + std::size_t(n - 1) * n_vocab;
  const std::vector<float> last(batched, batched + n_vocab);

  std::vector<float> one_by_one;
  for (int i = 0; i < n; ++i) {
    // Token i is decoded at past length i, so the cache grows one token at a time. After the loop,
    // one_by_one holds the last token's logits.
    ASSERT_EQ(whisper_decode_with_state(ctx, st, &tokens[i], 1, i, 2), 0);
    const float* l = whisper_get_logits_from_state(st);
    one_by_one.assign(l, l + n_vocab);
  }
  float worst = 0.0f;
  for (int v = 0; v < n_vocab; ++v)
    worst = std::max(worst, std::abs(last[v] - one_by_one[v]) / std::max(1.0f, std::abs(last[v])));
  EXPECT_LT(worst, 1e-3f);
  // The highest-scoring token must match too, not only the values.
  EXPECT_EQ(std::ranges::max_element(last) - last.begin(),
            std::ranges::max_element(one_by_one) - one_by_one.begin());
  whisper_free_state(st);
  whisper_free(ctx);
}

// That model holds no weights, so it proves loading only.
TEST_F(RealWhisper, UpstreamTestModelLoads) {
  auto fixture = shared_fixtures() / "for-tests-ggml-tiny.en.bin";
  // Skips rather than fails when the fixture is not in the checkout.
  if (!fs::exists(fixture)) GTEST_SKIP() << "no " << fixture;
  auto engine = load_engine_task(fixture);
  ASSERT_TRUE(engine.has_value()) << engine.error().display();
}

}  // namespace
}  // namespace tolm::speech
