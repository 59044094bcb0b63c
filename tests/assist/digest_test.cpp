/*
 * Tests the running interview notes that a digest request keeps in AnswerState. The covered parts
 * are the exact system prompt, how the user message cuts the question and answer, which backend
 * and key a digest uses, how the reply replaces or leaves the notes, and the timeout. The last
 * test shows that concurrent digests queue on the state's digest lock, each starting from the
 * notes the previous one left.
 */
#include "assist/digest.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>

#include "base/text.h"
#include "tests/assist/assist_peer.h"

namespace tolm::assist {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Field order is question, answer, local base URL, local fast model ("fast"), and local-only
// (false).
DigestJob job(std::string local_url, std::string question = "Q1", std::string answer = "A1") {
  return {std::move(question), std::move(answer), std::move(local_url), "fast", false};
}

// Reads the notes under the digest guard.
std::string notes(AnswerState& state) {
  return **state.digest.lock();
}

TEST(DigestTest, SystemPromptIsExact) {
  // Pins the prompt's byte size, its six lines and two of them exactly, so any edit to the prompt
  // shows up here.
  EXPECT_EQ(kDigestSystemPrompt.size(), 677u);
  const auto lines = text::split_lines(kDigestSystemPrompt);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].size(), 203u);
  EXPECT_EQ(lines[1], "Format:");
  EXPECT_EQ(lines[4], "TOPICS COVERED: comma-separated list.");
}

