#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/http.h"
#include "base/json.h"
#include "shell/invoke.h"
#include "shell/update_install.h"

// The updater service behind "plugin:updater|check" and "plugin:updater|download_and_install".
//
// The release manifest at the endpoint is a JSON object:
//   {"version": "0.4.2", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "<base64 of a .minisig>"}}}
// The package at `url` is the release's update package: every file that the install rules put
// below the prefix, as a zip archive (`make update-package`). It is downloaded whole into memory,
// checked against the configured Minisign key, and only then put in place of the install's files
// as one unit (shell/update_install.h); a package that does not verify leaves no trace on disk.
// The manifest itself is unsigned: whoever serves it can name any version and any signed package.
// So the version is signed too, as a field of the signature's trusted comment (fields apart by
// tabs or blanks, e.g. "timestamp:1765756800\tfile:tolm\tversion:0.4.2"), and a package is
// installed only when that version is the offered one and newer than the running one: an older
// signed build cannot be replayed as an update.
//
// A copy that the system's package manager installed is updated by it, and one that cannot be
// updated in place (its install not writable by this user, or no install at all) is updated the
// way it was installed: the check offers such a copy nothing and says why, and an install is
// refused.
namespace tolm::shell::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Settings {
  std::string endpoint;  // the release manifest's address
  std::string pubkey;    // base64 of a Minisign public-key file
  // Filled in by the shell when left empty: the program's version, and the executable's path
  // recorded at start.
  std::string current_version;
  std::filesystem::path target;
  // Asked whether a package of the system owns the target (as `dpkg-query --search` answers);
  // a copy that one owns is updated by the package manager, never in place.
  std::filesystem::path package_query = "/usr/bin/dpkg-query";
  // A download that brings fewer than `stall_min_bytes` within `stall_window` has stalled.
  std::chrono::milliseconds stall_window{std::chrono::seconds(60)};
  std::uint64_t stall_min_bytes = 60'000;
  // A download that still averages less than `min_average_rate` bytes a second after
  // `rate_grace` is given up: a trickle that never stalls would otherwise hold the update (and
  // refuse every other) for hours.
  std::chrono::milliseconds rate_grace{std::chrono::seconds(60)};
  std::uint64_t min_average_rate = 8 * 1024;
  // However it goes, a download ends within `rate_grace` and the time its size takes at
  // `deadline_rate` bytes a second, and within `longest_download` whatever its size: a trickle
  // just above the floor would otherwise hold the update for hours.
  std::uint64_t deadline_rate = 32 * 1024;
  std::chrono::milliseconds longest_download{std::chrono::hours(1)};
  // The time those limits go by: the real one unless a test drives it.
  http::WatchClock watch_clock{};
};

struct Release {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;  // base64 of the signature file
  json::Json raw;         // the manifest as read
};

// Semantic versions ("1.2.3", "v1.2.3-rc.1+build"); build metadata is ignored.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};
std::optional<Version> parse_version(std::string_view text);
std::strong_ordering compare(const Version& a, const Version& b);

// Reads a manifest's text; nothing when it offers no version greater than `current_version`.
Result<std::optional<Release>> read_manifest(std::string_view text,
                                             std::string_view current_version);

// Fetches and reads the manifest.
Result<std::optional<Release>> check(http::Client& client, const Settings& settings,
                                     std::stop_token stop = {});

// Progress messages as the page reads them: {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished","data":null}.
using Progress = std::function<void(const json::Json& message)>;

// The "version:" field of a signature's trusted comment, as written; nothing when the comment has
// none or more than one.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Whether a package of the system's package manager owns `settings.target`.
bool managed_by_package(const Settings& settings);

// Why the install of `settings.target` cannot be updated in place, or nothing when it can.
std::optional<std::string> install_refusal(const Settings& settings);

// What the check answers, without asking the release server, for a copy that does not update
// itself: {"managed": true} for one that the system's package manager owns, {"cannotUpdate":
// why} for one that cannot be updated in place (an install this user cannot write, a copy that
// no install rules put down, a build folder); nothing for a copy that updates itself.
std::optional<json::Json> no_self_update(const Settings& settings);

// How long the download of a package of `length` bytes (none: not known) may take.
std::chrono::milliseconds download_time_limit(const Settings& settings,
                                              std::optional<std::uint64_t> length);

// Downloads, verifies and installs `release` in place of the install that `settings.target` is
// part of; refuses before the download a release whose signature is not for its version or for
// one newer than the running one, and an install that `install_refusal` turns down. A stop ends
// the download ("the update was cancelled"); nothing is installed then.
Result<> download_and_install(http::Client& client, const Settings& settings,
                              const Release& release, const Progress& progress,
                              std::stop_token stop = {});

// The plug-in's two commands, each answered from a task of its own. The page gets a resource id
// with each update found and names it to install that update; its progress goes to the calling
// window as the event named by `onEvent` (the page's "updater-progress-N"). Closing the resource
// ("plugin:resources|close") forgets the update and cancels its download. A copy that does not
// update itself is offered nothing: the check answers with `no_self_update`.
class Service {
 public:
  Service(Settings settings, std::shared_ptr<http::Client> client);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Settings& settings() const { return settings_; }

  // Takes "check" and "download_and_install"; false for any other command.
  bool handle(std::string_view command, InvokeCall& call, EventSink& events);
  // Forgets the update of resource id `rid`, cancelling its download if one runs; false when
  // there is no such update.
  bool close(std::int64_t rid);

 private:
  Result<json::Json> run_check(std::stop_token stop);
  Result<json::Json> run_install(const json::Json& args, const std::string& window,
                                 EventSink& events, std::stop_token stop);

  Settings settings_;
  std::shared_ptr<http::Client> client_;
  std::mutex mu_;
  std::map<std::int64_t, Release> found_;
  std::int64_t next_rid_ = 1;
  std::atomic<bool> installing_{false};
  std::map<std::int64_t, std::stop_source> cancels_;  // by resource id, while it installs
};

}  // namespace tolm::shell::updater
