// Desktop end-to-end: the real program and the test host under scripts/with-desktop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/release.h"
#include "shell/restart.h"
#include "tests/e2e/desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/release_mark.h"
#include "tests/support/temp_dir.h"

namespace tolm::test::desktop {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A TCP listener on 127.0.0.1 that only records whether anyone connected.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool contacted() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Equal as JSON values, whatever the key order.
bool same(const json::Json& a, const json::Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The engine's web processes below `root` that still run (the sandbox puts them a few levels
// down), from /proc.
std::vector<pid_t> web_processes(pid_t root) {
  auto below_root = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth)
      if ((pid = shell::restart::parent_of(pid)) == root) return true;
    return false;
  };
  std::vector<pid_t> web;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = paths::read_file(entry.path() / "stat").value_or("");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
      continue;
    // The kernel keeps 15 characters of the name; one that ended may wait to be reaped.
    const char state = stat[close + 2];
    if (stat.substr(open + 1, close - open - 1) != "WebKitWebProces" || state == 'Z' ||
        state == 'X')
      continue;
    if (const pid_t pid = std::stoi(name); below_root(pid)) web.push_back(pid);
  }
  return web;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { start(TOLM_TEST_HOST); }

  // The test host as the bare shell (its own tests need no program behind it).
  void start(const std::string& binary, std::vector<std::string> extra_env = {}) {
    ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
    control_path_ = env("XDG_RUNTIME_DIR") + "/tolm-test-control";
    extra_env.push_back("TOLM_TEST_CONTROL=" + control_path_);
    host_ = std::make_unique<Child>(std::vector<std::string>{binary, "--bare"}, extra_env);
    control_ = std::make_unique<Control>(control_path_);
    ASSERT_TRUE(control_->connect(60s));
    ASSERT_TRUE(page_ready("main"));
  }

  // Generous limits: a loaded CI machine starts web processes slowly.
  bool page_ready(const std::string& label) {
    return page_holds(*control_, label,
                      "return document.readyState === 'complete' && "
                      "typeof window.__TOLM__ === 'object' && "
                      "typeof window.__tolmTest === 'object' && "
                      "location.origin === 'tolm://localhost';",
                      60s);
  }

  // Restarts through the main page and waits for the new copy. The page's reply is checked when
  // it comes back: the page may go with the old copy before its answer reaches the test.
  void restart_from_page() {
    const std::string before = control_->token();
    ASSERT_FALSE(before.empty());
    auto started = std::chrono::steady_clock::now();
    auto r = page("main", "return await call('plugin:process|restart');");
    if (r.contains("ok")) {
      EXPECT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
    }
    ASSERT_TRUE(control_->wait_new_copy(before));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::printf("restart until the new copy answered: %lld ms\n",
                static_cast<long long>(took.count()));
  }

  // Runs `body` after the call() prelude; returns the reply object of the page's call.
  json::Json page(const std::string& label, const std::string& body) {
    return control_->js(label, std::string(kCall) + body);
  }

  // The labels of the windows that exist.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& w : control_->request({{"op", "windows"}}).value("ok", json::Json::array()))
      out.push_back(w.value("label", ""));
    return out;
  }

  std::string control_path_;
  std::unique_ptr<Child> host_;
  std::unique_ptr<Control> control_;
};

TEST_F(HostTest, PluginCommandsAnswerOrAreRefusedByTheAccessList) {
  struct Case {
    std::string label, cmd;
    json::Json want;  // the page's reply
  };
  const std::vector<Case> cases = {
      {"main", "plugin:app|version", {{"ok", test::build_version()}}},
      {"main", "plugin:app|name", {{"ok", "Tolm"}}},
      {"overlay", "plugin:app|version", {{"ok", test::build_version()}}},
      {"main", "plugin:process|exit", {{"err", "Command plugin:process|exit not allowed by ACL"}}},
      {"main", "plugin:window|hide", {{"err", "Command plugin:window|hide not allowed by ACL"}}},
      {"overlay",
       "plugin:global-shortcut|register",
       {{"err", "Command plugin:global-shortcut|register not allowed by ACL"}}},
      {"main", "plugin:menu|new", {{"err", "not supported on this platform"}}},
      {"main", "no_such_command", {{"err", "Command no_such_command not found"}}},
      {"main", "test_echo", {{"ok", {{"a", 1}}}}},
  };
  ASSERT_TRUE(page_ready("overlay"));
  for (const auto& c : cases) {
    json::Json args = c.cmd == "test_echo" ? json::Json{{"a", 1}} : json::Json::object();
    auto r = page(c.label, "return await call(" + json::dump_compact(c.cmd) + ", " +
                               json::dump_compact(args) + ");");
    EXPECT_EQ(r.value("ok", json::Json()), c.want) << c.label << " " << c.cmd << ": " << r;
  }
}

