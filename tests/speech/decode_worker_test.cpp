/*
 * Checks stt_decode_worker, the thread loop that takes DecodeJob values from a job_channel and
 * runs them, running finals before any partial still waiting. Gate holds the worker inside a first
 * job so the jobs sent behind it queue up together, and Log records the order they ran in. Further
 * cases cover draining after the last sender goes, a send with no receiver, a job that throws, the
 * name and priority of a thread from start_decode_worker, and a job whose segment decode was
 * stopped before it ran.
 */
#include "speech/decode_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/rt.h"
#include "speech/decode_segment.h"
#include "tests/speech/fake_whisper.h"

namespace tolm::speech {
namespace {

using namespace std::chrono_literals;

// Records the order in which jobs run.
struct Log {
  void add(std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return order;
  }
  std::mutex mu;
  std::vector<std::string> order;
};

DecodeJob job(Log& log, std::string name, std::uint8_t kind) {
  // The log is captured by reference and must outlive the job; the name is copied.
  return {[&log, name] { log.add(name); }, kind};
}

// A first job that holds the worker until released, so later jobs pile up.
struct Gate {
  // started tells the test the worker is inside this job; the job then blocks until release is
  // set.
  DecodeJob job() {
    return {[this] {
              started.set_value();
              release.get_future().wait();
            },
            kPartialJob};
  }
  std::promise<void> started;
  std::promise<void> release;
};

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::uint8_t>> queued;
  std::vector<std::string> order;
};

TEST(DecodeWorker, FinalsOvertakeWaitingPartials) {
  // Finals run first, in the order sent, then partials, in the order sent: P1 P2 F gives F, P1,
  // P2.
  const Case cases[] = {
      {"P1 P2 F", {{"P1", kPartialJob}, {"P2", kPartialJob}, {"F", kFinalJob}}, {"F", "P1", "P2"}},
      {"F1 F2", {{"F1", kFinalJob}, {"F2", kFinalJob}}, {"F1", "F2"}},
      {"P F1 P2 F2",
       {{"P1", kPartialJob}, {"F1", kFinalJob}, {"P2", kPartialJob}, {"F2", kFinalJob}},
       {"F1", "F2", "P1", "P2"}},
  };
  for (const auto& c : cases) {
    Log log;
    auto [tx, rx] = job_channel();
    std::thread worker(stt_decode_worker, std::move(rx));
    Gate gate;
    tx.send(gate.job());
    gate.started.get_future().wait();
    for (const auto& [name, kind] : c.queued) tx.send(job(log, name, kind));
    // All the queued jobs are in place before the gate opens, so the worker chooses among them at
    // once.
    gate.release.set_value();
    tx = JobSender();  // the last sender goes: the worker drains and ends
    worker.join();
    EXPECT_EQ(log.get(), c.order) << c.name;
  }
}

TEST(DecodeWorker, JobsQueuedWhenTheLastSenderGoesStillRun) {
  Log log;
  auto [tx, rx] = job_channel();
  tx.send(job(log, "a", kPartialJob));
  tx.send(job(log, "b", kFinalJob));
  tx = JobSender();
  stt_decode_worker(std::move(rx));  // returns only once the channel is closed and drained
  // The final b runs before the partial a that was sent ahead of it.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"b", "a"}));
}

TEST(DecodeWorker, SendFailsAndDropsTheJobOnceTheWorkerIsGone) {
  auto [tx, rx] = job_channel();
  { auto gone = std::move(rx); }
  rt::Promise<int> reply_tx;
  auto reply_rx = reply_tx.job();
  DecodeJob j{[t = std::move(reply_tx)]() mutable { t.set(1); }, kFinalJob};
  // send returns false and destroys the job without running it, so its promise is abandoned and
  // the waiter sees Abandoned instead of 1.
  EXPECT_FALSE(tx.send(std::move(j)));
  EXPECT_EQ(rt::await(reply_rx, {}).error(), rt::WaitError::Abandoned);
}

TEST(DecodeWorker, AThrowingJobIsReportedAndItsWaiterWoken) {
  test::FakeWhisperApi api;
  int decodes = 0;
  // Only the first decode throws; the second returns the segment text.
  api.on_decode = [&](const std::vector<float>&) {
    if (++decodes == 1) throw std::runtime_error("boom");
  };
  api.segments = {{"second one", 0.0f}};
  auto [tx, rx] = job_channel();
  std::thread worker(stt_decode_worker, std::move(rx));
  auto ctx = test::fake_context(api);
  CloudSlot cloud;
  PromptSlot prompt;

  test::StderrCapture err;
  // Each decode_segment call blocks until its job is done. The throwing one comes back as decode
  // thread unavailable, while the worker logs one line and keeps going.
  auto first = decode_segment({std::vector<float>(20000, 0.1f), 0, true}, ctx, tx, cloud, prompt,
                              Speaker::Candidate);
  auto second = decode_segment({std::vector<float>(20000, 0.1f), 0, true}, ctx, tx, cloud, prompt,
                               Speaker::Candidate);
  tx = JobSender();
  worker.join();
  std::string lines = err.text();

  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().display(), "stt error: decode thread unavailable");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->text, "second one");
  EXPECT_EQ(lines, "tavik stt: decode panicked \u2014 thread recovered, continuing\n");
  // The state the throw went through was given up; the second decode made a fresh one.
  EXPECT_EQ(api.states_made.load(), 2);
  ctx.reset();
  EXPECT_EQ(api.live_states.load(), 0);
}

TEST(DecodeWorker, StartedThreadIsNamedAndRaised) {
  auto [tx, rx] = job_channel();
  ASSERT_TRUE(start_decode_worker(std::move(rx)).has_value());
  std::promise<std::pair<std::string, int>> seen;
  tx.send({[&] {
             char name[32] = {};
             pthread_getname_np(pthread_self(), name, sizeof name);
             // getpriority can return -1 as a real value, so errno is cleared first.
             errno = 0;
             int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
             seen.set_value({name, nice});
           },
           kFinalJob});
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto [name, nice] = fut.get();
  // Linux thread names hold at most 15 characters, so the name shows up cut.
  EXPECT_EQ(name, "tavik-stt-decod");
  // Raising priority to nice -10 needs privilege, so it is checked only when running as root.
  if (geteuid() == 0) {
    EXPECT_EQ(nice, -10);
  }
}

TEST(DecodeWorker, AJobWhoseWaiterIsGoneStillRunsSilently) {
  test::FakeWhisperApi api;
  std::promise<void> ran;
  api.on_decode = [&](const std::vector<float>&) { ran.set_value(); };
  auto [tx, rx] = job_channel();
  auto ctx = test::fake_context(api);
  CloudSlot cloud;
  PromptSlot prompt;
  test::StderrCapture err;
  {
    std::stop_source stop;
    stop.request_stop();  // the segment decode is dropped before its job runs
    auto r = decode_segment({std::vector<float>(20000, 0.1f), 0, false}, ctx, tx, cloud, prompt,
                            Speaker::Candidate, stop.get_token());
    ASSERT_TRUE(r.has_value());
    // A stopped decode gives no error and no line.
    EXPECT_FALSE(r->has_value());
  }
  tx = JobSender();
  // The worker runs on the test thread and drains the queued job before returning, so the decode
  // has happened by the time of the check.
  stt_decode_worker(std::move(rx));
  EXPECT_EQ(ran.get_future().wait_for(0s), std::future_status::ready);
  // A job whose waiter is gone logs nothing.
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace tolm::speech
