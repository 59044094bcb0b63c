// The test keyring: a real gnome-keyring on a private bus, reached through libsecret, and the
// same through scripts/with-desktop --keyring.
#include "tests/support/keyring/keyring_daemon.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <future>
#include <memory>
#include <thread>

#include "base/paths.h"

namespace tolm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const SecretSchema kSchema = {"software.tolm.test.Key",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct Outcome {
  bool ok = false;
  std::optional<std::string> value;  // lookups
  std::string error;                 // empty without an error
};

Outcome store(const std::string& account, const std::string& value) {
  GError* e = nullptr;
  Outcome out;
  out.ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "test key",
                                      value.c_str(), nullptr, &e, "service", "Tolm", "account",
                                      account.c_str(), nullptr);
  if (e) out.error = e->message;
  g_clear_error(&e);
  return out;
}

Outcome lookup(const std::string& account) {
  GError* e = nullptr;
  Outcome out;
  gchar* v = secret_password_lookup_sync(&kSchema, nullptr, &e, "service", "Tolm", "account",
                                         account.c_str(), nullptr);
  if (v) out.value = v;
  secret_password_free(v);
  out.ok = e == nullptr;
  if (e) out.error = e->message;
  g_clear_error(&e);
  return out;
}

// Runs `f` on a thread of its own; nothing when it has not returned within `limit`. The limit
// stays under D-Bus's own 25 s call limit, so a call that waits for a prompt shows as a hang
// here instead of as a late error.
template <class F>
std::optional<Outcome> bounded(F f, std::chrono::milliseconds limit = 15s) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto result = done->get_future();
  std::thread([done, f] { done->set_value(f()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(KeyringDaemon, StoredValueReadsBackThroughLibsecretAndFromAnotherClient) {
  KeyringDaemon keyring;
  auto stored = bounded([] { return store("openai", "sk-test \u00e9\u4e2d"); });
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->ok) << stored->error;

  auto read = bounded([] { return lookup("openai"); });
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->ok) << read->error;
  EXPECT_EQ(read->value, "sk-test \u00e9\u4e2d");
  auto missing = bounded([] { return lookup("openai#1"); });
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->ok) << missing->error;
  EXPECT_FALSE(missing->value);

  // The value lives in the daemon, under the keyring's own home, not in this process.
  CommandResult other =
      keyring.run({"secret-tool", "lookup", "service", "Tolm", "account", "openai"}, 30s);
  EXPECT_EQ(other.status, 0) << other.output;
  EXPECT_EQ(other.output, "sk-test \u00e9\u4e2d");
  EXPECT_TRUE(fs::exists(keyring.dir() / "home/.local/share/keyrings/login.keyring"));
}

struct FailureCase {
  const char* name;
  KeyringDaemon::Options options;
  void (*prepare)(KeyringDaemon&);
  const char* error_part;
};

TEST(KeyringDaemon, LockedMissingOrNeverUnlockedKeyringFailsWithoutWaiting) {
  const FailureCase cases[] = {
      {"locked", {}, [](KeyringDaemon& k) { k.lock(); }, "locked collection"},
      {"daemon gone", {}, [](KeyringDaemon& k) { k.stop_daemon(); }, "org.freedesktop.secrets"},
      {"never unlocked", {.unlock = false}, [](KeyringDaemon&) {}, "collection/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyringDaemon keyring(c.options);
    if (c.options.unlock) {
      auto before = bounded([] { return store("groq", "before"); });
      ASSERT_TRUE(before && before->ok);
    }
    c.prepare(keyring);

    auto stored = bounded([] { return store("groq", "after"); });
    ASSERT_TRUE(stored) << "a store hung";
    EXPECT_FALSE(stored->ok);
    EXPECT_NE(stored->error.find(c.error_part), std::string::npos) << stored->error;
    // libsecret reports a locked item as absent (its unlock prompt cannot be shown) and a
    // missing service as an error; either way no value and no wait.
    auto read = bounded([] { return lookup("groq"); });
    ASSERT_TRUE(read) << "a lookup hung";
    EXPECT_FALSE(read->value);
  }
}

TEST(KeyringDaemon, PauseStopsExactlyTheDaemonAndEverythingEndsWithTheObject) {
  pid_t pid = -1;
  fs::path dir;
  {
    KeyringDaemon keyring;
    pid = keyring.daemon_pid();
    dir = keyring.dir();
    EXPECT_NE(paths::read_file(fs::path("/proc") / std::to_string(pid) / "cmdline")
                  .value_or("")
                  .find("gnome-keyring-daemon"),
              std::string::npos);
    keyring.pause();  // returns once stopped, or throws
    keyring.resume();
    auto stored = bounded([] { return store("deepseek", "k"); });
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->ok) << stored->error;
    // A paused daemon still ends with the object.
    keyring.pause();
  }
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(dir));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = paths::read_file(entry.path() / "cmdline").value_or("");
    EXPECT_EQ(cmdline.find(dir.string()), std::string::npos)
        << "process " << entry.path().filename() << " still runs from " << dir;
  }
}

TEST(WithDesktopKeyring, ScriptsGetAnUnlockedKeyringThatEndsWithThem) {
  const char* src = std::getenv("TOLM_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  TempDir dir;
  const auto out = dir.path() / "out.log";
  ChildProcess run({std::string(src) + "/scripts/with-desktop", "--keyring", "sh", "-c",
                    "printf s3cret | secret-tool store --label=k service Tolm account a && "
                    "secret-tool lookup service Tolm account a && "
                    "echo && echo \"keyring_pid=$TOLM_KEYRING_PID\" && exit 3"},
                   out);
  const auto status = run.wait_for(120s);
  const std::string text = paths::read_file(out).value_or("");
  ASSERT_EQ(status, 3) << "the command's status is passed on\n" << text;
  EXPECT_NE(text.find("s3cret\n"), std::string::npos) << text;
  const auto at = text.find("keyring_pid=");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t pid = std::stoi(text.substr(at + 12));
  EXPECT_FALSE(alive(pid)) << "the keyring daemon outlived the command";
}

}  // namespace
}  // namespace tolm::test
