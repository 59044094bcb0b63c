// One interview through the whole program as a user goes through it: the real program under the
// test host on Xvfb, a private PulseAudio playing spoken sentences into the speakers, the
// generated base.en-size model, tolm_fake_llm as the local model server and a transcription
// endpoint on 127.0.0.1. Everything is driven with keys and clicks on the real windows; the
// control socket only reads state back (page text, received events, element positions). Other
// cases press the answer key while the interviewer's question is still in the decoder, and move
// the sound to a headset in the middle of a question.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "store/sqlite.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/fake_model_server.h"
#include "tests/support/child_process.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/keyring/keyring_daemon.h"
#include "tests/support/pulse/pulse_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whisper_model/whisper_model.h"

namespace tolm::test::desktop {
namespace {

using json::Json;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void xdotool(const std::string& args) {
  capture("xdotool " + args);
}

// The cloud transcription endpoint: it answers every request with the words of the sentence
// being played (the generated model's own words are random). Held, it keeps each answer's text
// back until `release()`: the segment then stays in the decoder as long as a test needs.
class Transcriber {
 public:
  Transcriber() {
    peer_.set_responder([this](const RecordedRequest&) {
      std::lock_guard lock(mu_);
      auto reply = Reply::text(200, "OK", json::dump_compact(Json{{"text", words_}}),
                               {{"Content-Type", "application/json"}});
      reply.chunks.front().wait_gate = held_;
      reply.chunks.front().delay = latency_;
      return reply;
    });
  }
  // How long each answer takes, as a cloud endpoint's answers do.
  void take(std::chrono::milliseconds latency) {
    std::lock_guard lock(mu_);
    latency_ = latency;
  }
  void say(std::string words) {
    std::lock_guard lock(mu_);
    words_ = std::move(words);
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() { peer_.open_gate(); }
  bool wait_requests(std::size_t count, std::chrono::milliseconds limit) {
    return peer_.wait_for_requests(count, limit);
  }
  std::size_t requests() const { return peer_.requests().size(); }
  // The longest audio among the requests from the `from`th on, in ms (16 kHz 16-bit mono WAV; the
  // form around it counts a little).
  std::size_t longest_audio_ms(std::size_t from) const {
    std::size_t longest = 0;
    const auto all = peer_.requests();
    for (std::size_t i = from; i < all.size(); ++i) longest = std::max(longest, all[i].body.size());
    return longest / 32;
  }
  std::string base_url() const { return peer_.url("/openai/v1"); }

 private:
  FakeHttpPeer peer_;
  std::mutex mu_;
  std::string words_;
  bool held_ = false;
  std::chrono::milliseconds latency_{0};
};

// What the user sees and touches: element positions come from the page, the clicks and keys go
// through the X server.
class Screen {
 public:
  explicit Screen(Control& control) : control_(control) {}

  Json js(const std::string& label, const std::string& body) {
    return control_.js(label, body, 30s).value("ok", Json());
  }
  std::string text(const std::string& label, const std::string& css) {
    auto t = js(label, "const e = document.querySelector(" + json::dump_compact(Json(css)) +
                           "); return e ? e.textContent : null;");
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  bool has_text(const std::string& label, const std::string& css, const std::string& needle,
                std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return text(label, css).find(needle) != std::string::npos; }, limit);
  }

  // Clicks the element, scrolling it into view with the mouse wheel first: its middle must be
  // on screen and not under anything else (the status bar sits over the page's bottom).
  bool click(const std::string& label, const std::string& css) {
    auto at = origin(label);
    if (!at) return false;
    Json box;
    for (int tries = 0; tries < 40; ++tries) {
      box = js(label, "const e = document.querySelector(" + json::dump_compact(Json(css)) +
                          "); if (!e) return null; const r = e.getBoundingClientRect();"
                          "const x = r.x + r.width / 2, y = r.y + r.height / 2;"
                          "const hit = document.elementFromPoint(x, y);"
                          "return [x, y, innerWidth, innerHeight, !!hit && e.contains(hit)];");
      if (!box.is_array()) {
        capture("sleep 0.1");
        continue;
      }
      const int x = static_cast<int>(box[0].get<double>());
      const int y = static_cast<int>(box[1].get<double>());
      const int width = static_cast<int>(box[2].get<double>());
      const int height = static_cast<int>(box[3].get<double>());
      if (box[4] != true) {
        xdotool("mousemove " + std::to_string(at->first + width / 2) + " " +
                std::to_string(at->second + height / 2) + " click " + (y < height / 2 ? "4" : "5"));
        capture("sleep 0.1");
        continue;
      }
      xdotool("mousemove " + std::to_string(at->first + x) + " " + std::to_string(at->second + y) +
              " click 1");
      return true;
    }
    ADD_FAILURE() << "could not reach " << css << " in " << label << ": " << box << " at "
                  << at->first << "," << at->second;
    return false;
  }

