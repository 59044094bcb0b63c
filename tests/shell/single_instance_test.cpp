#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/temp_dir.h"

namespace tolm::shell {
namespace {

using namespace std::chrono_literals;

// Runs `acquire` in a child process (a second start is another process) and returns its exit
// code: 0 handed over, 1 became primary, 2 failed.
int second_start(const std::filesystem::path& dir, const Handover& h) {
  pid_t pid = fork();
  if (pid == 0) {
    auto r = SingleInstance::acquire(dir, "software.tolm.app", h);
    _exit(!r ? 2 : r->first == SingleInstance::Role::Secondary ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceTest, SecondStartHandsOverArgumentsAndFolder) {
  test::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "software.tolm.app", {});
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, SingleInstance::Role::Primary);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Handover> got;
  first->second->serve([&](Handover h) {
    std::lock_guard lock(mu);
    got.push_back(std::move(h));
    cv.notify_all();
  });

  // Every later start hands over too: one that has handed over leaves the socket in place.
  Handover h{{"tolm", "--flag", "ünï \"quoted\""}, "/some/folder"};
  for (std::size_t start = 1; start <= 3; ++start) {
    ASSERT_EQ(second_start(dir.path(), h), 0) << "start " << start;
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == start; }));
    EXPECT_EQ(got.back().args, h.args);
    EXPECT_EQ(got.back().cwd, h.cwd);
  }

  // The socket's folder is private to the user.
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "software.tolm.app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstanceTest, ReleasedLockLetsTheNextStartBecomePrimary) {
  test::TempDir dir;
  auto first = SingleInstance::acquire(dir.path(), "software.tolm.app", {});
  ASSERT_TRUE(first);
  first->second->serve([](Handover) {});
  first->second->release();  // as before a restart
  EXPECT_EQ(second_start(dir.path(), {}), 1);
}

TEST(SingleInstanceTest, StaleSocketFromACrashedCopyIsReplaced) {
  test::TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    auto r = SingleInstance::acquire(dir.path(), "software.tolm.app", {});
    _exit(r ? 0 : 2);  // ends without releasing: the socket file stays behind
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "software.tolm.app" / "socket"));
  EXPECT_EQ(second_start(dir.path(), {}), 1);
}

TEST(SingleInstanceTest, HandoverWireFormIsCheckedStrictly) {
  Handover h{{"a", "b"}, "/x"};
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, h.args);
  EXPECT_EQ(back->cwd, h.cwd);
  for (const char* bad : {"", "[]", R"({"args":[1],"cwd":"/"})", R"({"args":["a"]})",
                          R"({"cwd":"/"})", R"({"args":"a","cwd":"/"})"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolm::shell
