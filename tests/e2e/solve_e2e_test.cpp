// Clipboard solves in the real program under the test host, as a user runs them one after
// another: the problem is copied with xclip, the 📋 button is clicked, tolm_fake_llm answers the
// solve with code that fails a sample, the verifier builds and runs it in its sandbox, the repair
// requests stream the corrected code, and the verifier runs that too. Once with the local model,
// once with three cloud providers at once (their keys in the keyring, their base address the fake
// model server's), each repaired as often as the workflow allows. The program has to live
// through every round and quit cleanly at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/fake_model_server.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring/keyring_daemon.h"
#include "tests/support/temp_dir.h"

namespace tolm::test::desktop {
namespace {

using json::Json;

constexpr const char* kFence = "```";

std::string python_block(const std::string& body) {
  return std::string("Read both numbers.\n\n") + kFence + "python\n" + body + "\n" + kFence + "\n";
}

// Round `round`'s problem: two samples that add two numbers. Each round's text differs, so no
// answer comes from the cache and every round asks the model again.
std::string problem(int round) {
  const std::string a = std::to_string(round), b = std::to_string(round + 1);
  const std::string sum = std::to_string(2 * round + 1);
  return "Round " + std::to_string(round) + ": print the sum of two numbers.\n\nInput\n" + kFence +
         "\n" + a + " " + b + "\n" + kFence + "\nOutput\n" + kFence + "\n" + sum + "\n" + kFence +
         "\n\nInput\n" + kFence + "\n5 5\n" + kFence + "\nOutput\n" + kFence + "\n10\n" + kFence +
         "\n";
}

// The model's answers: the solve gets code that prints the first sample's answer only, which
// fails the second; the repair request gets the code that adds.
std::filesystem::path write_script(const std::filesystem::path& dir, int rounds) {
  Json pairs = Json::array();
  const std::string good = python_block("a, b = map(int, input().split())\nprint(a + b)");
  pairs.push_back(Json::array({"Your solution to this problem is INCORRECT.", good}));
  for (int round = 1; round <= rounds; ++round)
    pairs.push_back(Json::array({"Round " + std::to_string(round) + ":",
                                 python_block("print(" + std::to_string(2 * round + 1) + ")")}));
  const auto path = dir / "script.json";
  std::ofstream(path) << pairs.dump();
  return path;
}

// The cloud models' answers: the solve gets code that prints nothing right, and so does every
// repair request but the last the workflow sends (its fourth), which gets the code that adds.
// Each wrong program names its step, and the repair request quotes the code it repairs.
constexpr int kCloudRepairs = 4;
std::filesystem::path write_cloud_script(const std::filesystem::path& dir, int rounds) {
  Json pairs = Json::array();
  auto step = [](int k) { return "# step " + std::to_string(k); };
  pairs.push_back(Json::array(
      {step(kCloudRepairs - 1), python_block("a, b = map(int, input().split())\nprint(a + b)")}));
  for (int k = kCloudRepairs - 1; k >= 1; --k)
    pairs.push_back(Json::array({step(k - 1), python_block("print(0)  " + step(k))}));
  for (int round = 1; round <= rounds; ++round)
    pairs.push_back(Json::array(
        {"Round " + std::to_string(round) + ":", python_block("print(0)  " + step(0))}));
  const auto path = dir / "cloud-script.json";
  std::ofstream(path) << pairs.dump();
  return path;
}

// Puts `text` on the clipboard; xclip serves it in the background until another owner takes it.
bool copy_to_clipboard(const std::filesystem::path& dir, const std::string& text) {
  const auto file = dir / "clip.txt";
  std::ofstream(file, std::ios::trunc) << text;
  // Its output goes nowhere: the copy that stays would hold the pipe open.
  capture("xclip -selection clipboard -i " + file.string() + " >/dev/null");
  return eventually([&] { return capture("xclip -o -selection clipboard") == text; }, 10s);
}

// The last request the model was sent, cut short.
std::string last_request(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string last;
  for (std::string line; std::getline(in, line);) last = line;
  if (last.size() <= 1200) return last;
  return last.substr(0, 600) + " ... " + last.substr(last.size() - 600);
}

std::string headings(Control& control, const std::string& label, const std::string& scope) {
  auto got = control.js(label, "return [...document.querySelectorAll(" +
                                   json::dump_compact(Json(scope + " h2")) +
                                   ")].map((e) => e.textContent).join(' | ');");
  // A page that does not answer (reloading, or the program gone) gives no headings.
  const Json ok = got.value("ok", Json());
  return ok.is_string() ? ok.get<std::string>() : std::string();
}

int solve_rounds() {
  const char* n = std::getenv("TOLM_TEST_SOLVE_ROUNDS");
  return n ? std::max(1, std::atoi(n)) : 6;
}

std::size_t count_of(const std::string& text, const std::string& words) {
  std::size_t n = 0;
  for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

// Starts the host with `env`, sets `prefs` as Settings leaves them, then runs `rounds` clipboard
// solves; a round is over once `repairs` more repair requests reached the model and `solved`
// holds for the main window's and the overlay's board headings. Quits the program at the end.
void run_clipboard_solves(FakeModelServer& llm, int rounds, const Json& prefs,
                          std::vector<std::string> env, std::size_t repairs,
                          const std::function<bool(const std::string&, const std::string&)>& solved,
                          std::chrono::seconds hush = 0s) {
  TempDir logs;
  const std::string log = (logs.path() / "host.log").string();
  TestHost host(TOLM_TEST_HOST, "clipboard-solve", std::move(env), log);
  Control& control = host.control;
  ASSERT_TRUE(host.ready({"main", "overlay"})) << paths::read_file(log).value_or("");

  control.js("main", "localStorage.setItem('tavik.prefs', " +
                         json::dump_compact(Json(prefs.dump())) +
                         "); window.__stale = true; setTimeout(() => location.reload(), 0);"
                         "return true;");
  ASSERT_TRUE(page_holds(control, "main",
                         "return !window.__stale && document.readyState === 'complete' && "
                         "typeof window.__tolmTest === 'object' && "
                         "!!document.querySelector('[data-action=\"solve-clipboard\"]');",
                         60s));

  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(copy_to_clipboard(logs.path(), problem(round)));
    const std::size_t before = llm.requests_holding("is INCORRECT.");
    ASSERT_EQ(control
                  .js("main",
                      "const b = document.querySelector('[data-action=\"solve-clipboard\"]');"
                      "if (!b || b.disabled) return false; b.click(); return true;")
                  .value("ok", Json(false)),
              true);
    // Asking a page anything hands the engine a script value, which keeps its context alive.
    std::this_thread::sleep_for(hush);
    // The earlier round's board said it was solved too, so this round's repair requests must
    // all have come first.
    const bool done = eventually(
        [&] {
          return llm.requests_holding("is INCORRECT.") == before + repairs &&
                 solved(headings(control, "main", ".answer"),
                        headings(control, "overlay", ".overlay-current"));
        },
        180s);
    const auto ended = host.process.wait_exit(0ms);
    ASSERT_TRUE(done) << "repair requests: " << llm.requests_holding("is INCORRECT.") - before
                      << "; main: " << headings(control, "main", ".answer")
                      << "; overlay: " << headings(control, "overlay", ".overlay-current")
                      << "; the program " << (ended ? "ended" : "still runs") << "; its log:\n"
                      << paths::read_file(log).value_or("")
                      << "\nthe model's last request: " << last_request(llm.log());
  }

  EXPECT_EQ(control.request({{"op", "quit"}}).value("ok", Json(1)), nullptr);
  EXPECT_EQ(host.process.wait_exit(60s), 0) << paths::read_file(log).value_or("");
}

// `rounds` clipboard solves through the local model, whose answers come as `pace` says (a
// prefix of the fake model's names), each with one repair request between two verifications.
void run_local_solves(const std::string& pace, int rounds, std::chrono::seconds hush = 0s) {
  FakeModelServer llm;
  ASSERT_TRUE(llm.up());
  const std::string model = pace + "script:" + write_script(llm.dir(), rounds).string();
  // Answers from the local model server, as Settings leaves them.
  const Json prefs = {{"mode", "local"},    {"baseUrl", llm.base_url()}, {"fastModel", model},
                      {"deepModel", model}, {"solveLang", "Python"},     {"autoAnswer", false}};
  const std::string done = "Local model — ✅ 2/2 samples";
  run_clipboard_solves(
      llm, rounds, prefs, {}, 1,
      [&](const auto& main, const auto& overlay) { return main == done && overlay == done; }, hush);
}

// Round after round of clipboard solves, each with a repair request streamed between two
// verifications: users saw the program die of a corrupted heap right after such a repair.
TEST(ClipboardSolveTest, RepeatedClipboardSolvesWithRepairsKeepTheProgramAlive) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  // Words come 50 ms apart, so each answer streams for a while.
  run_local_solves("gap-50:", solve_rounds());
}

// Cloud models that think before they answer leave the pages and the program silent for longer
// than the engine keeps its script context, while a page's call waits on the answer.
TEST(ClipboardSolveTest, AnswersThatStartAfterALongSilenceKeepTheProgramAlive) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  run_local_solves("slow-12000:gap-50:", 2, 40s);
}