  // Clicks into a text field and replaces what it holds by typing. The page may move things
  // while it checks the set-up, so the click is repeated until the field has the focus.
  bool type_into(const std::string& label, const std::string& css, const std::string& text) {
    const std::string element = "document.querySelector(" + json::dump_compact(Json(css)) + ")";
    for (int tries = 0; tries < 5; ++tries) {
      if (!click(label, css)) return false;
      if (!eventually(
              [&] {
                return js(label, "return " + element + " === document.activeElement;") == true;
              },
              5s))
        continue;
      xdotool("key --clearmodifiers ctrl+a BackSpace");
      xdotool("type --delay 5 --clearmodifiers -- " + quoted(text));
      if (eventually([&] { return js(label, "return " + element + "?.value;") == text; }, 10s))
        return true;
    }
    ADD_FAILURE() << css << " holds " << js(label, "return " + element + "?.value;")
                  << "; focus: " << capture("xdotool getwindowfocus getwindowname") << "; box: "
                  << js(label, "const r = " + element +
                                   ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height, "
                                   "innerWidth, innerHeight, document.activeElement.tagName];");
    return false;
  }

  // The events of `name` the page of `label` received so far.
  std::vector<Json> events(const std::string& label, const std::string& name) {
    auto got = control_.request({{"op", "events"}, {"label", label}, {"event", name}});
    std::vector<Json> out;
    for (const auto& e : got.value("ok", Json::array())) out.push_back(e.value("payload", Json()));
    return out;
  }
  bool wait_events(const std::string& label, const std::string& name, std::size_t count,
                   std::chrono::milliseconds limit = 120s) {
    return eventually([&] { return events(label, name).size() >= count; }, limit);
  }

 private:
  // The top left corner of the window's page on the screen.
  std::optional<std::pair<int, int>> origin(const std::string& label) {
    for (const auto& w : control_.request({{"op", "windows"}}).value("ok", Json::array())) {
      if (w.value("label", "") != label || !w["xid"].is_number()) continue;
      std::istringstream info(capture("xwininfo -id " + std::to_string(w["xid"].get<long>())));
      int x = -1, y = -1;
      for (std::string line; std::getline(info, line);) {
        if (auto p = line.find("Absolute upper-left X:"); p != std::string::npos)
          x = std::stoi(line.substr(p + 22));
        if (auto p = line.find("Absolute upper-left Y:"); p != std::string::npos)
          y = std::stoi(line.substr(p + 22));
      }
      if (x >= 0 && y >= 0) return std::pair{x, y};
    }
    return std::nullopt;
  }

  Control& control_;
};

struct StoredLine {
  std::string channel, kind, text;
};

std::vector<StoredLine> stored_lines(const std::filesystem::path& db) {
  std::vector<StoredLine> out;
  auto conn = store::sqlite::Connection::open(db, {});
  if (!conn) return out;
  auto rows = (*conn)->query("SELECT channel, kind, text FROM transcript ORDER BY id");
  if (!rows) return out;
  while (rows->step().value_or(false))
    out.push_back(
        {rows->text(0).value_or(""), rows->text(1).value_or(""), rows->text(2).value_or("")});
  return out;
}

bool page_has_line(Screen& screen, const std::string& words) {
  return screen.has_text("main", ".transcript", words, 120s);
}

// What the user has besides the program: a keyring, sound devices, a local model server and
// the cloud transcription endpoint.
struct Surroundings {
  KeyringDaemon keyring;
  PulseServer sound;
  FakeModelServer llm;
  Transcriber cloud;

