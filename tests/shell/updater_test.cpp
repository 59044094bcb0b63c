#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "tests/shell/release_fixture.h"
#include "tests/support/http/fake_http.h"
#include "tests/support/minisign/signer.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace tolm::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Framing;
using test::MinisignKeys;
using test::Reply;

// A release's files as an install holds them; its program bears `program`'s name and says which
// release it is.
test::Tree release_tree(const std::string& program, const std::string& which,
                        const std::string& program_body = "") {
  return {
      {"bin/" + program, {"#!/bin/sh\necho " + which + " program\n" + program_body, 0755}},
      {"lib/tolm/tolm-pdf-text", {which + " reader", 0755}},
      {"share/applications/software.tolm.app.desktop",
       {"[Desktop Entry]\nExec=" + std::string(kExecPlaceholder) + "\n"}},
  };
}

// Bytes that do not compress, so that the package is as large on the wire as its files.
std::string noise(std::size_t n) {
  std::string out(n, ' ');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('!' + x % 90);
  }
  return out;
}

// Time for a download's watch that moves only when the test moves it: the watch's limits are
// reached after the events the test looks for, however busy the machine.
class DrivenClock {
 public:
  using Clock = std::chrono::steady_clock;

  http::WatchClock watch_clock() {
    return {[this] {
              std::lock_guard lock(mu_);
              return now_;
            },
            [this](Clock::duration d, std::stop_token stop) { return sleep(d, stop); }};
  }

  // Moves time on from one wake of the watch to its next, each taken in before the next, until
  // the watch has ended (the time then, from the start) or `cap` has passed (nothing). A watch
  // that never sleeps on this clock fails the case instead of hanging it.
  std::optional<Clock::duration> run_until_watch_ends(Clock::duration cap) {
    std::unique_lock lock(mu_);
    while (true) {
      if (!cv_.wait_for(lock, std::chrono::minutes(2),
                        [&] { return ended_ || (wake_ && *wake_ > now_); }))
        return std::nullopt;
      if (ended_) return now_ - Clock::time_point();
      if (now_ - Clock::time_point() >= cap) return std::nullopt;
      now_ = *wake_;
      cv_.notify_all();
    }
  }

 private:
  // Tells the clock when the watch's thread ends: after it has cut the download, or at its stop.
  struct ThreadEnd {
    DrivenClock* clock = nullptr;
    ~ThreadEnd() {
      if (!clock) return;
      std::lock_guard lock(clock->mu_);
      clock->ended_ = true;
      clock->cv_.notify_all();
    }
  };

