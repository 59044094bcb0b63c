/*
 * Checks that the test::FakeStore answers as the SQLite store does. One scenario of session,
 * transcript and answer calls is played against both stores. Their session lists, answer lists,
 * per-session answers and exports are then compared with timestamps blanked, followed by the next
 * id after a wipe and the error for a missing session. A second test drives the fake's failure
 * injection, by method name or by "*", and its ordered log of the methods called.
 */
#include "tests/support/store/fake_store.h"

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "tests/store/store_fixture.h"
#include "tests/support/store/result.h"
#include "tests/support/temp_dir.h"

namespace tolm::store {
namespace {

using namespace testing;

// Other subsystems' tests trust the fake; it must answer as the real store does.
void scenario(SessionStore& s) {
  auto a = ok(s.start_session());
  auto b = ok(s.start_session());
  ok(s.insert_transcript(a, line(Speaker::Interviewer, "one", 100)));
  ok(s.insert_transcript(b, line(Speaker::Candidate, "two", 50, TranscriptKind::Partial)));
  ok(s.insert_transcript(a, line(Speaker::Candidate, "three", 900)));
  ok(s.insert_answer(a, "q1", "a1", "p", "m"));
  ok(s.insert_answer(std::nullopt, "q2", "a2", "p", "m"));
  ok(s.insert_answer(b, "q3", "a3", "p", "m"));
  ok(s.end_session(a));
  // Answer ids are given from 1 in insert order, so id 3 is q3, which belongs to b. Both stores
  // must number answers the same way for this to delete the same row.
  ok(s.delete_answer(3));
  // Removes b together with its partial line. Its answer q3 is already gone by this point.
  ok(s.delete_session(b));
  // c must get the same id from both stores, so reusing b's freed id in only one of them would
  // show up in the session comparison.
  auto c = ok(s.start_session());
  ok(s.insert_answer(c, "q4", "a4", "p", "m"));
}

// The generic overload leaves row types without timestamps unchanged. The overloads below take
// over for the three row types that do carry times.
template <class T>
void clear_times(T&) {}
void clear_times(AnswerRow& r) {
  r.created_at.clear();
}
void clear_times(SessionSummary& r) {
  r.started_at.clear();
  // ended_at is set to a fixed value rather than cleared, so whether a session ended is still
  // compared while its time is not.
  if (r.ended_at) r.ended_at = "x";
}
void clear_times(SessionExport& r) {
  r.started_at.clear();
  if (r.ended_at) r.ended_at = "x";
}
template <class T>
std::vector<T> untimed(std::vector<T> v) {
  for (auto& r : v) clear_times(r);
  return v;
}

TEST(FakeStore, AnswersLikeTheRealStore) {
  test::TempDir dir;
  auto real = open_ok(dir.path() / "tavik.db");
  ASSERT_TRUE(real);
  test::FakeStore fake;
  scenario(*real);
  scenario(fake);
  EXPECT_EQ(untimed(ok(fake.list_sessions(10))), untimed(ok(real->list_sessions(10))));
  EXPECT_EQ(untimed(ok(fake.recent_answers(10))), untimed(ok(real->recent_answers(10))));
  // Session 1 is a; after the deletions its only answer left is q1.
  EXPECT_EQ(untimed(ok(fake.answers_for_session(1))), untimed(ok(real->answers_for_session(1))));
  auto fe = ok(fake.export_all());
  auto re = ok(real->export_all());
  EXPECT_EQ(untimed(fe.sessions), untimed(re.sessions));
  EXPECT_EQ(untimed(fe.answers), untimed(re.answers));
  ok(fake.wipe_all());
  ok(real->wipe_all());
  // After the wipe both stores must hand out the same next id, so the fake must keep counting past
  // the wiped ids as the real store does.
  EXPECT_EQ(ok(fake.start_session()), ok(real->start_session()));
  auto r1 = test::result(fake.insert_transcript(99, line(Speaker::Candidate, "x", 1)));
  auto r2 = test::result(real->insert_transcript(99, line(Speaker::Candidate, "x", 1)));
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  // The two stores must agree on the error value itself, not only on the fact that the call
  // failed.
  EXPECT_EQ(r1.error(), r2.error());
}

TEST(FakeStore, InjectedFailuresAndCallLog) {
  test::FakeStore fake;
  // The failure is keyed by method name, so only export_all fails and the start_session that
  // follows still succeeds.
  fake.fail("export_all", "store: disk on fire");
  auto r = test::result(fake.export_all());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "store: disk on fire");
  EXPECT_TRUE(test::result(fake.start_session()));
  // "*" makes every method fail until clear_failures is called.
  fake.fail("*", "store: everything");
  EXPECT_FALSE(test::result(fake.start_session()));
  fake.clear_failures();
  EXPECT_TRUE(test::result(fake.wipe_all()));
  // Calls that failed are logged too: export_all and the second start_session both appear.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"export_all", "start_session", "start_session", "wipe_all"}));
}

}  // namespace
}  // namespace tolm::store