  // Stores the Groq key that cloud transcription reads; true once it is stored and the model
  // server is up.
  bool ready() {
    const auto stored = keyring.run(
        {"secret-tool", "store", "--label=groq.Tolm", "service", "Tolm", "account", "groq"}, 60s,
        std::string("gsk-acceptance-key"));
    return stored.status == 0 && llm.up();
  }
};

std::filesystem::path spoken(PulseServer& sound, const std::string& name,
                             const std::string& words) {
  const auto wav = sound.dir() / (name + ".wav");
  EXPECT_EQ(sound.run({"espeak-ng", "-w", wav.string(), words}).status, 0);
  return wav;
}

// Plays the sound through the speakers, as the other side of the call comes in; returns when
// it has been played.
void play(PulseServer& sound, const std::filesystem::path& wav) {
  auto player = sound.spawn({"paplay", "--device", PulseServer::kSpeakers, wav.string()});
  EXPECT_EQ(player->wait_for(60s), 0);
}

// How long a sound file plays; zero when sox cannot say.
std::chrono::milliseconds length_of(PulseServer& sound, const std::filesystem::path& wav) {
  const auto got = sound.run({"soxi", "-D", wav.string()});
  if (got.status != 0) return 0ms;
  return std::chrono::milliseconds(static_cast<long>(std::stod(got.output) * 1000));
}

// The settings a user leaves in Settings: cloud transcription, answers from the local server's
// `answer_model`, none given unasked.
Json prefs_for(const std::string& whisper_model, const FakeModelServer& llm,
               const std::string& answer_model) {
  return {{"whisperPath", whisper_model}, {"sttMode", "cloud"},        {"mode", "local"},
          {"baseUrl", llm.base_url()},    {"fastModel", answer_model}, {"deepModel", answer_model},
          {"autoAnswer", false}};
}

// Leaves `prefs` in the main page's storage, reloads the page with them and starts listening.
::testing::AssertionResult listen_with(Screen& screen, Control& control, const Json& prefs) {
  screen.js("main", "localStorage.setItem('tavik.prefs', " +
                        json::dump_compact(Json(prefs.dump())) +
                        "); window.__stale = true; setTimeout(() => location.reload(), 0);"
                        "return true;");
  if (!page_holds(control, "main",
                  "return !window.__stale && document.readyState === 'complete' && "
                  "typeof window.__tolmTest === 'object' && "
                  "!!document.querySelector('[data-action=\"listen\"]');",
                  60s))
    return ::testing::AssertionFailure() << "the page did not come back with the settings";
  if (!screen.click("main", "[data-action=\"listen\"]"))
    return ::testing::AssertionFailure() << "no Listen button";
  if (!screen.has_text("main", "[data-action=\"listen\"]", "Stop", 120s))
    return ::testing::AssertionFailure() << "listening did not start";
  return ::testing::AssertionSuccess();
}

TEST(AcceptanceTest, AnInterviewFromListenToExport) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  const auto started = std::chrono::steady_clock::now();

  // What the user has before starting: a speech model, a stored Groq key, a local model
  // server, sound devices.
  TempDir models;
  const std::string model = (models.path() / "ggml-base.en.bin").string();
  ASSERT_TRUE(write_whisper_model(model, WhisperDims::base()));
  Surroundings around;
  ASSERT_TRUE(around.ready());
  auto& [keyring, sound, llm, cloud] = around;

  const std::string first_line = "Tell me about the last system you built.";
  const std::string question = "How would you design a rate limiter?";
  const std::string last_line = "Thanks, that is all from my side today.";
  const auto first_wav = spoken(sound, "first", first_line);
  const auto question_wav = spoken(sound, "question", question);
  const auto last_wav = spoken(sound, "last", last_line);

  // 1. Start the program and point it at the fake model server through Settings.
  TestHost host(TOLM_TEST_HOST, "acceptance", {"TOLM_TEST_CLOUD_STT_ENDPOINT=" + cloud.base_url()});
  Control& control = host.control;
  ASSERT_TRUE(host.ready({"main", "overlay"}));
  Screen screen(control);
  // The overlay opens in the middle of the screen: the main window goes to the left, out of its
  // way.
  for (const auto& w : control.request({{"op", "windows"}}).value("ok", Json::array()))
    if (w.value("label", "") == "main")
      xdotool("windowmove " + std::to_string(w["xid"].get<long>()) + " 0 0");

