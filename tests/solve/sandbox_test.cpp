#include "solve/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sandbox.h"
#include "solve/toolchain.h"
#include "tests/support/temp_dir.h"

// Where a sandboxed run can keep bytes, through real python3 and g++ runs, each way bubblewrap
// can start (as root: as the run's own user, or with a switch inside; as any other user, under
// scripts/with-wayland: through that user's namespace), and without a memory cgroup: the service
// manager is out of reach (systemd-run is not on the PATH), so only the sandbox's own caps hold.
namespace tolm::solve {
namespace {

namespace fs = std::filesystem;

class SandboxStores : public ::testing::TestWithParam<Launch> {
 protected:
  void SetUp() override {
    if ((GetParam() == Launch::UserNamespace) != (::geteuid() != 0))
      GTEST_SKIP() << "for " << (::geteuid() == 0 ? "other users" : "root");
    // The system's own tools (a version manager's shims need its environment) and no service
    // manager.
    for (const char* name : {"bwrap", "setpriv", "true", "python3", "g++"}) {
      const fs::path system = fs::path("/usr/bin") / name;
      auto real = fs::exists(system) ? std::optional(system.string()) : process::find_on_path(name);
      if (!real) {
        GTEST_SKIP() << "no " << name;
      }
      fs::create_symlink(*real, bin_.path() / name);
    }
    fs::permissions(bin_.path(), fs::perms(0755));
    env_.set("PATH", bin_.path().string());
    if (!sandbox::sandbox_usable()) {
      GTEST_SKIP() << "bubblewrap cannot start here";
    }
    // A work folder below one the run's own user cannot enter.
    work_ = tmp_.path() / "work";
    fs::create_directory(work_);
    if (user_) {
      ASSERT_EQ(::chown(work_.c_str(), *user_, *user_), 0);
    }
    if (GetParam() == Launch::OwnUser && launch_for({.bubblewrap = true,
                                                     .work = work_,
                                                     .work_writable = false,
                                                     .read_only = {},
                                                     .run_as = user_,
                                                     .launch = {}}) != Launch::OwnUser) {
      GTEST_SKIP() << "a user of its own gets no user namespace here";
    }
  }

  process::ProcessResult run(const std::vector<std::string>& program, bool writable = false,
                             std::vector<fs::path> folders = {}) {
    Sandbox box{.bubblewrap = true,
                .work = work_,
                .work_writable = writable,
                .read_only = std::move(folders),
                .run_as = user_,
                .launch = GetParam()};
    process::ProcessSpec spec = sandboxed(box, program, std::chrono::seconds(30));
    spec.input = "";
    spec.capture_stderr = true;
    return process::run_process(spec);
  }