// The same with the solve board of three cloud providers, as the users who met the crash had
// it: keys looked up in the keyring, three answers streaming at once, each repaired four times.
TEST(ClipboardSolveTest, CloudSolvesOnThreeModelsWithEveryRepairKeepTheProgramAlive) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  const int rounds = solve_rounds();
  KeyringDaemon keyring;
  const std::vector<std::string> providers = {"openai", "deepseek", "openrouter"};
  for (const auto& id : providers) {
    const auto stored = keyring.run(
        {"secret-tool", "store", "--label=" + id + ".Tolm", "service", "Tolm", "account", id}, 60s,
        "sk-solve-" + id);
    ASSERT_EQ(stored.status, 0) << id;
  }
  FakeModelServer llm;
  ASSERT_TRUE(llm.up());
  // TOLM_TEST_SOLVE_GAP_MS sets the time between words, for streams as long as real models'.
  const char* gap = std::getenv("TOLM_TEST_SOLVE_GAP_MS");
  const std::string model = "gap-" + std::string(gap ? gap : "50") +
                            ":script:" + write_cloud_script(llm.dir(), rounds).string();
  Json backups = Json::array();
  for (std::size_t i = 1; i < providers.size(); ++i)
    backups.push_back({{"provider", providers[i]}, {"model", model}});
  const Json prefs = {{"mode", "cloud"},       {"cloudProvider", providers[0]},
                      {"cloudModel", model},   {"cloudBackups", backups},
                      {"solveLang", "Python"}, {"autoAnswer", false}};
  run_clipboard_solves(
      llm, rounds, prefs,
      {"TOLM_TEST_CLOUD_CHAT_ENDPOINT=" + llm.base_url(), "TOLM_TEST_CLOUD_CHAT_MODEL=" + model},
      providers.size() * kCloudRepairs, [&](const std::string& main, const std::string&) {
        return count_of(main, "✅ 2/2 samples") == providers.size();
      });
}

}  // namespace
}  // namespace tolm::test::desktop