  ASSERT_TRUE(screen.click("main", "[data-tab=\"settings\"]"));
  ASSERT_TRUE(screen.click("main", "[aria-label=\"Answer routing mode\"] [data-route=\"local\"]"));
  ASSERT_TRUE(
      screen.click("main", "[aria-label=\"Transcription routing mode\"] [data-route=\"cloud\"]"));
  if (screen.js("main", "return document.querySelector('details[data-setup]').open;") != true) {
    ASSERT_TRUE(screen.click("main", "details[data-setup] > summary"));
  }
  ASSERT_TRUE(
      screen.type_into("main", "input[aria-label=\"Local endpoint base URL\"]", llm.base_url()));
  // The fake model takes a second per word, so an answer can be stopped half-way.
  ASSERT_TRUE(screen.type_into("main", "input[aria-label=\"Fast local model (light questions)\"]",
                               "gap-1000"));
  ASSERT_TRUE(screen.type_into(
      "main", "input[aria-label=\"Deep local model (code and complex questions)\"]", "gap-1000"));

  // 2. Listen; the interviewer speaks.
  ASSERT_TRUE(screen.click("main", "[data-tab=\"session\"]"));
  ASSERT_TRUE(
      screen.type_into("main", "input[aria-label=\"Whisper model path (GGML .bin file)\"]", model));
  ASSERT_TRUE(screen.click("main", "[data-action=\"listen\"]"));
  ASSERT_TRUE(screen.has_text("main", "[data-action=\"listen\"]", "Stop", 120s))
      << "listening did not start";
  cloud.say(first_line);
  play(sound, first_wav);
  ASSERT_TRUE(screen.wait_events("main", "speech-activity", 1)) << "no speech activity";
  ASSERT_TRUE(page_has_line(screen, first_line)) << "no transcript line in the Session tab";

  // 3. The answer hotkey: the overlay streams the fake model's answer; Stop cuts it short.
  xdotool("key ctrl+shift+space");
  ASSERT_TRUE(screen.has_text("overlay", ".overlay-current", "Hello", 120s))
      << "no answer in the overlay";
  if (!screen.click("main", "[data-action=\"stop-answer\"]")) {
    for (auto n : {"assist-started", "assist-token", "assist-done", "assist-error", "hotkey"})
      ADD_FAILURE() << n << ": " << Json(screen.events("main", n)).dump();
    ADD_FAILURE() << screen.js(
        "main",
        "return [...document.querySelectorAll('[data-action]')].map(e => e.dataset.action);");
    FAIL();
  }
  ASSERT_TRUE(screen.wait_events("main", "assist-done", 1)) << "Stop did not end the answer";
  EXPECT_TRUE(screen.has_text("overlay", ".overlay-current", "(stopped)"));
  EXPECT_EQ(screen.text("overlay", ".overlay-current").find("fixed answer"), std::string::npos)
      << "the answer ran to its end";

  // 4. Auto-answer: a spoken question is answered without a key press.
  ASSERT_TRUE(screen.click("main", "[data-action=\"auto\"]"));
  ASSERT_TRUE(eventually([&] {
    return screen.js("main",
                     "return document.querySelector('[data-action=\"auto\"]')"
                     ".getAttribute('aria-pressed');") == "true";
  }));
  cloud.say(question);
  play(sound, question_wav);
  ASSERT_TRUE(page_has_line(screen, question));
  ASSERT_TRUE(screen.wait_events("main", "assist-started", 2)) << "the question was not answered";
  EXPECT_EQ(screen.events("main", "assist-started").back().value("question", "").find(question) !=
                std::string::npos,
            true);
  ASSERT_TRUE(screen.wait_events("main", "assist-done", 2, 180s)) << "the answer did not finish";
  EXPECT_TRUE(screen.has_text("overlay", ".overlay-current", "fixed answer"));

  // 5. Stop listening right after the last sentence: its line is kept.
  cloud.say(last_line);
  play(sound, last_wav);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(screen.click("main", "[data-action=\"listen\"]"));
  ASSERT_TRUE(screen.has_text("main", "[data-action=\"listen\"]", "Listen", 60s))
      << "listening did not stop";
  EXPECT_TRUE(page_has_line(screen, last_line)) << "the last line is not in the page";
  auto data = paths::app_data_dir();
  ASSERT_TRUE(data.has_value());
  const auto lines = stored_lines(*data / "tavik.db");
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  EXPECT_NE(std::ranges::find(texts, last_line), texts.end()) << "the last line is not stored";
  EXPECT_NE(std::ranges::find(texts, question), texts.end());
  EXPECT_NE(std::ranges::find(texts, first_line), texts.end());