  bool sleep(Clock::duration d, std::stop_token stop) {
    thread_local ThreadEnd end;
    end.clock = this;
    std::unique_lock lock(mu_);
    const auto until = now_ + d;
    wake_ = until;
    cv_.notify_all();
    const bool woke = cv_.wait(lock, stop, [&] { return now_ >= until; });
    wake_.reset();
    return woke;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point now_;
  std::optional<Clock::time_point> wake_;  // while the watch sleeps
  bool ended_ = false;
};

// A release server on 127.0.0.1: "/latest.json" and the update package it names, signed with a
// key pair made for the test; an install of the old release sits in a temporary prefix.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install("tolm");
    peer_.set_responder([this](const test::RecordedRequest& r) { return route(r); });
  }

  // Installs the old release with a program named `program`; the new release goes with it.
  void install(const std::string& program) {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    program_ = program;
    installed_ = dir_.path() / "bin" / program;
    test::install_tree(dir_.path(), release_tree(program, "old"));
    old_tree_ = test::read_tree(dir_.path());
    release_ = release_tree(program, "new", noise(100'000));
    // The zip carries the time it was made, so a package made again differs from the last: the
    // server must serve the one now signed.
    package_ = test::package_of(release_);
    served_ = package_;
  }

  // The install once the new release is in.
  test::Tree new_tree() const {
    test::Tree tree = release_;
    tree["share/applications/software.tolm.app.desktop"].content =
        "[Desktop Entry]\nExec=" + installed_.string() + "\n";
    tree[std::string(kInstallRecord)] = {test::install_record(dir_.path(), release_)};
    return tree;
  }

  test::Tree tree() const { return test::read_tree(dir_.path()); }

  Reply route(const test::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/latest.json") return Reply::text(200, "OK", manifest_text());
    if (r.target == "/download/tolm-0.4.2") {
      Reply reply;
      reply.framing = framing_;
      // Several pieces, so progress comes in more than one step.
      for (std::size_t at = 0; at < served_.size(); at += piece_)
        reply.chunks.push_back({served_.substr(at, piece_), piece_delay_});
      if (after_first_piece_) {
        reply.chunks.resize(1);
        reply.declared_length = served_.size();
        reply.end = *after_first_piece_;
      }
      return reply;
    }
    return Reply::text(404, "Not Found", "");
  }

  std::string manifest_text() const {
    if (!manifest_override_.empty()) return manifest_override_;
    json::Json m = {{"version", version_},
                    {"notes", "Faster answers."},
                    {"pub_date", "2026-12-14T12:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", peer_.url("/download/tolm-0.4.2")},
                        {"signature", test::base64(signature_file())}}}}}};
    return json::dump_compact(m);
  }

  std::string signature_file() const {
    if (!signature_override_.empty()) return signature_override_;
    return keys_.sign(package_, MinisignKeys::Form::Prehashed,
                      comment_ ? *comment_ : test::release_comment(version_));
  }

  std::size_t downloads() const {
    return std::ranges::count_if(peer_.requests(), [](const test::RecordedRequest& r) {
      return r.target.starts_with("/download/");
    });
  }

  Settings settings() const {
    return {.endpoint = peer_.url("/latest.json"),
            .pubkey = keys_.public_key_setting(),
            .current_version = "0.4.1",
            .target = installed_,
            .package_query = query_.path() / "dpkg-query"};
  }

  bool package_requested() const { return downloads() > 0; }

  // Starts a command of the service; its answer comes through the future.
  std::future<Result<json::Json>> start(Service& service, const std::string& command,
                                        json::Json args = json::Json::object()) {
    auto answer = std::make_shared<std::promise<Result<json::Json>>>();
    InvokeCall c;
    c.command = "plugin:updater|" + command;
    c.args = std::move(args);
    c.window = "main";
    c.respond = [answer](Result<json::Json> r) { answer->set_value(std::move(r)); };
    EXPECT_TRUE(service.handle(command, c, sink_));
    return answer->get_future();
  }

  // Calls a command of the service and waits for its answer.
  Result<json::Json> call(Service& service, const std::string& command,
                          json::Json args = json::Json::object()) {
    auto future = start(service, command, std::move(args));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }

  test::TempDir dir_;    // the install's prefix
  test::TempDir query_;  // the package manager's query, when a case puts one there
  std::string program_;
  fs::path installed_;
  test::Tree old_tree_;
  test::Tree release_;
  MinisignKeys keys_;
  test::FakeHttpPeer peer_;
  test::RecordingSink sink_;
  http::Client client_{http::ClientOptions{.use_proxy = false}};
  std::mutex mu_;
  std::string version_ = "0.4.2";
  std::string manifest_override_;
  std::optional<std::string> comment_;  // the signature's trusted comment; else the release's
  std::string signature_override_;
  std::string package_;
  std::string served_;
  std::size_t piece_ = 40'000;
  std::chrono::milliseconds piece_delay_{0};
  Framing framing_ = Framing::ContentLength;
  std::optional<Reply::End> after_first_piece_;  // how the package's answer ends early
};