// Empty notes are shown as "(none)". The question is cut to 600 characters and the answer to 2500
// characters, not bytes: 2499 a's plus two é keep one é.
TEST(DigestTest, UserMessageCutsItsInputs) {
  EXPECT_EQ(digest_user_message("", "Q", "A"),
            "NOTES SO FAR:\n(none)\n\nNEWEST EXCHANGE:\nQ: Q\nA: A");
  const std::string long_q(700, 'q');
  const std::string long_a = std::string(2499, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(digest_user_message("old", long_q, long_a),
            "NOTES SO FAR:\nold\n\nNEWEST EXCHANGE:\nQ: " + std::string(600, 'q') +
                "\nA: " + std::string(2499, 'a') + "\u00e9");
}

// With no keys the digest stays on the local fast model with no key. A gemini key alone selects
// gemini's URL with the model "gemini-flash-lite-latest" and the first key. With both, groq wins
// with its preset default model. Local-only mode stays local even when a groq key exists.
TEST(DigestTest, BackendChoice) {
  const llm::ProviderPreset groq{"groq", "Groq", "http://127.0.0.1:9/groq",
                                 true,   false,  "g-default"};
  const llm::ProviderPreset gemini{"gemini", "Gemini", "http://127.0.0.1:9/gem",
                                   true,     false,    "gem-default"};
  const DigestBackend local{"http://127.0.0.1:9/local", "fast", std::nullopt, true};
  struct Case {
    const char* what;
    std::map<std::string, llm::KeyList> keys;
    bool local_only;
    DigestBackend expected;
  };
  const Case cases[] = {
      {"no keys", {}, false, local},
      {"gemini only",
       {{"gemini", {"gk1", "gk2"}}},
       false,
       {gemini.base_url, "gemini-flash-lite-latest", "gk1", false}},
      {"both",
       {{"groq", {"rk"}}, {"gemini", {"gk"}}},
       false,
       {groq.base_url, "g-default", "rk", false}},
      {"local mode keeps it on this machine", {{"groq", {"rk"}}}, true, local},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DigestJob j = job(local.base_url);
    j.local_only = c.local_only;
    // Widens plain key lists into the Result map that table_directory takes.
    std::map<std::string, Result<llm::KeyList>> keys(c.keys.begin(), c.keys.end());
    EXPECT_EQ(choose_digest_backend(j, table_directory({groq, gemini}, keys)), c.expected);
  }
}

// Each case uses a fresh peer and state with the notes "old notes". The directory is empty, so the
// request goes to the local peer with model "fast".
TEST(DigestTest, ReplyReplacesTheNotesOrLeavesThemAlone) {
  struct Case {
    const char* what;
    std::string reply;
    std::string notes_after;
  };
  const std::string long_reply = std::string(1399, 'n') + "\u00e9" + std::string(600, 'z');
  // A reply is trimmed and cut to 1400 characters: 1399 n's and the é, dropping the z's. A
  // white-space-only reply, or one of the two reasoning notes, keeps the old notes.
  const Case cases[] = {
      {"updated", "  STORIES USED: x  \n", "STORIES USED: x"},
      {"cut to 1,400 characters", long_reply, std::string(1399, 'n') + "\u00e9"},
      {"white space only", " \n\t ", "old notes"},
      {"reasoning only", "*(no final answer arrived \u2014 showing the model's reasoning)*\n\nhm",
       "old notes"},
      {"budget ran out",
       "*(ran out of completion budget while still reasoning \u2014 never started the answer)*",
       "old notes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChatPeer peer([&](auto&, auto) { return answer_reply({c.reply}); });
    AnswerState state;
    **state.digest.lock() = "old notes";
    update_interview_digest(state, job(peer.base_url()), table_directory({}, {}), {});
    EXPECT_EQ(notes(state), c.notes_after);
    ASSERT_EQ(peer.requests().size(), 1u);
    auto body = json::Json::parse(peer.requests()[0].body);
    EXPECT_EQ(body["model"], "fast");
    EXPECT_EQ(system_message(peer.requests()[0]), kDigestSystemPrompt);
    EXPECT_EQ(last_user_message(peer.requests()[0]),
              "NOTES SO FAR:\nold notes\n\nNEWEST EXCHANGE:\nQ: Q1\nA: A1");
  }
}

// A blank fast model sends no request at all. A server that stays silent past the 300 ms limit
// leaves the notes unchanged and must release the digest lock.
TEST(DigestTest, NoModelNoRequestAndASilentServerTimesOut) {
  ChatPeer peer([](auto&, auto) {
    Reply r = answer_reply({"never"});
    r.delay_before_status = 5000ms;
    return r;
  });
  AnswerState state;
  DigestJob blank = job(peer.base_url());
  blank.local_fast_model = "  ";
  update_interview_digest(state, blank, table_directory({}, {}), {});
  EXPECT_TRUE(peer.requests().empty());

  update_interview_digest(state, job(peer.base_url()), table_directory({}, {}), {}, 300ms);
  EXPECT_EQ(notes(state), "");
  // The lock is free again for the next digest.
  EXPECT_TRUE(state.digest_lock.try_lock());
}

// The first reply is held behind the gate, so the second digest must queue on the digest lock
// until the gate opens. Its request then carries the notes the first one wrote.
TEST(DigestTest, DigestsRunOneAtATimeOnTheNotesBefore) {
  ChatPeer peer([](const RecordedRequest& r, std::size_t i) {
    Reply reply = answer_reply({"notes after " + std::to_string(i + 1)});
    if (i == 0) reply.chunks[0].wait_gate = true;
    (void)r;
    return reply;
  });
  auto state = std::make_shared<AnswerState>();
  spawn_digest_task(state, job(peer.base_url(), "Q1", "A1"), table_directory({}, {}));
  ASSERT_TRUE(peer.peer().wait_for_requests(1, 30s));
  spawn_digest_task(state, job(peer.base_url(), "Q2", "A2"), table_directory({}, {}));
  // The second waits in line behind the first.
  for (int i = 0; i < 2000 && state->digest_lock.waiting() == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // Exactly one waiter on the lock and still one request prove the second digest had not started.
  EXPECT_EQ(state->digest_lock.waiting(), 1u);
  EXPECT_EQ(peer.requests().size(), 1u);
  peer.peer().open_gate();
  ASSERT_TRUE(peer.peer().wait_for_requests(2, 30s));
  for (int i = 0; i < 2000 && notes(*state) != "notes after 2"; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(notes(*state), "notes after 2");
  EXPECT_EQ(last_user_message(peer.requests()[1]),
            "NOTES SO FAR:\nnotes after 1\n\nNEWEST EXCHANGE:\nQ: Q2\nA: A2");
}

}  // namespace
}  // namespace tolm::assist
