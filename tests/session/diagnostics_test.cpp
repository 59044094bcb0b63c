// The Diagnostics panel's snapshot through the command: key order, the percentile rule, the
// saved settings, the cached engine's decode times and the state's flags. The sound server is
// pointed at nothing here; the device names against a private PulseAudio are checked in
// session_pulse_test.
#include "session/diagnostics.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "app/settings.h"
#include "base/json.h"
#include "speech/engine.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/store/fake_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace tolm::session {
namespace {

using namespace std::chrono_literals;

// The index is round(q·(n−1)). For n=20, p95 is round(18.05)=18. For n=100, p50 is round(49.5)=50
// and p95 is round(94.05)=94. For n=2, p50 is round(0.5)=1. An empty list gives no value.
TEST(Percentile, IndexIsTheRoundedFractionOfTheLastIndex) {
  struct Case {
    std::size_t n;
    std::optional<std::uint64_t> p50, p95;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, std::nullopt},
      {1, 0, 0},
      {2, 1, 1},
      {3, 1, 2},
      {4, 2, 3},
      {11, 5, 10},
      {20, 10, 18},
      {100, 50, 94},
  };
  for (const auto& c : cases) {
    // Each value is its own index.
    std::vector<std::uint64_t> sorted(c.n);
    // Filled with 0..n−1, so each expected percentile is the index that was picked.
    std::iota(sorted.begin(), sorted.end(), 0);
    EXPECT_EQ(percentile(sorted, 0.5), c.p50) << "n=" << c.n;
    EXPECT_EQ(percentile(sorted, 0.95), c.p95) << "n=" << c.n;
  }
}

class DiagGet : public ::testing::Test {
 protected:
  // The server address is a socket path in an empty temporary folder, so no connection can
  // succeed.
  DiagGet() {
    // No sound server: both device names are null, whatever the machine runs.
    env_.set("PULSE_SERVER", "unix:" + (nowhere_.path() / "native").string());
  }

  // The model is written once for the whole suite and held through a static pointer. It is freed
  // in TearDownTestSuite.
  static void SetUpTestSuite() {
    models_ = new test::TempDir;
    ASSERT_TRUE(test::write_whisper_model(model(), test::WhisperDims::mini()));
  }
  static void TearDownTestSuite() { delete models_; }
  static std::string model() { return (models_->path() / "mini.bin").string(); }

  // Returns JSON null when the call or the parse fails, so the checks that follow fail by
  // comparison instead of reading a missing value.
  json::Json diag(test::Harness& h) {
    auto answer = h.call("diag_get");
    EXPECT_TRUE(answer.has_value()) << answer.error();
    if (!answer) return nullptr;
    auto parsed = json::parse_strict(*answer);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : json::Json(nullptr);
  }

  static test::TempDir* models_;
  test::TempHome home_;
  test::TempDir nowhere_;
  test::ScopedEnv env_;
};
test::TempDir* DiagGet::models_ = nullptr;

// Compared as exact text, so the order of the 19 keys and the null for each empty percentile are
// fixed. The harness is built without a store, so store_ok is false.
TEST_F(DiagGet, NineteenKeysInOrderWhenNothingHasHappened) {
  test::Harness h;
  EXPECT_EQ(h.call("diag_get"),
            R"({"mic_device":null,"loopback_device":null,"whisper_model":null,)"
            R"("listening":false,"store_ok":false,"capture_protect":false,"mic_open":false,)"
            R"("overlay_click_through":false,"hotkey_errors":"","answer_samples":0,)"
            R"("answer_p50_ms":null,"answer_p95_ms":null,"stt_partial_samples":0,)"
            R"("stt_partial_p50_ms":null,"stt_partial_p95_ms":null,"stt_final_samples":0,)"
            R"("stt_final_p50_ms":null,"stt_final_p95_ms":null,"store_reset":null})");
}

TEST_F(DiagGet, AnswerPercentilesComeFromASortedCopy) {
  struct Case {
    std::vector<std::uint64_t> latencies;
    std::uint64_t p50, p95;
  };
  // {300,100} sorts to {100,300}, and both 0.5 and 0.95 round to index 1, giving 300.
  // {40,10,30,20} sorts to {10,20,30,40}: round(1.5)=2 gives 30 and round(2.85)=3 gives 40.
  for (const auto& c : std::vector<Case>{{{300, 100}, 300, 300}, {{40, 10, 30, 20}, 30, 40}}) {
    test::Harness h;
    h.state().answer_latencies.set(c.latencies);
    const json::Json d = diag(h);
    EXPECT_EQ(d["answer_samples"], c.latencies.size());
    EXPECT_EQ(d["answer_p50_ms"], c.p50);
    EXPECT_EQ(d["answer_p95_ms"], c.p95);
    EXPECT_EQ(h.state().answer_latencies.get(), c.latencies) << "the state's list is untouched";
  }
}