TEST(VersionTest, OrdersSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const std::vector<Case> cases = {
      {"0.4.2", "0.4.1", std::strong_ordering::greater},
      {"0.4.1", "0.4.1", std::strong_ordering::equal},
      {"v0.4.1", "0.4.1", std::strong_ordering::equal},
      {"0.4.1+build.7", "0.4.1", std::strong_ordering::equal},
      {"0.10.0", "0.9.9", std::strong_ordering::greater},
      {"1.0.0", "0.99.99", std::strong_ordering::greater},
      {"0.4.2-rc.1", "0.4.2", std::strong_ordering::less},
      {"0.4.2-rc.1", "0.4.1", std::strong_ordering::greater},
      {"0.4.2-rc.10", "0.4.2-rc.9", std::strong_ordering::greater},
      {"0.4.2-rc.1", "0.4.2-beta", std::strong_ordering::greater},
      {"0.4.2-1", "0.4.2-alpha", std::strong_ordering::less},
      {"0.4.2-rc", "0.4.2-rc.1", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_TRUE(compare(*a, *b) == c.order) << c.a << " vs " << c.b;
  }
  for (const char* bad :
       {"", "0.4", "0.4.1.2", "0.4.x", "01.4.1", "0.4.1-", "0.4.1-rc..1", "-1.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST_F(UpdaterTest, OffersOnlyAVersionGreaterThanTheRunningOne) {
  struct Case {
    std::string version;
    bool offered;
  };
  for (const auto& c : std::vector<Case>{{"0.4.2", true},
                                         {"v0.5.0", true},
                                         {"0.4.1", false},
                                         {"v0.4.1", false},
                                         {"0.4.0", false},
                                         {"0.4.2-rc.1", true},
                                         {"0.4.1-rc.1", false}}) {
    version_ = c.version;
    auto found = check(client_, settings());
    ASSERT_TRUE(found) << c.version << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.offered) << c.version;
  }
}

TEST_F(UpdaterTest, ReportsWhyACheckFailed) {
  struct Case {
    std::string manifest;
    std::string endpoint_path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "/missing.json", "the update server answered 404 Not Found"},
      {"<html>", "/latest.json", "the release manifest is not a JSON object"},
      {R"({"notes":"x"})", "/latest.json", "the release manifest has no version"},
      {R"({"version":"soon"})", "/latest.json", "the release manifest's version soon is invalid"},
      {R"({"version":"0.4.2","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "/latest.json", "the release 0.4.2 has no package for linux-x86_64"},
      {R"({"version":"0.4.2","platforms":{"linux-x86_64":{"url":"u"}}})", "/latest.json",
       "the release 0.4.2 has no package for linux-x86_64"},
  };
  for (const auto& c : cases) {
    manifest_override_ = c.manifest;
    auto s = settings();
    s.endpoint = peer_.url(c.endpoint_path);
    auto found = check(client_, s);
    ASSERT_FALSE(found) << c.manifest;
    EXPECT_EQ(found.error().display(), c.error);
  }
  // Nobody listening.
  auto s = settings();
  {
    test::FakeHttpPeer gone;
    s.endpoint = gone.url("/latest.json");
  }
  auto found = check(client_, s);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().display().starts_with("could not reach the update server: "))
      << found.error().display();
}

TEST_F(UpdaterTest, InstallsAVerifiedPackageWithProgressToTheCallingWindow) {
  for (Framing framing : {Framing::ContentLength, Framing::Chunked}) {
    SCOPED_TRACE(framing == Framing::Chunked ? "chunked" : "with length");
    install("tolm");
    framing_ = framing;
    served_ = package_;
    sink_.clear();
    Service service(settings(), std::shared_ptr<http::Client>(&client_, [](auto*) {}));

    auto found = call(service, "check");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : found->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                              "rawJson"}));
    EXPECT_EQ((*found)["currentVersion"], "0.4.1");
    EXPECT_EQ((*found)["version"], "0.4.2");
    EXPECT_EQ((*found)["date"], "2026-12-14T12:00:00Z");
    EXPECT_EQ((*found)["body"], "Faster answers.");
    EXPECT_EQ((*found)["rawJson"]["version"], "0.4.2");

    auto done = call(service, "download_and_install",
                     {{"rid", (*found)["rid"]}, {"onEvent", "updater-progress-3"}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->is_null());
    // Every file of the new release, the old one's gone, nothing left beside them.
    EXPECT_EQ(tree(), new_tree());

    auto events = sink_.events();
    ASSERT_GE(events.size(), 4u);
    std::size_t received = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].name, "updater-progress-3");
      EXPECT_EQ(events[i].target, "main");
      auto m = json::parse_strict(events[i].payload).value();
      const std::string kind = m["event"];
      if (i == 0) {
        EXPECT_EQ(kind, "Started");
        if (framing == Framing::ContentLength)
          EXPECT_EQ(m["data"]["contentLength"], package_.size());
        else
          EXPECT_TRUE(m["data"]["contentLength"].is_null());
      } else if (i + 1 == events.size()) {
        EXPECT_EQ(kind, "Finished");
      } else {
        EXPECT_EQ(kind, "Progress");
        received += m["data"]["chunkLength"].get<std::size_t>();
      }
    }
    EXPECT_EQ(received, package_.size());
  }
}