// A test that gives up on a slow script hangs up with the script still running (page_ready does
// so every 2 s while a loaded machine starts the page). The script's late answer must go nowhere:
// written to the next connection, or to whatever the host opened under the old descriptor number
// (an engine or D-Bus socket), it corrupts that stream.
TEST_F(HostTest, LateAnswerOfAHungUpRequestReachesNoOtherConnection) {
  control_->disconnect();
  Control gave_up(control_path_);
  EXPECT_EQ(gave_up.js("main", "await new Promise((go) => { window.__goOn = go; }); return 'late';",
                       1ms)["err"],
            "timed out");
  Control probe(control_path_);
  ASSERT_TRUE(eventually([&] {
    return probe.js("main", "return typeof window.__goOn === 'function';", 10s)
               .value("ok", json::Json(false)) == true;
  }));
  probe.disconnect();

  // The next connection lets the first script finish and waits for its own answer after it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, control_path_.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string line =
      json::dump_compact({{"id", "release"},
                          {"op", "js"},
                          {"label", "main"},
                          {"js",
                           "window.__goOn(); await new Promise((r) => setTimeout(r, 100)); "
                           "return 'released';"}}) +
      "\n";
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (got.find("\"release\"") == std::string::npos && ::poll(&p, 1, 30'000) > 0) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  ::close(fd);
  EXPECT_EQ(got, R"({"id":"release","ok":"released"})"
                 "\n");
}

TEST_F(HostTest, CallsWithoutTheInvokeKeyAreRefused) {
  for (const std::string key : {"''", "'0000'", "null"}) {
    auto r = page("main", "return await call('plugin:app|version', {}, " + key + ");");
    EXPECT_EQ(r["ok"], (json::Json{{"err", "invalid invoke key"}})) << key;
  }
}

TEST_F(HostTest, LoneSurrogatesReachTheCommandAsReplacementCharacters) {
  auto r = page("main", "return await call('test_echo', {t: 'a\\uD800b\\uDC00c\\uD83D\\uDE00'});");
  EXPECT_EQ(r["ok"], (json::Json{{"ok",
                                  {{"t",
                                    "a\xEF\xBF\xBD"
                                    "b\xEF\xBF\xBD"
                                    "c\xF0\x9F\x98\x80"}}}}))
      << r;
}

TEST_F(HostTest, EachPageKnowsItsWindowLabel) {
  ASSERT_TRUE(page_ready("overlay"));
  EXPECT_EQ(control_->js("main", "return window.__TOLM__.label;")["ok"], "main");
  EXPECT_EQ(control_->js("overlay", "return window.__TOLM__.label;")["ok"], "overlay");
  // The key cannot be swapped out by page script.
  auto r = control_->js("main",
                        "try { window.__TOLM__ = {label: 'x'}; } catch (e) {}\n"
                        "return window.__TOLM__.label;");
  EXPECT_EQ(r["ok"], "main");
}

// The events a page received, in order, keeping those named in `names`; as {e, p, t}.
json::Json received(Control& control, const std::string& label,
                    const std::vector<std::string>& names) {
  auto r = control.request({{"op", "events"}, {"label", label}});
  json::Json out = json::Json::array();
  for (const auto& s : r.value("ok", json::Json::array()))
    if (std::ranges::count(names, s.value("event", "")))
      out.push_back({{"e", s["event"]}, {"p", s["payload"]}, {"t", s["target"]}});
  return out;
}

// An event for every window reaches each page, the sender's included; one for a window reaches
// that window's page only.
TEST_F(HostTest, EventsReachTheWindowsTheyAreSentTo) {
  ASSERT_TRUE(page_ready("overlay"));
  const std::vector<std::string> names = {"nobody", "probe", "probe-to", "hotkey"};

  // No window "region" exists: nobody hears this one.
  auto r = page("main",
                "return await call('plugin:event|emit_to', {target: 'region', "
                "event: 'nobody', payload: 1});");
  ASSERT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
  r = page("overlay",
           "return await call('plugin:event|emit', {event: 'probe', "
           "payload: {n: 1, s: \"</script>'\\\"\"}});");
  ASSERT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
  r = page("main",
           "return await call('plugin:event|emit_to', {target: 'overlay', "
           "event: 'probe-to', payload: {micOpen: true}});");
  ASSERT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
  control_->request({{"op", "emit"}, {"event", "hotkey"}, {"payload", "retry-wa"}});

  const json::Json probe = {
      {"e", "probe"}, {"p", {{"n", 1}, {"s", "</script>'\""}}}, {"t", nullptr}};
  const json::Json probe_to = {{"e", "probe-to"}, {"p", {{"micOpen", true}}}, {"t", "overlay"}};
  const json::Json hotkey = {{"e", "hotkey"}, {"p", "retry-wa"}, {"t", nullptr}};
  const json::Json want_overlay = json::Json::array({probe, probe_to, hotkey});
  // The pages send events of their own; only the names sent here count.
  EXPECT_TRUE(eventually([&] { return same(received(*control_, "overlay", names), want_overlay); }))
      << received(*control_, "overlay", names);
  // In order: an event for the overlay reaching the main window would stand between these two.
  EXPECT_TRUE(eventually([&] {
    return same(received(*control_, "main", names), json::Json::array({probe, hotkey}));
  })) << received(*control_, "main", names);
}

TEST_F(HostTest, PageCannotReachOutsideAddresses) {
  Listener peer;
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  auto r =
      control_->js("main",
                   "let violated = false;\n"
                   "document.addEventListener('securitypolicyviolation', () => violated = true);\n"
                   "try { await fetch('" +
                       url +
                       "'); return 'fetched'; }\n"
                       "catch (e) { await new Promise(r => setTimeout(r, 100));\n"
                       "  return violated ? 'blocked by policy' : 'failed: ' + e; }");
  EXPECT_EQ(r["ok"], "blocked by policy") << r;
  EXPECT_FALSE(peer.contacted());
}

// The bridge is no URL here: the policy names no `ipc:` or ipc.localhost source, which would let
// the page reach a server on 127.0.0.1:80.
TEST_F(HostTest, PolicyAllowsNoConnectionBeyondTheOwnOrigin) {
  for (const char* url : {"http://ipc.localhost/", "http://ipc.localhost/x", "ipc://localhost/x"}) {
    auto r = control_->js(
        "main",
        "let violated = false;\n"
        "document.addEventListener('securitypolicyviolation', () => violated = true);\n"
        "try { await fetch('" +
            std::string(url) +
            "'); return 'fetched'; }\n"
            "catch (e) { await new Promise(r => setTimeout(r, 100));\n"
            "  return violated ? 'blocked by policy' : 'failed: ' + e; }");
    EXPECT_EQ(r["ok"], "blocked by policy") << url << ": " << r;
  }
}

// A page without the policy (here one loaded as bare HTML into our origin) still cannot reach
// another origin: the engine's request filter refuses it.
TEST_F(HostTest, EngineRefusesRequestsToOtherOriginsWithoutThePolicy) {
  Listener peer;
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  auto loaded = control_->request(
      {{"op", "load_html"},
       {"label", "main"},
       {"html", "<html><body><img src='" + url + "img'><p id=done>x</p></body></html>"}});
  ASSERT_EQ(loaded["ok"], nullptr) << loaded;
  ASSERT_TRUE(eventually([&] {
    return control_->js("main",
                        "return document.getElementById('done') !== null && "
                        "document.readyState === 'complete';")["ok"] == true;
  }));
  auto r = control_->js("main", "try { await fetch('" + url +
                                    "fetch'); return 'fetched'; }\n"
                                    "catch (e) { return 'refused'; }");
  EXPECT_EQ(r["ok"], "refused") << r;
  capture("sleep 0.3");
  EXPECT_FALSE(peer.contacted());
  // Our own origin still loads.
  r = control_->js("main",
                   "const p = await fetch('tolm://localhost/index.html');\n"
                   "return p.ok;");
  EXPECT_EQ(r["ok"], true) << r;
}

// Nothing a page does reaches a local service, with the policy (the overlay, where answers are
// drawn) or without it (a page loaded as bare HTML into our origin): the request filter never
// sees a WebSocket, nor a connection the engine opens ahead of a load, so the engine has both off.
TEST_F(HostTest, NoWebSocketOrEarlyConnectionReachesALocalListener) {
  struct Attempt {
    const char* name;
    std::string script;  // URL stands for the listener's address
  };
  const std::vector<Attempt> attempts = {
      {"WebSocket",
       "try { new WebSocket(URL.replace('http:', 'ws:') + 'ws'); return 'opened'; }\n"
       "catch (e) { return 'refused'; }"},
      {"image",
       "const img = new Image();\n"
       "const ended = new Promise(r => { img.onload = img.onerror = r; });\n"
       "img.src = URL + 'a.png'; document.body.append(img); await ended; return 'ended';"},
      {"image in answer HTML",
       "document.body.insertAdjacentHTML('beforeend', `<p><img alt=x src='${URL}b.png'></p>`);\n"
       "return 'added';"},
      {"preconnect link",
       "const link = document.createElement('link');\n"
       "link.rel = 'preconnect'; link.href = URL; document.head.append(link); return 'added';"},
  };
  for (const bool policy : {true, false}) {
    SCOPED_TRACE(policy ? "with the policy" : "without the policy");
    const std::string label = policy ? "overlay" : "main";
    if (policy) {
      ASSERT_TRUE(page_ready(label));
    } else {
      auto loaded = control_->request({{"op", "load_html"},
                                       {"label", "main"},
                                       {"html", "<html><body><p id=done>x</p></body></html>"}});
      ASSERT_EQ(loaded["ok"], nullptr) << loaded;
      ASSERT_TRUE(eventually([&] {
        return control_->js("main",
                            "return document.getElementById('done') !== null && "
                            "document.readyState === 'complete';")["ok"] == true;
      }));
    }
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const auto& a : attempts) {
      listeners.push_back(std::make_unique<Listener>());
      const std::string url = "http://127.0.0.1:" + std::to_string(listeners.back()->port()) + "/";
      auto r = control_->js(label, "const URL = '" + url + "';\n" + a.script);
      EXPECT_TRUE(r.contains("ok")) << a.name << ": " << r;
      if (std::string(a.name) == "WebSocket") {
        EXPECT_EQ(r["ok"], "refused") << r;
      }
    }
    // A connection the engine started is on its way by now.
    capture("sleep 1");
    for (std::size_t i = 0; i < attempts.size(); ++i)
      EXPECT_FALSE(listeners[i]->contacted()) << attempts[i].name;
  }
}

TEST_F(HostTest, NavigationToAnotherOriginIsRefused) {
  Listener peer;
  std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  control_->js("main", "location.href = '" + url + "'; return true;");
  // Give a navigation time to happen, then check that none did.
  capture("sleep 0.5");
  EXPECT_EQ(control_->js("main", "return location.origin;")["ok"], "tolm://localhost");
  EXPECT_EQ(control_->js("main", "return typeof window.__TOLM__;")["ok"], "object");
  EXPECT_FALSE(peer.contacted());
}

TEST_F(HostTest, AssetsAreServedWithPolicyAndFallback) {
  auto r = control_->js("main",
                        "const page = await fetch('/index.html');\n"
                        "const missing = await fetch('/no/such/file');\n"
                        "const text = await page.text();\n"
                        "return {csp: page.headers.get('content-security-policy'), type: "
                        "page.headers.get('content-type'),\n"
                        "  fallback: (await missing.text()) === text};");
  ASSERT_TRUE(r.contains("ok")) << r;
  std::string csp = r["ok"].value("csp", "");
  EXPECT_TRUE(csp.starts_with("default-src 'self'; img-src 'self' asset: data:;")) << csp;
  EXPECT_NE(csp.find("'sha256-"), std::string::npos) << csp;
  EXPECT_EQ(r["ok"]["type"], "text/html");
  EXPECT_EQ(r["ok"]["fallback"], true);
}

TEST_F(HostTest, WindowCommandsUsePhysicalPixels) {
  auto r = page("main", "return await call('plugin:window|inner_size');");
  double scale = control_->js("main", "return window.devicePixelRatio;")["ok"].get<double>();
  EXPECT_TRUE(same(r["ok"], {{"ok", {{"width", int(420 * scale)}, {"height", int(600 * scale)}}}}))
      << r;
  r = page("main", "return await call('plugin:window|scale_factor');");
  EXPECT_EQ(r["ok"]["ok"].get<double>(), scale);

  ASSERT_TRUE(page_ready("overlay"));
  r = page("overlay",
           "return await call('plugin:window|set_size', "
           "{value: {Physical: {width: 300, height: 200}}});");
  EXPECT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
  EXPECT_TRUE(eventually([&] {
    return same(page("overlay", "return await call('plugin:window|inner_size');")["ok"],
                {{"ok", {{"width", 300}, {"height", 200}}}});
  }));
}

TEST_F(HostTest, MovedWindowTellsItsPage) {
  auto r = page("main",
                "return await call('plugin:window|set_position', "
                "{value: {Physical: {x: 50, y: 60}}});");
  ASSERT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
  json::Json position;
  ASSERT_TRUE(eventually([&] {
    position = page("main", "return await call('plugin:window|outer_position');")["ok"]["ok"];
    return same(position, {{"x", 50}, {"y", 60}});
  })) << position;
  EXPECT_TRUE(eventually([&] {
    auto seen = received(*control_, "main", {"window-moved"});
    return !seen.empty() &&
           same(seen.back(), {{"e", "window-moved"}, {"p", position}, {"t", "main"}});
  })) << received(*control_, "main", {"window-moved"});
}

// "close" is a close request, as from the window manager: a window whose handler keeps it (the
// main window hides) stays; one without such a handler goes.
TEST_F(HostTest, CloseFromAPageIsACloseRequest) {
  ASSERT_TRUE(page_ready("overlay"));
  ASSERT_EQ(control_->request({{"op", "keep_on_close"}, {"label", "main"}})["ok"], 0);
  auto r = page("overlay", "return await call('plugin:window|close', {label: 'main'});");
  EXPECT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
  EXPECT_TRUE(eventually([&] {
    return control_->request({{"op", "close_requests"}, {"label", "main"}})["ok"] == 1;
  })) << control_->request({{"op", "close_requests"}, {"label", "main"}});
  EXPECT_EQ(labels(), (std::vector<std::string>{"main", "overlay"}));

  r = page("main", "return await call('plugin:window|close', {label: 'overlay'});");
  EXPECT_EQ(r["ok"], (json::Json{{"ok", nullptr}})) << r;
  EXPECT_TRUE(eventually([&] { return labels() == std::vector<std::string>{"main"}; }))
      << control_->request({{"op", "windows"}});
}

// The overlay draws in a web process of its own, so nothing the main window does holds its
// frames. When either process ends (here killed, as a crash would), its page comes back working,
// in a process of its own again, and the other page goes on as it was.
TEST_F(HostTest, TheOverlayHasAWebProcessOfItsOwnAndEachPageComesBackAlone) {
  ASSERT_TRUE(page_ready("overlay"));
  ASSERT_TRUE(eventually([&] { return web_processes(host_->pid()).size() == 2; }, 60s))
      << web_processes(host_->pid()).size() << " web processes";
  const auto before = web_processes(host_->pid());
  const std::vector<std::string> labels = {"main", "overlay"};
  auto marked = [&](const std::string& label) {
    return control_->js(label, "return window.__beforeTheEnd === true;")["ok"] == true;
  };
  std::vector<std::string> came_back;
  for (const pid_t ended : before) {
    for (const auto& label : labels)
      ASSERT_EQ(control_->js(label, "window.__beforeTheEnd = true; return true;")["ok"], true);
    ASSERT_EQ(::kill(ended, SIGKILL), 0);
    std::string back;
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& label : labels)
            if (page_holds(*control_, label,
                           "return !window.__beforeTheEnd && document.readyState === 'complete' "
                           "&& typeof window.__tolmTest === 'object' && "
                           "location.origin === 'tolm://localhost';",
                           1s))
              back = label;
          return !back.empty();
        },
        60s));
    SCOPED_TRACE(back);
    auto r = page(back, "return await call('plugin:app|version');");
    EXPECT_EQ(r["ok"], (json::Json{{"ok", test::build_version()}})) << r;
    for (const auto& label : labels)
      if (label != back) {
        EXPECT_TRUE(marked(label)) << label << " was loaded again too";
      }
    came_back.push_back(back);
  }
  std::ranges::sort(came_back);
  EXPECT_EQ(came_back, labels);
  const auto after = web_processes(host_->pid());
  EXPECT_EQ(after.size(), 2u);
  for (const pid_t ended : before) EXPECT_EQ(std::ranges::count(after, ended), 0);
}