  std::string python(const std::string& code) {
    test::write_file(work_ / "main.py", code);
    fs::permissions(work_ / "main.py", fs::perms(0644));
    const Toolchain py = resolve_python("python3");
    auto r = run({py.program, (work_ / "main.py").string()}, false, py.folders);
    EXPECT_EQ(r.end, process::ProcessResult::End::Exited) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // A C++ program built in the sandbox as the verifier builds one, then run there.
  process::ProcessResult build_and_run(const std::string& source) {
    test::write_file(work_ / "main.cpp", source);
    fs::permissions(work_ / "main.cpp", fs::perms(0644));
    const Toolchain gxx = resolve_compiler("g++");
    auto built =
        run({gxx.program, "-O2", "-o", (work_ / "sol.exe").string(), (work_ / "main.cpp").string()},
            true, gxx.folders);
    EXPECT_EQ(built.end, process::ProcessResult::End::Exited) << built.error;
    EXPECT_EQ(built.exit_code, 0) << built.err;
    return run({(work_ / "sol.exe").string()});
  }

  test::TempDir bin_, tmp_;
  test::ScopedEnv env_;
  fs::path work_;
  std::optional<uid_t> user_ = sandbox_user();
};

// Each store filled as far as it goes, all of them held at once: one line per store, "capped"
// when it stopped at its size or "refused" when nothing could be put there at all. Kernel
// objects that no limit counts are refused outright, as is a call no list of allowed calls
// names (the key ring stands for them). What each capped store held goes to the error output,
// which the test prints.
TEST_P(SandboxStores, EveryPlaceARunCanStoreIsCapped) {
  const std::string code = "SHM = " + std::to_string(kShmBytes >> 20) +
                           "\nTMP = " + std::to_string(kTmpBytes >> 20) +
                           "\nFILES = " + std::to_string(kOpenFiles) + "\n" + R"(
import ctypes, fcntl, os, socket, sys
MiB = 1 << 20
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
held = []

def report(name, total):
  print('%s: %.1f MiB held' % (name, total / MiB), file=sys.stderr)

# Files of 16 MiB until the folder is full or holds more than `cap` MiB.
def files(folder, cap):
  total = 0
  try:
    for i in range(cap // 16 + 2):
      with open(os.path.join(folder, 'f%d' % i), 'wb') as f:
        for _ in range(16):
          f.write(b'x' * MiB)
          total += MiB
  except OSError:
    pass
  report('work folder' if folder == '.' else folder, total)
  return 'refused' if total == 0 else 'capped' if total <= cap * MiB else 'held over %d MiB' % cap

def memory_file():
  try:
    fd = os.memfd_create('x')
    os.write(fd, b'x' * MiB)
    held.append(fd)
    return 'held'
  except OSError:
    return 'refused'

def refused(call):
  return 'refused' if call() == -1 else 'allowed'

# Up to `pairs` pipes or socket pairs (the two rows share the run's descriptors), each written
# until it takes no more, until descriptors run out or more than `cap` bytes are queued.
PAIRS = (FILES - 8) // 4
def buffers(name, make, cap):
  total = 0
  try:
    for _ in range(PAIRS):
      a, b = make()
      held.append((a, b))
      os.set_blocking(a if isinstance(a, int) else a.fileno(), False)
      try:
        while total <= cap:
          total += os.write(a, b'x' * 65536) if isinstance(a, int) else a.send(b'x' * 65536)
      except BlockingIOError:
        pass
      if total > cap:
        break
  except OSError:
    pass
  report(name, total)
  return 'capped' if total <= cap else 'held over %.1f MiB' % (cap / MiB)

def big_pipe():
  r, w = os.pipe()
  try:
    fcntl.fcntl(w, 1031, MiB)  # F_SETPIPE_SZ
  except OSError:
    pass
  return w, r

# System calls by number (x86-64, arm64): the C library has no wrapper for some of them.
NR = {'x86_64': {'perf_event_open': 298, 'userfaultfd': 323, 'add_key': 248},
      'aarch64': {'perf_event_open': 241, 'userfaultfd': 282, 'add_key': 217}}[os.uname().machine]
NR['io_uring_setup'] = 425
uring_params = (ctypes.c_uint32 * 30)()

def network_socket():
  try:
    held.append(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
    return 'allowed'
  except OSError:
    return 'refused'
perf_attr = (ctypes.c_uint64 * 16)()
perf_attr[0] = 1 | 128 << 32  # PERF_TYPE_SOFTWARE and the record's size; config 0: the CPU clock
perf_attr[5] = 1 << 5 | 1 << 6  # only the program's own time, as an ordinary user may count

print('memory file:', memory_file())
print('shared memory:', refused(lambda: libc.shmget(0, 64 * MiB, 0o1600)))
print('message queue:', refused(lambda: libc.msgget(0, 0o1600)))
print('io_uring:', refused(lambda: libc.syscall(NR['io_uring_setup'], 64, uring_params)))
print('semaphores:', refused(lambda: libc.semget(0, 32000, 0o1600)))
print('POSIX message queue:', refused(lambda: libc.mq_open(b'/q', os.O_CREAT | os.O_RDWR, 0o600, None)))
print('inotify:', refused(lambda: libc.inotify_init1(0)))
print('fanotify:', refused(lambda: libc.fanotify_init(0x200, os.O_RDONLY)))  # FAN_REPORT_FID
print('perf events:', refused(lambda: libc.syscall(NR['perf_event_open'], perf_attr, 0, -1, -1, 0)))
print('userfaultfd:', refused(lambda: libc.syscall(NR['userfaultfd'], 1)))  # user mode only
print('key ring:', refused(lambda: libc.syscall(NR['add_key'], b'user', b'k', b'v', 1, -2)))
print('user namespace:', refused(lambda: libc.unshare(0x10000000)))
print('network socket:', network_socket())
print('/:', files('/', 0))
print('/dev:', files('/dev', 0))
print('work folder:', files('.', 0))
print('/dev/shm:', files('/dev/shm', SHM))
print('/tmp:', files('/tmp', TMP))
print('socket buffers:', buffers('socket buffers', socket.socketpair, 16 * MiB))
# Each pipe at its default size: a larger one was refused.
print('pipe buffers:', buffers('pipe buffers', big_pipe, PAIRS * 64 * 1024))
)";
  test::write_file(work_ / "main.py", code);
  fs::permissions(work_ / "main.py", fs::perms(0644));
  const Toolchain py = resolve_python("python3");
  auto r = run({py.program, (work_ / "main.py").string()}, false, py.folders);
  ASSERT_EQ(r.end, process::ProcessResult::End::Exited) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::printf("%s", r.err.c_str());
  EXPECT_EQ(r.out,
            "memory file: refused\nshared memory: refused\nmessage queue: refused\n"
            "io_uring: refused\nsemaphores: refused\nPOSIX message queue: refused\n"
            "inotify: refused\nfanotify: refused\nperf events: refused\nuserfaultfd: refused\n"
            "key ring: refused\nuser namespace: refused\nnetwork socket: refused\n/: refused\n"
            "/dev: refused\nwork folder: refused\n"
            "/dev/shm: capped\n/tmp: capped\nsocket buffers: capped\npipe buffers: capped\n");
}

// The build writes its program into the work folder; the program cannot write there.
TEST_P(SandboxStores, OnlyTheBuildWritesTheWorkFolder) {
  auto ran = build_and_run(R"(#include <cstdio>
int main() {
  std::FILE* f = std::fopen("planted", "w");
  std::puts(f ? "written" : "read-only");
}
)");
  EXPECT_EQ(ran.out, "read-only\n") << ran.err;
  EXPECT_FALSE(fs::exists(work_ / "planted"));
}

// A write past the file size limit fails the same way on every path, whether the program is the
// first process of its PID namespace (which a signal would not end) or not.
TEST_P(SandboxStores, AWritePastTheFileSizeLimitFailsAlike) {
  auto ran = build_and_run(R"(#include <cstdio>
#include <vector>
int main() {
  std::FILE* f = std::fopen("/tmp/big", "wb");
  std::vector<char> block(1 << 20, 'x');
  std::size_t written = 0;
  for (int i = 0; i < 70 && f; ++i) written += std::fwrite(block.data(), 1, block.size(), f);
  const bool failed = !f || std::fflush(f) != 0 || written < (70u << 20);
  std::printf("%s at %zu MiB\n", failed ? "refused" : "written", written >> 20);
}
)");
  EXPECT_EQ(ran.end, process::ProcessResult::End::Exited) << ran.error;
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "refused at " + std::to_string(kFileBytes >> 20) + " MiB\n") << ran.err;
}

// The program gets eight processes of its own on every launch path, the sandbox's own processes
// aside, and no more: not by children that wait, nor by orphans, which count where they go.
// A second run gets as many as the first.
TEST_P(SandboxStores, TheProgramHasEightProcessesAndNoMore) {
  const std::string code = R"(import os
r, w = os.pipe()
made = 0
try:
  while made < 64:
    if os.fork() == 0:
      os.close(w); os.read(r, 1); os._exit(0)
    made += 1
except OSError:
  pass
os.close(w)
while True:
  try:
    os.wait()
  except ChildProcessError:
    break
print('children:', made)
r, w = os.pipe()
gone_r, gone_w = os.pipe()
orphans = 0
try:
  while orphans < 64:
    pid = os.fork()
    if pid == 0:
      try:
        if os.fork() == 0:
          os.close(w); os.read(r, 1); os._exit(0)
        os._exit(0)
      except OSError:
        os._exit(1)
    if os.waitpid(pid, 0)[1] != 0:
      break
    orphans += 1
except OSError:
  pass
os.close(w)
print('orphans:', orphans)
# Each orphan holds the writing end of `gone` until it ends.
os.close(gone_w)
os.read(gone_r, 1)
import threading
r, w = os.pipe()
made = []
start = threading.Barrier(16)
def fork_some():
  start.wait()
  for _ in range(4):
    try:
      if os.fork() == 0:
        os.close(w); os.read(r, 1); os._exit(0)
      made.append(1)
    except OSError:
      pass
forkers = [threading.Thread(target=fork_some) for _ in range(16)]
for t in forkers: t.start()
for t in forkers: t.join()
os.close(w)
print('forked at once:', len(made))
)";
  // The program itself and 7 children; with each orphan, 6 (a child makes it, then goes); as
  // many forked from 16 threads at once as one after the other.
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(python(code), "children: 7\norphans: 6\nforked at once: 7\n") << run;
}

// Honest programs that run work side by side, in threads, thread pools, process pools and
// asyncio: each thread waits for all the others, so they are alive together. Threads count
// apart from processes, under a cap generous enough for a thread per processor in every one.
TEST_P(SandboxStores, HonestConcurrentProgramsRun) {
  struct Case {
    const char* name;
    bool cpp;
    std::string code;
    const char* out;
  };
  const Case cases[] = {
      {"a thread per processor", true, R"(#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
int main() {
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<unsigned> started{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i)
    threads.emplace_back([&] { for (++started; started < n;) std::this_thread::yield(); });
  for (auto& t : threads) t.join();
  std::puts("ok");
}
)",
       "ok\n"},
      {"8 std::async", true, R"(#include <atomic>
#include <cstdio>
#include <future>
#include <vector>
int main() {
  std::atomic<int> started{0};
  std::vector<std::future<int>> parts;
  for (int i = 0; i < 8; ++i)
    parts.push_back(std::async(std::launch::async, [&, i] {
      for (++started; started < 8;) std::this_thread::yield();
      return i;
    }));
  int sum = 0;
  for (auto& p : parts) sum += p.get();
  std::printf("%d\n", sum);
}
)",
       "28\n"},
      {"4 forked workers of 4 threads", true, R"(#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
int main() {
  for (int w = 0; w < 4; ++w) {
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) continue;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { for (++started; started < 4;) std::this_thread::yield(); });
    for (auto& t : threads) t.join();
    _exit(0);
  }
  int done = 0, status = 0;
  while (wait(&status) > 0) done += WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%d workers\n", done);
}
)",
       "4 workers\n"},
      {"ThreadPoolExecutor()", false, R"(import concurrent.futures as cf, os, threading
n = min(32, (os.cpu_count() or 1) + 4)
all_in = threading.Barrier(n, timeout=10)
with cf.ThreadPoolExecutor() as pool:
  print(sum(pool.map(lambda i: all_in.wait() * 0 + i, range(n))) == n * (n - 1) // 2)
)",
       "True\n"},
      {"ThreadPoolExecutor(8)", false, R"(import concurrent.futures as cf, threading
all_in = threading.Barrier(8, timeout=10)
with cf.ThreadPoolExecutor(8) as pool:
  print(sum(pool.map(lambda i: all_in.wait() * 0 + i, range(8))))
)",
       "28\n"},
      {"run_in_executor", false, R"(import asyncio, os, threading
n = min(32, (os.cpu_count() or 1) + 4)
all_in = threading.Barrier(n, timeout=10)
async def main():
  loop = asyncio.get_running_loop()
  got = await asyncio.gather(*(loop.run_in_executor(None, lambda i=i: all_in.wait() * 0 + i)
                               for i in range(n)))
  print(sum(got) == n * (n - 1) // 2)
asyncio.run(main())
)",
       "True\n"},
      {"Pool(4)", false, R"(import multiprocessing as mp
def square(x):
  return x * x
if __name__ == '__main__':
  with mp.Pool(4) as pool:
    print(sum(pool.map(square, range(100))))
)",
       "328350\n"},
      {"Manager() with 3 workers", false, R"(import multiprocessing as mp
def work(d, i):
  d[i] = i * i
if __name__ == '__main__':
  with mp.Manager() as m:
    d = m.dict()
    workers = [mp.Process(target=work, args=(d, i)) for i in range(3)]
    for w in workers: w.start()
    for w in workers: w.join()
    print(sorted(d.items()))
)",
       "[(0, 0), (1, 1), (2, 4)]\n"},
      {"100 threads", false, R"(import threading
all_in = threading.Barrier(100, timeout=10)
threads = [threading.Thread(target=all_in.wait) for _ in range(100)]
for t in threads: t.start()
for t in threads: t.join()
print('ok')
)",
       "ok\n"},
      // Threads without end are still stopped, past the generous cap.
      {"a thread bomb", false,
       R"(import threading
threading.stack_size(1 << 16)
stop = threading.Event()
n = 0
try:
  while n < 5000:
    threading.Thread(target=stop.wait, daemon=True).start()
    n += 1
except RuntimeError:
  pass
stop.set()
print('capped' if )" +
           std::to_string(kMaxTasks / 2) +
           R"( <= n < 5000 else 'started %d' % n)
)",
       "capped\n"},
  };
  for (const auto& c : cases) {
    if (c.cpp) {
      auto r = build_and_run(c.code);
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << c.name;
    } else {
      EXPECT_EQ(python(c.code), c.out) << c.name;
    }
  }
}