// Capture protection is what the windows have: none on X11, whatever the user asked for.
TEST_F(DiagGet, SettingsAreTheSavedOnesNotTheLiveFlags) {
  const auto file = home_.app_data() / "settings.json";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool capture_protect, mic_open, click_through;
  };
  app::Settings saved;
  saved.mic_open = true;
  saved.capture_protect = false;
  saved.overlay_click_through = true;
  // A file that does not parse gives the same answer as no file at all. The default settings also
  // report capture_protect as false.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, false, false},
      {"not JSON", "{\"mic_open\": tru", false, false, false},
      {"saved choices", app::settings_serialize(saved), false, true, true},
      {"protection asked for", app::settings_serialize(app::Settings{}), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no file, and the file is written before the harness is built.
    std::filesystem::remove(file);
    if (c.content) test::write_file(file, *c.content);
    test::Harness h;
    // The live flag is set to the opposite of the expected answer, so a report that read the live
    // flag would fail.
    h.state().mic_open->store(!c.mic_open);  // the live flag says the opposite
    const json::Json d = diag(h);
    EXPECT_EQ(d["capture_protect"], c.capture_protect);
    EXPECT_EQ(d["mic_open"], c.mic_open);
    EXPECT_EQ(d["overlay_click_through"], c.click_through);
  }
}

TEST_F(DiagGet, StoreListeningAndHotkeyErrorsFromTheState) {
  test::Harness h(std::make_shared<test::FakeStore>());
  h.state().hotkey_errors.set("ctrl+shift+space: already registered");
  // A session whose tasks have all ended still listens until it is stopped.
  auto ended = rt::spawn([](std::stop_token) {});
  // The task has ended before it is put on the session list. That proves listening counts the
  // list's entries, not whether they still run.
  ASSERT_TRUE(ended.wait_for(10s));
  (*h.state().session.lock())->push_back(ended);

  const json::Json d = diag(h);
  EXPECT_EQ(d["store_ok"], true);
  EXPECT_EQ(d["store_reset"], nullptr);
  EXPECT_EQ(d["listening"], true);
  EXPECT_EQ(d["hotkey_errors"], "ctrl+shift+space: already registered");
  EXPECT_EQ((*h.state().session.lock())->size(), 1u) << "nothing is changed";

  // A damaged database that set-up kept aside before it opened a new one.
  test::Harness reset(std::make_shared<test::FakeStore>());
  // The report's store_reset is the first field of the repair record, shown as it is.
  reset.state().store_repair.set(store::Repair{"/d/tavik.db.bad-20250102-030405", "", {}});
  EXPECT_EQ(diag(reset)["store_reset"], "/d/tavik.db.bad-20250102-030405");
}

TEST_F(DiagGet, DecodeTimesAndModelPathOfTheCachedEngine) {
  test::Harness h;
  json::Json args = json::Json::object();
  args["modelPath"] = model();
  ASSERT_EQ(h.call("whisper_preload", json::dump_compact(args)), "null");
  // The engine cached by the preload, whose latency recorders the report reads.
  auto engine = (**h.state().engine.lock())->second;
  for (std::uint64_t ms : {90, 50, 70}) engine->partial_latency->record(ms);
  engine->final_latency->record(400);

  const json::Json d = diag(h);
  EXPECT_EQ(d["whisper_model"], model());
  EXPECT_EQ(d["stt_partial_samples"], 3);
  // 90, 50 and 70 sort to 50, 70, 90. round(1.0)=1 gives 70 for p50 and round(1.9)=2 gives 90 for
  // p95. A single sample of 400 is both percentiles of the final decodes.
  EXPECT_EQ(d["stt_partial_p50_ms"], 70);
  EXPECT_EQ(d["stt_partial_p95_ms"], 90);
  EXPECT_EQ(d["stt_final_samples"], 1);
  EXPECT_EQ(d["stt_final_p50_ms"], 400);
  EXPECT_EQ(d["stt_final_p95_ms"], 400);
  EXPECT_EQ(d["answer_samples"], 0);
  // The recorder keeps the order of recording, so the report sorted a copy.
  EXPECT_EQ(engine->partial_latencies(), (std::vector<std::uint64_t>{90, 50, 70}));
}

}  // namespace
}  // namespace tolm::session