// One line of /proc/PID/maps.
struct Mapping {
  std::string mode, dev, inode, path;
};

// Whether any of the mappings of process `pid` is one `match` looks for.
bool any_mapping(pid_t pid, const std::function<bool(const Mapping&)>& match) {
  std::istringstream maps(paths::read_file("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, offset;
    Mapping m;
    fields >> range >> m.mode >> offset >> m.dev >> m.inode >> m.path;
    if (match(m)) return true;
  }
  return false;
}

// Whether process `pid` has the file now at `path` mapped, told by its device and inode (a
// sandboxed process sees its files at paths of its own).
bool maps_file(pid_t pid, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x", major(st.st_dev), minor(st.st_dev));
  return any_mapping(pid, [&](const Mapping& m) {
    return m.dev == device && m.inode == std::to_string(st.st_ino);
  });
}

// The host with a request filter folder of its own, as the install rules lay it down.
class ReplacedFilterTest : public HostTest {
 protected:
  void SetUp() override {
    filters_ = fs::path(env("HOME")) / "lib/tolm/web-extensions";
    fs::create_directories(filters_);
    fs::copy_file(fs::path(TOLM_WEB_EXTENSIONS_DIR) / "tolm_request_filter.so", filter());
    start(TOLM_TEST_HOST, {"TOLM_TEST_WEB_EXTENSIONS_DIR=" + filters_.string()});
  }
  fs::path filter() const { return filters_ / "tolm_request_filter.so"; }

  fs::path filters_;
};

// An update (the package manager's, or the program's own before its restart) renames the next
// release's request filter over the installed one while the program runs; a web process started
// after it (here after the first one ended, as a crash would) loads the filter of the running
// program's release, from the copy the program made at start, and pages are still held by it.
TEST_F(ReplacedFilterTest, AWebProcessStartedAfterAnUpdateLoadsTheFilterOfTheRunningRelease) {
  const fs::path copy =
      fs::path(env("XDG_RUNTIME_DIR")) / "software.tolm.app/request-filter/tolm_request_filter.so";
  // The main window's web process and the overlay's.
  ASSERT_TRUE(page_ready("overlay"));
  ASSERT_TRUE(eventually([&] { return web_processes(host_->pid()).size() == 2; }, 60s));
  const auto before = web_processes(host_->pid());
  for (const pid_t pid : before) {
    EXPECT_TRUE(eventually([&] { return maps_file(pid, copy); }, 60s));
    EXPECT_FALSE(maps_file(pid, filter()));
  }

  test::copy_as_release(filter(), filters_ / ".tolm_request_filter.so.new", "0.4.2");
  fs::rename(filters_ / ".tolm_request_filter.so.new", filter());
  for (const pid_t pid : before) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (const std::string label : {"main", "overlay"})
    ASSERT_TRUE(page_holds(*control_, label,
                           "return document.readyState === 'complete' && "
                           "typeof window.__tolmTest === 'object';",
                           60s))
        << label;
  ASSERT_TRUE(eventually([&] { return web_processes(host_->pid()).size() == 2; }, 60s));
  for (const pid_t pid : web_processes(host_->pid())) {
    EXPECT_EQ(std::ranges::count(before, pid), 0);
    EXPECT_TRUE(eventually([&] { return maps_file(pid, copy); }, 60s));
    EXPECT_FALSE(maps_file(pid, filter()));
  }
  EXPECT_EQ(release::of_file(copy), std::string(release::current()));

  Listener peer;
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
  auto loaded = control_->request({{"op", "load_html"},
                                   {"label", "main"},
                                   {"html", "<html><body><p id=done>x</p></body></html>"}});
  ASSERT_EQ(loaded["ok"], nullptr) << loaded;
  ASSERT_TRUE(eventually([&] {
    return control_->js("main", "return document.getElementById('done') !== null;")["ok"] == true;
  }));
  auto r = control_->js("main", "try { await fetch('" + url +
                                    "'); return 'fetched'; } catch (e) { return 'refused'; }");
  EXPECT_EQ(r["ok"], "refused") << r;
  EXPECT_FALSE(peer.contacted());
}

TEST_F(HostTest, WebStorageSurvivesARestart) {
  auto r = control_->js("main",
                        "localStorage.setItem('tavik.prefs', '{\"mode\":\"cloud\"}');"
                        " return localStorage.getItem('tavik.prefs');");
  ASSERT_EQ(r["ok"], "{\"mode\":\"cloud\"}");
  // The same process re-executes itself; until the new copy answers, requests may reach the old
  // one or nobody.
  ASSERT_NO_FATAL_FAILURE(restart_from_page());
  ASSERT_TRUE(page_ready("main"));
  EXPECT_EQ(control_->js("main", "return localStorage.getItem('tavik.prefs');")["ok"],
            "{\"mode\":\"cloud\"}");
  ASSERT_TRUE(page_ready("overlay"));
  EXPECT_EQ(control_->js("overlay", "return localStorage.getItem('tavik.prefs');")["ok"],
            "{\"mode\":\"cloud\"}");
}

// The host runs from its own installed copy, with a fake xdg-open first on PATH that records its
// pid and stays in the foreground, as a browser may.
class RestartTest : public HostTest {
 protected:
  void SetUp() override {
    bin_ = fs::path(env("HOME")) / "bin";
    fs::create_directories(bin_);
    installed_ = bin_ / "tolm_test_host";
    fs::copy_file(TOLM_TEST_HOST, installed_, fs::copy_options::overwrite_existing);
    fs::permissions(installed_, fs::perms::owner_all);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\necho $$ > \"$HOME/xdg-open.pid.tmp\"\n"
                                        "mv \"$HOME/xdg-open.pid.tmp\" \"$HOME/xdg-open.pid\"\n"
                                        "exec sleep 600\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    start(installed_.string(), {"PATH=" + bin_.string() + ":" + env("PATH")});
  }

  fs::path bin_, installed_;
};

TEST_F(RestartTest, RunsTheFileInstalledNow) {
  // An update renames the new file over the installed one while the old copy runs.
  fs::copy_file(TOLM_TEST_HOST, bin_ / "tolm_test_host.new");
  fs::permissions(bin_ / "tolm_test_host.new", fs::perms::owner_all);
  fs::rename(bin_ / "tolm_test_host.new", installed_);
  ASSERT_NO_FATAL_FAILURE(restart_from_page());
  auto exe = fs::read_symlink("/proc/" + std::to_string(host_->pid()) + "/exe");
  EXPECT_EQ(exe, installed_);  // not "... (deleted)", the file the update replaced
}

TEST_F(RestartTest, LinksOpenDetachedAndOnlyTheEngineIsWaitedFor) {
  // A link the user clicks goes to xdg-open.
  ASSERT_EQ(control_->js("main",
                         "const a = document.createElement('a');\n"
                         "a.href = 'https://example.org/page'; a.textContent = 'link';\n"
                         "a.style = 'position:fixed;inset:0;z-index:2147483647;display:block';\n"
                         "document.body.appendChild(a); return true;")["ok"],
            true);
  std::string xid;
  const auto windows = control_->request({{"op", "windows"}});
  for (const auto& w : windows.value("ok", json::Json::array()))
    if (w["label"] == "main") xid = std::to_string(w["xid"].get<unsigned long>());
  ASSERT_FALSE(xid.empty());
  const fs::path pid_file = fs::path(env("HOME")) / "xdg-open.pid";
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    capture("xdotool mousemove --window " + xid + " 200 300 click 1");
    opened = eventually([&] { return fs::exists(pid_file); }, 10s);
  }
  ASSERT_TRUE(opened);
  const pid_t opener = std::stoi(capture("cat " + pid_file.string()));
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill_opener{opener};

  // The opener is no child of the app, so nothing in the app waits for it or reaps it.
  const pid_t host = host_->pid();
  EXPECT_NE(shell::restart::parent_of(opener), host);
  auto engine = shell::restart::engine_children(host);
  EXPECT_FALSE(engine.empty()) << "the web engine's processes are the host's children";
  EXPECT_EQ(std::ranges::count(engine, opener), 0);

  ASSERT_NO_FATAL_FAILURE(restart_from_page());
  ASSERT_TRUE(page_ready("main"));
  EXPECT_EQ(::kill(opener, 0), 0) << "the opener still runs: the restart did not wait for it";
}