TEST_F(UpdaterTest, APackageThatDoesNotVerifyLeavesTheInstalledProgramAlone) {
  std::string flipped = package_;
  flipped[flipped.size() / 2] ^= 0x20;
  struct Case {
    const char* name;
    std::string served;
    std::function<void(Settings&)> change;
    std::string error;
  };
  const MinisignKeys stranger;
  const std::vector<Case> cases = {
      {"one flipped byte", flipped, {}, "the update's signature does not match the package"},
      {"a key of its own", package_, [&](Settings& s) { s.pubkey = stranger.public_key_setting(); },
       "the update was signed with a different key"},
      {"no usable key", package_, [](Settings& s) { s.pubkey = "not a key"; },
       "the updater's public key is not a Minisign public key"},
  };
  for (const auto& c : cases) {
    served_ = c.served;
    auto s = settings();
    if (c.change) c.change(s);
    Service service(s, std::shared_ptr<http::Client>(&client_, [](auto*) {}));
    auto found = call(service, "check");
    ASSERT_TRUE(found && found->is_object()) << c.name;
    auto done = call(service, "download_and_install",
                     {{"rid", (*found)["rid"]}, {"onEvent", "updater-progress-1"}});
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().display(), c.error) << c.name;
    EXPECT_EQ(tree(), old_tree_) << c.name;
  }
}