// An interpreter in the home folder's .local/bin, as a version manager or a build for the home
// puts one: its own files come into the sandbox, nothing else of the home (this program's data,
// the user's other files there).
TEST_P(SandboxStores, AnInterpreterInTheHomeBringsNothingElseOfIt) {
  const fs::path system = fs::canonical("/usr/bin/python3");
  struct Layout {
    const char* name;
    std::function<void(const fs::path& bin)> make;
  };
  const Layout layouts[] = {
      {"a link to the system's",
       [&](const fs::path& bin) { fs::create_symlink(system, bin / "python3"); }},
      {"a link into a manager's installation",
       [&](const fs::path& bin) {
         const fs::path own = bin.parent_path() / "share/uv/python/cpython-3/bin";
         fs::create_directories(own);
         fs::copy_file(system, own / "python3");
         fs::create_symlink(own / "python3", bin / "python3");
       }},
      // Its standard library found beside it, or else where it was built for.
      {"a build for the home",
       [&](const fs::path& bin) { fs::copy_file(system, bin / "python3"); }},
      {"a build for the home with its own library",
       [&](const fs::path& bin) {
         fs::copy_file(system, bin / "python3");
         const fs::path library = fs::path("/usr/lib") / system.filename();
         fs::create_directories(bin.parent_path() / "lib");
         fs::copy(library, bin.parent_path() / "lib" / library.filename(),
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
       }},
  };
  for (const auto& layout : layouts) {
    test::TempHome home;
    const fs::path bin = home.home() / ".local/bin";
    fs::create_directories(bin);
    layout.make(bin);
    test::write_file(home.app_data() / "tavik.db", "the sessions");
    test::write_file(bin / "notes", "the user's own");
    env_.set("PATH", bin.string() + ":" + bin_.path().string());
    const std::string code = "import os, sys\nfor p in ('" +
                             (home.app_data() / "tavik.db").string() + "', '" +
                             (bin / "notes").string() +
                             "'):\n  print('seen' if os.path.exists(p) else 'hidden')\n"
                             "print(sys.prefix == '" +
                             bin.parent_path().string() + "')\n";
    const bool own_library = fs::exists(bin.parent_path() / "lib");
    EXPECT_EQ(python(code), own_library ? "hidden\nhidden\nTrue\n" : "hidden\nhidden\nFalse\n")
        << layout.name;
  }
}

// This file is built twice: run as root, and under scripts/with-wayland as another user.
#ifdef TOLM_SANDBOX_USER_TEST
#define TOLM_LAUNCHES Launch::UserNamespace
#else
#define TOLM_LAUNCHES Launch::OwnUser, Launch::SwitchInside
#endif

INSTANTIATE_TEST_SUITE_P(Launches, SandboxStores, ::testing::Values(TOLM_LAUNCHES),
                         [](const auto& info) {
                           switch (info.param) {
                             case Launch::UserNamespace:
                               return "UserNamespace";
                             case Launch::OwnUser:
                               return "OwnUser";
                             case Launch::SwitchInside:
                               return "SwitchInside";
                           }
                           return "";
                         });

}  // namespace
}  // namespace tolm::solve