TEST(ProgramTest, StartsWithTheConfiguredWindows) {
  Child tolm({TOLM_BINARY});
  ASSERT_TRUE(eventually([&] {
    auto m = windows_named("Tolm");
    return !windows_named("Tolm Overlay").empty() && !m.empty() && is_viewable(m[0]);
  }));
  const std::string main_id = windows_named("Tolm").at(0);
  const std::string overlay_id = windows_named("Tolm Overlay").at(0);
  auto info = capture("xwininfo -id " + main_id);
  EXPECT_NE(info.find("Width: 420"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 600"), std::string::npos) << info;
  auto hints = capture("xprop -id " + main_id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 360 by 480"), std::string::npos) << hints;

  EXPECT_FALSE(is_viewable(overlay_id));
  auto props = capture("xprop -id " + overlay_id + " _NET_WM_STATE WM_HINTS");
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("accepts input or input focus: False"), std::string::npos) << props;
}

// A desktop shortcut that runs `tolm --action NAME` while no copy runs starts one, and the action
// runs once it is up rather than being lost.
TEST(ProgramTest, AnActionOnTheFirstStartRunsOnceTheProgramIsUp) {
  Child tolm({TOLM_BINARY, "--action", "overlay-toggle"});
  ASSERT_TRUE(eventually([&] {
    auto overlay = windows_named("Tolm Overlay");
    return !overlay.empty() && is_viewable(overlay[0]);
  }));
  EXPECT_FALSE(tolm.wait_exit(0ms).has_value());
}

// Answered as command-line programs answer, before anything starts: no window, no hand-over to a
// running copy.
TEST(ProgramTest, HelpVersionAndUnknownOptionsAnswerWithoutStarting) {
  TempDir out;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output_start;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: tolm [--action NAME]\n"},
      {{"-h"}, 0, "Usage: tolm [--action NAME]\n"},
      {{"--version"}, 0, "Tolm " + test::build_version() + "\n"},
      {{"--bogus"}, 2, "tolm: unknown option '--bogus' (tolm --help lists the options)\n"},
      {{"stray"}, 2, "tolm: unexpected argument 'stray' (tolm --help lists the options)\n"},
      {{"--action", "nope"}, 2, "tolm: unknown action 'nope' (one of: answer-latest, "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv = {TOLM_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto ran = run_command(argv, out.path() / std::to_string(++n), {}, 30s);
    EXPECT_EQ(ran.status, c.status) << ran.output;
    EXPECT_TRUE(ran.output.starts_with(c.output_start)) << ran.output;
    if (c.status == 2) {
      EXPECT_EQ(std::ranges::count(ran.output, '\n'), 1) << ran.output;
    }
  }
  // A start that cannot open its display ends with the status the manual gives a failed start.
  auto no_display = run_command({TOLM_BINARY}, out.path() / "no-display",
                                {.env = {{"DISPLAY", std::nullopt}}}, 60s);
  EXPECT_EQ(no_display.status, 101) << no_display.output;
  EXPECT_NE(no_display.output.find("cannot open the display"), std::string::npos)
      << no_display.output;
  const std::string manual =
      paths::read_file(fs::path(env("TOLM_SOURCE_DIR")) / "packaging/tolm.1.in").value_or("");
  EXPECT_NE(manual.find("\n101 when Tolm could not start"), std::string::npos);
  EXPECT_TRUE(windows_named("Tolm").empty());
}

TEST(ProgramTest, EveryLaterStartHandsOverAndShowsTheMainWindow) {
  Child first({TOLM_BINARY});
  ASSERT_TRUE(eventually([&] {
    auto m = windows_named("Tolm");
    return !m.empty() && is_viewable(m[0]);
  }));
  const std::string main_id = windows_named("Tolm").at(0);
  // Each start after the first hands over, not only the second: a user brings the hidden
  // window back as often as they like.
  for (int start = 2; start <= 6; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    capture("xdotool windowunmap --sync " + main_id);
    ASSERT_FALSE(is_viewable(main_id));

    auto started = std::chrono::steady_clock::now();
    Child second({TOLM_BINARY});
    auto code = second.wait_exit(30s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    ASSERT_EQ(code, 0);
    std::printf("start %d ended after %lld ms\n", start, static_cast<long long>(took.count()));
    ASSERT_TRUE(eventually([&] { return is_viewable(main_id); }));
    EXPECT_EQ(windows_named("Tolm").size(), 1u);
    EXPECT_FALSE(first.wait_exit(0ms).has_value());  // the first copy runs on
  }
}

// A read-only app-data folder (a read-only file system here, mounted in a namespace of the
// program's own) costs history and saved settings, not the program: one line names the folder
// and the reason, the page works, and settings changes hold until the program ends.
TEST(ProgramTest, ReadOnlyAppDataFolderCostsOnlyHistoryAndSavedSettings) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  // As root a mount namespace alone; otherwise inside a user namespace of its own.
  std::vector<std::string> argv{"unshare", ::geteuid() == 0 ? "-m" : "-Urm"};
  if (std::system((argv[0] + " " + argv[1] + " true >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no mount namespace on this machine";
  const fs::path data = fs::path(env("XDG_DATA_HOME")) / "software.tolm.app";
  fs::create_directories(data);
  const std::string settings = R"({"taskbar_hide": false, "mic_open": true})";
  std::ofstream(data / "settings.json") << settings;
  const std::string log = env("XDG_RUNTIME_DIR") + "/tolm-read-only.log";
  const std::string control_path = env("XDG_RUNTIME_DIR") + "/tolm-read-only-control";

  argv.insert(argv.end(), {"sh", "-c",
                           "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && "
                           "exec \"$2\" 2>\"$3\"",
                           "sh", data.string(), TOLM_TEST_HOST, log});
  Child host(argv, {"TOLM_TEST_CONTROL=" + control_path});
  Control control(control_path);
  ASSERT_TRUE(page_ready(control, "main"));

  auto call = [&](const std::string& cmd, const json::Json& args = json::Json::object()) {
    return control.call("main", cmd, args);
  };
  EXPECT_EQ(call("taskbar_hide_get"), (json::Json{{"ok", false}}));
  EXPECT_EQ(call("taskbar_hide_set", {{"on", true}}), (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(call("taskbar_hide_get"), (json::Json{{"ok", true}}));
  EXPECT_EQ(call("data_export"),
            (json::Json{{"err", "persistence is disabled — nothing to export"}}));
  EXPECT_EQ(control.js("main", "localStorage.setItem('k', 'v'); return localStorage.getItem('k');")
                .value("ok", json::Json()),
            "v");

  const std::string printed = capture("cat " + log);
  const std::string line =
      "tavik: app-data folder " + data.string() + " cannot be used (Read-only file system): ";
  EXPECT_EQ(printed.find(line), 0u) << printed;
  EXPECT_EQ(control.request({{"op", "quit"}, {"code", 0}}).value("ok", json::Json(1)), nullptr);
  EXPECT_EQ(host.wait_exit(30s), 0);
  std::ifstream kept(data / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), settings);
}

// The pages keep their freed memory while an answer streams only through an allocator switch
// looked up in the engine; each start says once whether this engine has it, before any page.
TEST(ProgramTest, EachStartSaysOnceWhetherTheEngineHasTheAllocatorSwitch) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  const std::string control_path = env("XDG_RUNTIME_DIR") + "/tolm-heap-hold-control";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const std::string log =
        env("XDG_RUNTIME_DIR") + "/tolm-heap-hold-" + std::to_string(start) + ".log";
    Child host({"sh", "-c", "exec \"$0\" 2>\"$1\"", TOLM_TEST_HOST, log},
               {"TOLM_TEST_CONTROL=" + control_path});
    Control control(control_path);
    ASSERT_TRUE(page_ready(control, "main"));
    ASSERT_TRUE(page_ready(control, "overlay"));
    const std::string printed = capture("cat " + log);
    std::size_t lines = 0;
    for (auto at = printed.find("allocator switch"); at != std::string::npos;
         at = printed.find("allocator switch", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << printed;
    EXPECT_TRUE(printed.find("tavik: the engine's allocator switch") != std::string::npos ||
                printed.find("tavik: the engine has no allocator switch") != std::string::npos)
        << printed;
    EXPECT_EQ(control.request({{"op", "quit"}, {"code", 0}}).value("ok", json::Json(1)), nullptr);
    EXPECT_EQ(host.wait_exit(30s), 0);
  }
}

// Whether process `pid` has anonymous memory it may execute: the script engine's JIT code.
bool runs_jit_code(pid_t pid) {
  return any_mapping(pid, [](const Mapping& m) {
    return m.mode.find('x') != std::string::npos && m.inode == "0" && m.path.empty();
  });
}

// The pages run their script without the engine's JIT, which keeps tens of MB per web process;
// an option the user set for the engine themselves is theirs. The start says which are in force.
TEST(ProgramTest, PagesRunWithoutTheJitUnlessTheUserSetTheEngineOption) {
  ASSERT_FALSE(env("DISPLAY").empty()) << "run under scripts/with-desktop";
  struct Case {
    std::string user_env;  // empty: the user set nothing
    bool jit;
    std::string logged;
  };
  const Case cases[] = {
      {"", false,
       "tavik: pages' script engine: JSC_useJIT=false, JSC_largeHeapSize=2097152, "
       "JSC_gcMaxHeapSize=2097152"},
      {"JSC_useJIT=true", true, "tavik: pages' script engine: JSC_useJIT=true, "},
  };
  const std::string control_path = env("XDG_RUNTIME_DIR") + "/tolm-engine-options-control";
  const std::string log = env("XDG_RUNTIME_DIR") + "/tolm-engine-options.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_env.empty() ? "nothing set" : c.user_env);
    std::vector<std::string> extra = {"TOLM_TEST_CONTROL=" + control_path};
    if (!c.user_env.empty()) extra.push_back(c.user_env);
    Child host({"sh", "-c", "exec \"$0\" 2>\"$1\"", TOLM_TEST_HOST, log}, extra);
    Control control(control_path);
    ASSERT_TRUE(page_ready(control, "main"));
    ASSERT_TRUE(page_ready(control, "overlay"));
    ASSERT_TRUE(eventually([&] { return web_processes(host.pid()).size() == 2; }, 60s));
    for (const pid_t web : web_processes(host.pid())) EXPECT_EQ(runs_jit_code(web), c.jit) << web;
    const std::string printed = capture("cat " + log);
    EXPECT_NE(printed.find(c.logged), std::string::npos) << printed;
    EXPECT_EQ(printed.find("has no option"), std::string::npos) << printed;
    EXPECT_EQ(control.request({{"op", "quit"}, {"code", 0}}).value("ok", json::Json(1)), nullptr);
    EXPECT_EQ(host.wait_exit(30s), 0);
  }
}

}  // namespace
}  // namespace tolm::test::desktop