  // 6. History shows the session with its lines and the answer; Export writes them out.
  ASSERT_TRUE(screen.click("main", "[data-tab=\"history\"]"));
  const std::string meta = std::to_string(lines.size()) + " lines · 1 answers";
  ASSERT_TRUE(screen.has_text("main", "[data-sessions]", meta))
      << screen.text("main", "[data-sessions]");
  ASSERT_TRUE(screen.click("main", "[data-sessions] .hist-link"));
  ASSERT_TRUE(screen.has_text("main", "[data-filter]", "Showing session"));
  EXPECT_TRUE(screen.has_text("main", ".history", question));
  EXPECT_TRUE(screen.has_text("main", ".history", "fixed answer"));
  ASSERT_TRUE(screen.click("main", "[data-action=\"export\"]"));
  ASSERT_TRUE(screen.has_text("main", "[data-export-status]", "Exported to "));
  std::string status = screen.text("main", "[data-export-status]");
  const std::string exported_path = status.substr(status.find("Exported to ") + 12);
  const std::string exported = paths::read_file(exported_path).value_or("");
  for (const auto& words : {first_line, question, last_line, std::string("fixed answer")})
    EXPECT_NE(exported.find(words), std::string::npos) << words << " not in " << exported_path;

  EXPECT_EQ(control.request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  EXPECT_EQ(host.process.wait_exit(60s), 0);
  std::cout << "acceptance run: "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started)
                   .count()
            << " s\n";
}

// A call as the cases after the whole interview have it, in steps that assert (call them through
// ASSERT_NO_FATAL_FAILURE). `prepare` brings what the user has besides the program (a small speech
// model, the keyring, sound devices, the model servers) and speaks the interviewer's first line
// and their question to files; `listen` starts the program as `name`, listening with answers from
// the local server's `answer_model`, until it has heard the first line.
struct Call {
  explicit Call(std::string asked) : question(std::move(asked)) {}

  // With `at_least`, the question must play longer than that; `spoken_for` is how long it does.
  void prepare(std::chrono::milliseconds at_least = 0ms) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    model = (models.path() / "mini.bin").string();
    ASSERT_TRUE(write_whisper_model(model, WhisperDims::mini()));
    around.emplace();
    ASSERT_TRUE(around->ready());
    first_wav = spoken(around->sound, "first", first_line);
    question_wav = spoken(around->sound, "question", question);
    if (at_least > 0ms) {
      spoken_for = length_of(around->sound, question_wav);
      ASSERT_GT(spoken_for, at_least);
    }
  }

  void listen(const std::string& name, const std::string& answer_model) {
    host.emplace(
        TOLM_TEST_HOST, name,
        std::vector<std::string>{"TOLM_TEST_CLOUD_STT_ENDPOINT=" + around->cloud.base_url()});
    ASSERT_TRUE(host->ready());
    screen.emplace(host->control);
    ASSERT_TRUE(listen_with(*screen, host->control, prefs_for(model, around->llm, answer_model)));

    // The interviewer's first line comes through on its own.
    around->cloud.say(first_line);
    play(around->sound, first_wav);
    ASSERT_TRUE(page_has_line(*screen, first_line));
  }

  // Plays the question; once the page hears the interviewer speak, `act` runs 1.2 s before the
  // sound ends, and `acted` is when it was done. Its line comes 700 ms after the segment, as from
  // a cloud endpoint. Returns once the sound has played.
  void act_in_its_last_second(const std::function<void()>& act,
                              std::chrono::steady_clock::time_point& acted) {
    around->cloud.say(question);
    around->cloud.take(700ms);
    auto active = [&] {
      std::size_t n = 0;
      for (const auto& e : screen->events("main", "speech-activity")) n += e.value("active", false);
      return n;
    };
    const std::size_t heard = active();
    const auto playing_from = std::chrono::steady_clock::now();
    auto player =
        around->sound.spawn({"paplay", "--device", PulseServer::kSpeakers, question_wav.string()});
    ASSERT_TRUE(eventually([&] { return active() > heard; }, 30s)) << "the question was not heard";
    std::this_thread::sleep_until(playing_from + spoken_for - 1200ms);
    act();
    if (::testing::Test::HasFatalFailure()) return;
    acted = std::chrono::steady_clock::now();
    EXPECT_EQ(player->wait_for(60s), 0);
  }