// The manifest is unsigned, so only the signature's trusted comment says which version a package
// is: an old signed build offered under a newer number is refused before anything is downloaded.
TEST_F(UpdaterTest, InstallsOnlyAPackageSignedAsTheOfferedNewerVersion) {
  served_ = package_;
  struct Case {
    const char* name;
    std::string offered;
    std::optional<std::string> comment;
    std::string signature;  // a whole signature file instead
    std::string error;      // empty: installed
  };
  const std::vector<Case> cases = {
      {"an old build offered as a new one", "9.9.9", test::release_comment("0.4.0"), "",
       "the update is signed as version 0.4.0, not the offered 9.9.9"},
      {"the running build offered as the next", "0.4.2", test::release_comment("0.4.1"), "",
       "the update is signed as version 0.4.1, not the offered 0.4.2"},
      {"no version signed", "0.4.2", "timestamp:1765756800\tfile:tolm", "",
       "the update's signature does not name its version"},
      {"two versions signed", "0.4.2", test::release_comment("0.4.2") + "\tversion:0.4.0", "",
       "the update's signature does not name its version"},
      {"no version number signed", "0.4.2", "version:latest", "",
       "the update's signature does not name its version"},
      {"a version put into the comment after signing", "9.9.9", std::nullopt,
       keys_.sign_with_swapped_comment(package_, test::release_comment("9.9.9")),
       "the update's trusted comment does not match its signature"},
      {"fields apart by blanks", "0.4.2", "version:0.4.2 file:tolm", "", ""},
      {"written with a v", "0.4.2", "version:v0.4.2", "", ""},
  };
  for (const auto& c : cases) {
    install("tolm");
    version_ = c.offered;
    comment_ = c.comment;
    signature_override_ = c.signature;
    const std::size_t downloads_before = downloads();
    auto found = check(client_, settings());
    ASSERT_TRUE(found && *found) << c.name;
    auto done = download_and_install(client_, settings(), **found, [](const json::Json&) {});
    if (c.error.empty()) {
      EXPECT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_EQ(tree(), new_tree()) << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().display(), c.error) << c.name;
    EXPECT_EQ(downloads(), downloads_before) << c.name;
    EXPECT_EQ(tree(), old_tree_) << c.name;
  }

  // Checked again at install time, whoever made the release: never the running version again.
  install("tolm");
  Release same;
  same.current_version = same.version = "0.4.1";
  same.url = peer_.url("/download/tolm-0.4.2");
  same.signature = test::base64(
      keys_.sign(package_, MinisignKeys::Form::Prehashed, test::release_comment("0.4.1")));
  auto done = download_and_install(client_, settings(), same, [](const json::Json&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(),
            "the update is signed as version 0.4.1, which is not newer than the running 0.4.1");
  EXPECT_EQ(tree(), old_tree_);
}

// A connection dropped after the first piece, one that stays open but sends nothing more, and
// one that trickles in without ever stalling but too slowly to end in any useful time.
// A trickle just above the floor is ended too, by a time limit that follows the package's size.
// The watch's time moves only once the first piece is in, and each limit ends the download once
// its time has come, not before.
TEST_F(UpdaterTest, ADownloadCutShortStalledOrTricklingInstallsNothing) {
  enum class Limit { NotReached, Stall, Floor, Deadline };
  struct Case {
    const char* name;
    std::optional<Reply::End> end;
    std::string error;
    Limit limit;
    // Bytes a second, for a trickle (no end above): the average floor, and the rate of the time
    // limit when not the usual one.
    std::uint64_t floor = 0;
    std::uint64_t deadline_rate = 0;
  };
  const std::vector<Case> cases = {
      {"dropped", Reply::End::Drop, "the update download failed: ", Limit::NotReached},
      {"stalled", Reply::End::Hang, "the update download stalled", Limit::Stall},
      {"trickling under the floor", std::nullopt,
       "the update download was too slow (under 1000 KiB/s on average); try again later",
       Limit::Floor, 1000 * 1024},
      {"trickling above the floor", std::nullopt, "the update download did not end within ",
       Limit::Deadline, 1000, 1000 * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served_ = package_;
    after_first_piece_ = c.end;
    DrivenClock clock;
    Settings s = settings();
    s.watch_clock = clock.watch_clock();
    if (c.end) {
      s.stall_window = 300ms;
      s.stall_min_bytes = 1000;
    } else {
      // 1 kB pieces: far above the stall limit, far below 1000 KiB/s and far above 1000 B/s
      // while the first is all there is. Its ~100 kB take 400 ms at the deadline's rate.
      piece_ = 1000;
      piece_delay_ = 10ms;
      s.rate_grace = 300ms;
      s.min_average_rate = c.floor;
      if (c.deadline_rate) s.deadline_rate = c.deadline_rate;
    }
    const std::chrono::milliseconds due = c.limit == Limit::Stall ? s.stall_window
                                          : c.limit == Limit::Floor
                                              ? s.rate_grace
                                              : download_time_limit(s, package_.size());
    auto found = check(client_, s);
    ASSERT_TRUE(found && *found) << c.name;
    std::vector<std::string> kinds;
    std::optional<std::chrono::steady_clock::duration> ended_at;
    std::stop_source give_up;  // a watch that never ends fails the case instead of hanging it
    auto done = download_and_install(
        client_, s, **found,
        [&](const json::Json& m) {
          kinds.push_back(m["event"]);
          if (c.limit == Limit::NotReached || kinds.back() != "Progress" || ended_at) return;
          ended_at = clock.run_until_watch_ends(due + 10s);
          if (!ended_at) give_up.request_stop();
        },
        give_up.get_token());
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
    ASSERT_GE(kinds.size(), 2u) << c.name;
    EXPECT_EQ(kinds[0], "Started") << c.name;
    EXPECT_EQ(kinds[1], "Progress") << c.name;
    EXPECT_EQ(std::ranges::count(kinds, "Finished"), 0) << c.name;
    EXPECT_EQ(tree(), old_tree_) << c.name;
    if (c.limit != Limit::NotReached) {
      ASSERT_TRUE(ended_at) << c.name;
      EXPECT_GE(*ended_at, due) << c.name;
      EXPECT_LT(*ended_at, due + 100ms) << c.name;
    }
  }
}

// The page closes the update's resource to cancel its download: the install answers as
// cancelled, installs nothing, and the update must be found again.
TEST_F(UpdaterTest, ClosingTheUpdateCancelsItsDownload) {
  served_ = package_;
  after_first_piece_ = Reply::End::Hang;
  Service service(settings(), std::shared_ptr<http::Client>(&client_, [](auto*) {}));
  auto found = call(service, "check");
  ASSERT_TRUE(found && found->is_object());
  const std::int64_t rid = (*found)["rid"];
  auto installing =
      start(service, "download_and_install", {{"rid", rid}, {"onEvent", "updater-progress-1"}});
  // Under way once its first piece has arrived.
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (sink_.events().size() < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(sink_.events().size(), 2u);
  EXPECT_TRUE(service.close(rid));
  ASSERT_EQ(installing.wait_for(30s), std::future_status::ready);
  auto done = installing.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "the update was cancelled");
  EXPECT_EQ(tree(), old_tree_);
  EXPECT_FALSE(service.close(rid));
  auto again =
      call(service, "download_and_install", {{"rid", rid}, {"onEvent", "updater-progress-2"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "no such update; check for updates again");
}

// A copy that a package owns is offered nothing, without asking the release server, and an
// install is still refused before anything is downloaded. The query gets the path as a literal,
// its wildcard characters escaped.
TEST_F(UpdaterTest, AProgramThatThePackageManagerInstalledIsUpdatedThere) {
  served_ = package_;
  const fs::path query = query_.path() / "dpkg-query";
  auto answer_owned = [&](const std::string& literal) {
    test::write_file(query, "#!/bin/sh\n[ \"$1\" = --search ] && [ \"$2\" = '" + literal +
                                "' ] && echo \"tolm: $2\" && exit 0\nexit 1\n");
    fs::permissions(query, fs::perms(0755));
  };
  struct Case {
    const char* name;
    std::string file;     // the installed program's name
    std::string literal;  // what the fake query says a package owns; empty: no query program
    bool owned;
  };
  const std::string bin = (dir_.path() / "bin").string();
  const std::vector<Case> cases = {
      {"owned", "tolm", bin + "/tolm", true},
      {"owned, a wildcard in its name", "to*lm", bin + "/to\\*lm", true},
      {"owned by none", "tolm", "/usr/bin/tolm", false},
      {"no package manager", "tolm", "", false},
  };
  for (const auto& c : cases) {
    install(c.file);
    fs::remove(query);
    if (!c.literal.empty()) answer_owned(c.literal);
    const std::size_t asked_before = peer_.requests().size();
    Service service(settings(), std::shared_ptr<http::Client>(&client_, [](auto*) {}));
    auto found = call(service, "check");
    ASSERT_TRUE(found) << c.name;
    if (c.owned) {
      EXPECT_EQ(*found, (json::Json{{"managed", true}})) << c.name;
      EXPECT_EQ(peer_.requests().size(), asked_before) << c.name;
    } else {
      ASSERT_TRUE(found->is_object() && found->contains("rid")) << c.name << ": " << *found;
    }
    auto release = check(client_, settings());
    ASSERT_TRUE(release && *release) << c.name;
    auto done = download_and_install(client_, settings(), **release, [](const json::Json&) {});
    if (!c.owned) {
      EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.error().display());
      EXPECT_EQ(tree(), new_tree()) << c.name;
      continue;
    }
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().display(),
              "Tolm was installed by the system's package manager; update it there");
    EXPECT_FALSE(package_requested()) << c.name;
    EXPECT_EQ(tree(), old_tree_) << c.name;
  }
}

// However a download goes, it ends in a time that follows the package's size, and within an hour
// whatever its size; a trickle just above the floor had run for 38 minutes for 20 MB and would
// for 32 hours at the largest size taken.
TEST(DownloadTimeLimitTest, FollowsThePackagesSizeUpToAnHour) {
  const Settings s;
  struct Case {
    std::optional<std::uint64_t> length;
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {20'000'000, 60s + 610'351ms},  // 20 MB at 32 KiB/s, after the minute of grace
      {0, 60s},
      {kMaxPackageBytes, 1h},
      {std::nullopt, 1h},  // no size given: the longest
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_time_limit(s, c.length), c.limit) << c.length.value_or(0);
}

// A copy that cannot update itself is offered nothing, as one that a package owns, and is told
// why without a word to the release server: an install this user cannot write (a root-owned
// install run by a user), a copy that no install rules put down, and a build folder. The refusal
// of an install stays behind it as a guard.
TEST_F(UpdaterTest, ACopyThatCannotUpdateItselfIsOfferedNothingAndToldWhy) {
  served_ = package_;
  EXPECT_EQ(no_self_update(settings()), std::nullopt);
  {
    // On this thread, which the guard takes the right to override file modes from.
    test::ReadOnlyFile folder_guard(dir_.path() / "lib/tolm", 0555, 0755);
    EXPECT_EQ(
        no_self_update(settings()),
        (json::Json{{"cannotUpdate", "Tolm is installed in " + (dir_.path() / "lib/tolm").string() +
                                         ", which this user cannot write; update it as the "
                                         "user who installed it"}}));
  }
  const fs::path build = dir_.path() / "build/tolm";
  test::write_file(build, "a program in its build folder");
  struct Case {
    const char* name;
    fs::path program;
    bool record = true;
  };
  const std::vector<Case> cases = {
      {"a copy with no install record", installed_, false},
      {"a build folder", build},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.record) fs::remove(dir_.path() / kInstallRecord);
    Settings s = settings();
    s.target = c.program;
    Service service(s, std::shared_ptr<http::Client>(&client_, [](auto*) {}));
    auto found = call(service, "check");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(
        *found,
        (json::Json{{"cannotUpdate", "Tolm at " + c.program.string() +
                                         " was not put there by its install rules, so there is no "
                                         "install to update; install the new release the way this "
                                         "copy was installed"}}));
    EXPECT_EQ(install_refusal(s), (*found)["cannotUpdate"].get<std::string>());
  }
  EXPECT_TRUE(peer_.requests().empty());
}

// Found out before the download, not after it, and without a trace in the install: a folder of
// the install this user cannot write, and a copy that no install rules put down.
TEST_F(UpdaterTest, AnInstallThatCannotBeUpdatedInPlaceIsRefusedBeforeTheDownload) {
  served_ = package_;
  auto found = check(client_, settings());
  ASSERT_TRUE(found && *found);
  Result<> done;
  {
    test::ReadOnlyFile folder_guard(dir_.path() / "lib/tolm", 0555, 0755);
    done = download_and_install(client_, settings(), **found, [](const json::Json&) {});
  }
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Tolm is installed in " + (dir_.path() / "lib/tolm").string() +
                                        ", which this user cannot write; update it as the user who "
                                        "installed it");
  EXPECT_EQ(tree(), old_tree_);

  // A program copied somewhere on its own: there is no set of files to replace.
  fs::remove(dir_.path() / kInstallRecord);
  done = download_and_install(client_, settings(), **found, [](const json::Json&) {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(),
            "Tolm at " + installed_.string() +
                " was not put there by its install rules, so there is no install to update; "
                "install the new release the way this copy was installed");
  EXPECT_FALSE(package_requested());
}

// A signed package that is not a whole release (an executable alone, as updates once were) is
// refused after its download, before anything is written.
TEST_F(UpdaterTest, APackageThatIsNotAWholeReleaseInstallsNothing) {
  struct Case {
    const char* name;
    std::string package;
    std::string error;
  };
  test::Tree no_program = release_;
  no_program.erase("bin/tolm");
  const std::vector<Case> cases = {
      {"the program alone", release_.at("bin/tolm").content,
       "the update package is not a zip archive: Not a zip archive"},
      {"no program", test::package_of(no_program), "the update package holds no bin/tolm"},
  };
  for (const auto& c : cases) {
    package_ = c.package;
    served_ = package_;
    auto found = check(client_, settings());
    ASSERT_TRUE(found && *found) << c.name;
    auto done = download_and_install(client_, settings(), **found, [](const json::Json&) {});
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().display(), c.error) << c.name;
    EXPECT_EQ(tree(), old_tree_) << c.name;
  }
}

TEST_F(UpdaterTest, RefusesCallsThatNameNoFoundUpdateOrAForeignEvent) {
  served_ = package_;
  Service service(settings(), std::shared_ptr<http::Client>(&client_, [](auto*) {}));
  auto found = call(service, "check");
  ASSERT_TRUE(found && found->is_object());
  struct Case {
    json::Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"rid", 99}, {"onEvent", "updater-progress-1"}}, "no such update; check for updates again"},
      {{{"onEvent", "updater-progress-1"}},
       "invalid args `rid` for command `download_and_install`"},
      {{{"rid", (*found)["rid"]}, {"onEvent", "hotkey"}},
       "invalid args `onEvent` for command `download_and_install`"},
      {{{"rid", (*found)["rid"]}}, "invalid args `onEvent` for command `download_and_install`"},
  };
  for (const auto& c : cases) {
    auto done = call(service, "download_and_install", c.args);
    ASSERT_FALSE(done) << c.args;
    EXPECT_EQ(done.error().display(), c.error);
  }
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(tree(), old_tree_);
  InvokeCall other;
  EXPECT_FALSE(service.handle("install", other, sink_));
}

}  // namespace
}  // namespace tolm::shell::updater