  const std::string first_line = "Tell me about the last system you built.";
  const std::string question;
  TempDir models;
  std::string model;
  std::optional<Surroundings> around;
  std::filesystem::path first_wav, question_wav;
  std::chrono::milliseconds spoken_for{0};
  std::optional<TestHost> host;
  std::optional<Screen> screen;
};

// The question of the last-second cases, long enough to act in its last second.
constexpr const char* kLongQuestion =
    "And how would you make that system handle ten times the traffic it sees today?";

// The answer hotkey pressed after the interviewer stopped, while their question is still being
// transcribed: the answer is for that question, not for the line before it. The question's
// segment is held in the decoder until the page has the key press.
TEST(AcceptanceTest, TheAnswerHotkeyAnswersTheQuestionStillInTheDecoder) {
  Call call("How would you make it handle ten times the traffic?");
  ASSERT_NO_FATAL_FAILURE(call.prepare());
  ASSERT_NO_FATAL_FAILURE(call.listen("hotkey-wait", "fake-model"));
  auto& [keyring, sound, llm, cloud] = *call.around;
  Control& control = call.host->control;
  Screen& screen = *call.screen;
  const std::string& question = call.question;

  // Their question: its segment reaches the decoder, and the key is pressed while it is there.
  const std::size_t before = cloud.requests();
  cloud.say(question);
  cloud.hold();
  play(sound, call.question_wav);
  ASSERT_TRUE(cloud.wait_requests(before + 1, 60s)) << "the question never reached the decoder";
  xdotool("key ctrl+shift+space");
  auto pressed = control.request(
      {{"op", "wait_event"}, {"label", "main"}, {"event", "hotkey"}, {"limit_ms", 60000}}, 90s);
  cloud.release();
  ASSERT_TRUE(pressed.contains("ok")) << "the key press did not reach the page: " << pressed;

  ASSERT_TRUE(screen.wait_events("main", "assist-started", 1)) << "no answer started";
  const auto asked = screen.events("main", "assist-started").front().value("question", "");
  EXPECT_NE(asked.find(question), std::string::npos) << "answered: " << asked;
  EXPECT_TRUE(page_has_line(screen, question));

  EXPECT_EQ(control.request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  EXPECT_EQ(call.host->process.wait_exit(60s), 0);
}

// A headset plugged in mid-call: the question starts on the speakers, the default output moves
// to the headset a moment in, and the rest of the question plays there (as a call moves its
// sound to the new default). The loopback follows, so the question is heard whole and answered.
TEST(AcceptanceTest, AQuestionWhoseOutputMovesToAHeadsetMidwayIsAnswered) {
  Call call("How would you make it handle ten times the traffic?");
  ASSERT_NO_FATAL_FAILURE(call.prepare(2000ms));
  auto& [keyring, sound, llm, cloud] = *call.around;
  const std::string& question = call.question;
  // It starts on the speakers for a quarter of a second.
  const auto opening = sound.dir() / "opening.wav";
  const auto rest = sound.dir() / "rest.wav";
  ASSERT_EQ(
      sound.run({"sox", call.question_wav.string(), opening.string(), "trim", "0", "0.25"}).status,
      0);
  ASSERT_EQ(sound.run({"sox", call.question_wav.string(), rest.string(), "trim", "0.25"}).status,
            0);
  ASSERT_EQ(sound
                .run({"pactl", "load-module", "module-null-sink", "sink_name=tolm_headset",
                      "rate=44100", "channels=2"})
                .status,
            0);

  ASSERT_NO_FATAL_FAILURE(call.listen("headset", "fake-model"));
  Control& control = call.host->control;
  Screen& screen = *call.screen;

  const std::size_t before = cloud.requests();
  cloud.say(question);
  play(sound, opening);
  ASSERT_EQ(sound.run({"pactl", "set-default-sink", "tolm_headset"}).status, 0);
  auto player = sound.spawn({"paplay", "--device", "tolm_headset", rest.string()});
  EXPECT_EQ(player->wait_for(60s), 0);
  ASSERT_TRUE(page_has_line(screen, question));
  // The transcriber heard the question's rest, not only its opening on the speakers.
  EXPECT_GT(cloud.longest_audio_ms(before), static_cast<std::size_t>(call.spoken_for.count()) - 500)
      << "the question on the headset was not heard";

  xdotool("key ctrl+shift+space");
  ASSERT_TRUE(screen.wait_events("main", "assist-started", 1)) << "no answer started";
  const auto asked = screen.events("main", "assist-started").front().value("question", "");
  EXPECT_NE(asked.find(question), std::string::npos) << "answered: " << asked;
  EXPECT_TRUE(screen.wait_events("main", "assist-done", 1)) << "the answer did not end";

  EXPECT_EQ(control.request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  EXPECT_EQ(call.host->process.wait_exit(60s), 0);
}

// The answer key pressed in the interviewer's last second: it used to wait 1.5 s from the press,
// ran out while they still spoke, and answered the line before the question. Then the program
// quits while listening: the session is ended, not left "live" in History.
TEST(AcceptanceTest, TheAnswerKeyPressedAsTheQuestionWindsDownAnswersIt) {
  Call call(kLongQuestion);
  ASSERT_NO_FATAL_FAILURE(call.prepare(2500ms));
  ASSERT_NO_FATAL_FAILURE(call.listen("last-second", "fake-model"));
  Screen& screen = *call.screen;

  // The question plays; once the page hears the interviewer speak, the key is pressed 1.2 s
  // before the sound ends.
  std::chrono::steady_clock::time_point pressed_at;
  ASSERT_NO_FATAL_FAILURE(
      call.act_in_its_last_second([] { xdotool("key ctrl+shift+space"); }, pressed_at));
  // The press came while the question was still playing (a loaded machine may start the player
  // late, which only moves the press earlier in the question).
  EXPECT_LT(pressed_at, std::chrono::steady_clock::now() - 500ms);

  ASSERT_TRUE(screen.wait_events("main", "assist-started", 1)) << "no answer started";
  const auto asked = screen.events("main", "assist-started").front().value("question", "");
  EXPECT_NE(asked.find(call.question), std::string::npos) << "answered: " << asked;
  EXPECT_TRUE(page_has_line(screen, call.question));

  // Quit while listening.
  EXPECT_EQ(call.host->control.request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  EXPECT_EQ(call.host->process.wait_exit(60s), 0);
  auto data = paths::app_data_dir();
  ASSERT_TRUE(data.has_value());
  auto conn = store::sqlite::Connection::open(*data / "tavik.db", {});
  ASSERT_TRUE(conn);
  auto open_sessions = (*conn)->query("SELECT count(*) FROM session WHERE ended_at IS NULL");
  ASSERT_TRUE(open_sessions && open_sessions->step().value_or(false));
  EXPECT_EQ(open_sessions->int64(0).value_or(-1), 0) << "a session was left live at quit";
}

// The Answer button clicked in the interviewer's last second while the answer to their previous
// line still streams: it was off until the question's line landed, so the click did nothing and
// the question was never answered (the key at the same moment waited for the line).
TEST(AcceptanceTest, TheAnswerButtonClickedAsTheQuestionWindsDownOverAnOlderAnswerAnswersIt) {
  Call call(kLongQuestion);
  ASSERT_NO_FATAL_FAILURE(call.prepare(2500ms));
  // Answers from the local server, two seconds a word: the first one still streams when the
  // question ends.
  ASSERT_NO_FATAL_FAILURE(call.listen("button-last-second", "gap-2000"));
  Screen& screen = *call.screen;
  ASSERT_TRUE(screen.click("main", "[data-action=\"answer-latest\"]"));
  ASSERT_TRUE(screen.wait_events("main", "assist-started", 1)) << "the first line was not answered";

  // The question plays over the streaming answer; once the page hears it, the button is clicked
  // 1.2 s before the sound ends.
  std::chrono::steady_clock::time_point clicked_at;
  ASSERT_NO_FATAL_FAILURE(call.act_in_its_last_second(
      [&] {
        ASSERT_TRUE(screen.events("main", "assist-done").empty()) << "the first answer ended early";
        ASSERT_TRUE(screen.click("main", "[data-action=\"answer-latest\"]"));
      },
      clicked_at));
  EXPECT_LT(clicked_at, std::chrono::steady_clock::now() - 300ms);
  ASSERT_TRUE(page_has_line(screen, call.question));

  ASSERT_TRUE(screen.wait_events("main", "assist-started", 2, 60s))
      << "the question was never answered";
  const auto asked = screen.events("main", "assist-started")[1].value("question", "");
  EXPECT_NE(asked.find(call.question), std::string::npos) << "answered: " << asked;

  EXPECT_EQ(call.host->control.request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  EXPECT_EQ(call.host->process.wait_exit(60s), 0);
}

}  // namespace
}  // namespace tolm::test::desktop
