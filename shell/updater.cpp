/*
 * Checks for, downloads and installs a newer signed release in place of the running install. check
 * fetches the manifest and read_manifest returns a Release only when its version, parsed and
 * compared as a semantic version, is above the running one. download_and_install then refuses a
 * package-managed or unwritable install and a signature whose trusted comment does not name
 * exactly that newer version, all before downloading; it then verifies the downloaded package and
 * hands its files to install_release. Service runs both commands on spawned tasks and, under mu_,
 * keeps each found Release by resource id so a later install can name it; installing_ allows one
 * install at a time and cancels_ lets close stop it.
 */
#include "shell/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/paths.h"
#include "base/rt.h"
#include "shell/minisign.h"

namespace tolm::shell::updater {

namespace {

// run_install accepts an onEvent channel only when it starts with this, so progress goes only to
// progress events.
constexpr std::string_view kProgressPrefix = "updater-progress-";

// False for an empty string. compare uses it to tell numeric pre-release identifiers from
// alphanumeric ones.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Rejects leading zeros ("01") but accepts "0". A value past the uint64 range makes from_chars
// fail, which also answers nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Always returns at least one piece, keeping empty ones: "1..2" gives "1", "", "2", and "" gives
// one empty piece. parse_version relies on this to reject empty parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A member that is present but not a string counts the same as a missing one.
std::optional<std::string> text_member(const json::Json& object, std::string_view key) {
  const json::Json* v = json::member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Unlike number, this accepts leading zeros. An empty, signed or non-numeric header answers
// nothing, and the download then runs as one of unknown size.
std::optional<std::uint64_t> declared_length(const http::Response& response) {
  auto value = response.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// A stopped transfer reads as a cancel whatever `what` says.
std::string transfer_error(std::string_view what, const http::Error& e) {
  if (e.kind == http::Error::Kind::Stopped) return "the update was cancelled";
  return fmt::format("{}: {}", what, e.message);
}

json::Json message(std::string_view event, json::Json data) {
  json::Json m = json::Json::object();
  m["event"] = std::string(event);
  m["data"] = std::move(data);
  return m;
}

// "45 min", "90 s", "300 ms".
std::string duration_text(std::chrono::milliseconds d) {
  using namespace std::chrono;
  // Truncates toward zero: 150 s reads "2 min", 90 s reads "90 s", 1500 ms reads "1500 ms".
  if (d >= minutes(2)) return fmt::format("{} min", duration_cast<minutes>(d).count());
  if (d >= seconds(2)) return fmt::format("{} s", duration_cast<seconds>(d).count());
  return fmt::format("{} ms", d.count());
}

// Two steps: base64 to the key file's bytes, then parsing it; a parse error is passed on as is.
Result<minisign::PublicKey> configured_key(const Settings& settings) {
  auto file = minisign::base64_decode(settings.pubkey);
  if (!file) return fail("the updater's public key is not a Minisign public key");
  return minisign::parse_public_key(*file);
}

// The signature vouches for the version: the manifest's word alone cannot make an old signed
// build an update.
Result<> check_signed_version(const minisign::PublicKey& key, std::string_view signature,
                              const Settings& settings, const Release& release) {
  const auto comment = TRY(minisign::trusted_comment(key, signature));
  const auto field = signed_version(comment);
  // A missing field and one that does not parse as a version both end in the same refusal.
  const auto signed_for = field ? parse_version(*field) : std::nullopt;
  if (!signed_for) return fail("the update's signature does not name its version");
  const auto offered = parse_version(release.version);
  const auto running = parse_version(settings.current_version);
  // Compared as parsed versions, not as text, so a comment "version:0.4.2" matches an offered
  // "v0.4.2" or "0.4.2+build".
  if (!offered || compare(*signed_for, *offered) != std::strong_ordering::equal)
    return fail(fmt::format("the update is signed as version {}, not the offered {}", *field,
                            release.version));
  // Must be strictly newer; re-offering the running version is refused too.
  if (!running || compare(*signed_for, *running) != std::strong_ordering::greater)
    return fail(
        fmt::format("the update is signed as version {}, which is not newer than the running {}",
                    *field, settings.current_version));
  return {};
}

// Whether the package manager's query names a package that owns `target`. No query program, or
// one that cannot run, answers no.
bool owned_by_package(const std::filesystem::path& query, const std::filesystem::path& target) {
  // Checked first so that a missing query program answers no without a spawn.
  if (::access(query.c_str(), X_OK) != 0) return false;
  // A literal path, never a pattern: the query's wildcard characters are escaped.
  std::string literal;
  // Example: "/opt/a*b" becomes "/opt/a\*b".
  for (char c : target.string()) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') literal += '\\';
    literal += c;
  }
  // The query's own file name goes in argv[0].
  std::string name = query.filename().string(), search = "--search";
  char* argv[] = {name.data(), search.data(), literal.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // All three standard streams go to /dev/null, so the query's output never mixes with this
  // process's.
  posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, query.c_str(), &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (started != 0) return false;
  int status = 0;
  // Waiting is retried when a signal interrupts it; any other wait error answers no.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  // Only a normal exit with status 0 answers yes; a nonzero exit or death by signal answers no.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Fields are split at single blanks or tabs, so empty fields between doubled separators just fail
// the prefix test. A field has to begin with "version:"; "xversion:1" does not count. Example:
// "timestamp:1\tversion:0.4.2" gives "0.4.2", and a second version field gives nothing. A bare
// "version:" gives an empty view, which parse_version later rejects.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string_view> found;
  while (!trusted_comment.empty()) {
    const auto gap = trusted_comment.find_first_of(" \t");
    const std::string_view field = trusted_comment.substr(0, gap);
    if (field.starts_with(kField)) {
      if (found) return std::nullopt;
      found = field.substr(kField.size());
    }
    if (gap == std::string_view::npos) break;
    trusted_comment.remove_prefix(gap + 1);
  }
  return found;
}

// Spawns the query process on each call; no answer is kept.
bool managed_by_package(const Settings& settings) {
  return owned_by_package(settings.package_query, settings.target);
}

namespace {

// The install that the target is part of when this user can update it in place; the package
// manager is not asked.
Result<Install> writable_install(const Settings& settings) {
  // An error from find_install (no install found) passes through as the refusal.
  auto install = TRY(find_install(settings.target));
  // Asked before the download rather than found out after it.
  if (auto folder = unwritable_folder(install))
    return fail(fmt::format(
        "Tolm is installed in {}, which this user cannot write; update it as the user who "
        "installed it",
        folder->string()));
  return install;
}

// The install to update, or why it cannot be updated in place.
Result<Install> updatable_install(const Settings& settings) {
  // The package check comes first, so a package-owned copy gets this message even when its folder
  // is also unwritable.
  if (managed_by_package(settings))
    return fail("Tolm was installed by the system's package manager; update it there");
  return writable_install(settings);
}

}  // namespace

std::optional<std::string> install_refusal(const Settings& settings) {
  auto install = updatable_install(settings);
  if (!install) return install.error().display();
  return std::nullopt;
}

// The package check is repeated here because a managed copy answers with a flag, not with
// writable_install's text.
std::optional<json::Json> no_self_update(const Settings& settings) {
  if (managed_by_package(settings)) return json::Json{{"managed", true}};
  // In the words that an install would be refused with.
  if (auto install = writable_install(settings); !install)
    return json::Json{{"cannotUpdate", install.error().display()}};
  return std::nullopt;
}

std::chrono::milliseconds download_time_limit(const Settings& settings,
                                              std::optional<std::uint64_t> length) {
  // Unknown size or a zero deadline_rate (which would divide by zero) leaves only the overall cap.
  if (!length || settings.deadline_rate == 0) return settings.longest_download;
  // Example: 3 MiB at 32 KiB/s is 3145728 * 1000 / 32768 = 96000 ms; with 60 s of grace that is
  // 156 s, well under the one-hour cap.
  const auto at_rate = std::chrono::milliseconds(*length * 1000 / settings.deadline_rate);
  return std::min(settings.longest_download, settings.rate_grace + at_rate);
}

// Example: "v1.2.3-rc.1+build" drops "v" and "+build", leaving core "1.2.3" and pre ["rc", "1"].
// Build metadata is cut before the dash is looked for, so a dash inside it does not count. Only
// the first dash splits: "1.2.3-a-b" has the single identifier "a-b". "1.2.3-" and "1.2" give
// nothing, and only a lowercase "v" is stripped.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0)
    return c;
  // A pre-release comes before its release.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Numeric identifiers compare by digit count, then text, so "10" is above "9". A numeric one
  // ranks below an alphanumeric one.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      c = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  // When one list is a prefix of the other, the longer ranks higher: "rc" is below "rc.1".
  return a.pre.size() <=> b.pre.size();
}

Result<std::optional<Release>> read_manifest(std::string_view text,
                                             std::string_view current_version) {
  auto current = parse_version(current_version);
  if (!current) return fail(fmt::format("invalid current version {}", current_version));
  auto manifest = json::parse_strict(text);
  if (!manifest || !manifest->is_object()) return fail("the release manifest is not a JSON object");

  auto version_text = text_member(*manifest, "version");
  if (!version_text) return fail("the release manifest has no version");
  auto version = parse_version(*version_text);
  if (!version)
    return fail(fmt::format("the release manifest's version {} is invalid", *version_text));
  // An older or equal version answers nothing, not an error, even if the rest of the manifest
  // would not be valid.
  if (compare(*version, *current) != std::strong_ordering::greater) return std::nullopt;

  const json::Json* platforms = json::member(*manifest, "platforms");
  const json::Json* entry = platforms ? json::member(*platforms, kPlatform) : nullptr;
  auto url = entry ? text_member(*entry, "url") : std::nullopt;
  auto signature = entry ? text_member(*entry, "signature") : std::nullopt;
  // A missing platform entry is an error only when a newer version is on offer.
  if (!url || !signature)
    return fail(fmt::format("the release {} has no package for {}", *version_text, kPlatform));

  Release r;
  r.current_version = std::string(current_version);
  // Only the "v" is removed; pre-release and build parts stay in the text shown to the page.
  r.version = version_text->starts_with('v') ? version_text->substr(1) : *version_text;
  r.date = text_member(*manifest, "pub_date");
  r.body = text_member(*manifest, "notes");
  r.url = std::move(*url);
  r.signature = std::move(*signature);
  // url and signature were copies, so moving the manifest here does not disturb them.
  r.raw = std::move(*manifest);
  return r;
}

Result<std::optional<Release>> check(http::Client& client, const Settings& settings,
                                     std::stop_token stop) {
  // A bad setting is reported before anything goes over the network.
  if (!parse_version(settings.current_version))
    return fail(fmt::format("invalid current version {}", settings.current_version));

  http::Request request;
  request.url = settings.endpoint;
  request.follow_redirects = true;  // release downloads answer with a redirect
  // Caps the whole manifest request at 30 seconds, unlike the package download's computed limits.
  request.total_limit = std::chrono::seconds(30);
  auto response = client.send(std::move(request), stop);
  if (!response) return fail(transfer_error("could not reach the update server", response.error()));
  if (response->status() != 200)
    return fail(
        fmt::format("the update server answered {}", http::status_text(response->status())));
  bool truncated = false;
  // Reads at most 1 MiB. A truncated manifest is refused rather than parsed from part of its text.
  auto text = response->read_to_end(1 << 20, &truncated, stop);
  if (!text) return fail(transfer_error("could not read the release manifest", text.error()));
  if (truncated) return fail("the release manifest is too large");
  return read_manifest(*text, settings.current_version);
}

Result<> download_and_install(http::Client& client, const Settings& settings,
                              const Release& release, const Progress& progress,
                              std::stop_token stop) {
  // Everything that can be refused before the download is refused first.
  const auto key = TRY(configured_key(settings));
  auto signature = minisign::base64_decode(release.signature);
  if (!signature) return fail("the update's signature is malformed");
  TRY(check_signed_version(key, *signature, settings, release));
  const Install install = TRY(updatable_install(settings));

  // A download that stalls, or trickles in too slowly ever to end, ends with an error instead of
  // leaving the flow waiting; the page can also cancel it.
  std::stop_source cut;
  // cut is a stop source of its own, so the watch can end the transfer and so can the caller's
  // stop, forwarded here. The callback ends when this function returns.
  std::stop_callback forward(stop, [&cut] { cut.request_stop(); });
  http::StallWatch watch(settings.stall_window, settings.stall_min_bytes, cut,
                         {settings.rate_grace, settings.min_average_rate}, settings.watch_clock);
  // Until the size is known, the longest any download may take.
  std::chrono::milliseconds watch_limit = download_time_limit(settings, std::nullopt);
  watch.set_time_limit(watch_limit);
  // The watch's reasons are tried first, so a limit it hit is named instead of the generic
  // transfer message.
  auto cut_short = [&](const http::Error& e, std::string_view what) {
    if (watch.stalled()) return std::string("the update download stalled");
    if (watch.overdue())
      return fmt::format("the update download did not end within {}; try again later",
                         duration_text(watch_limit));
    if (watch.too_slow())
      return fmt::format(
          "the update download was too slow (under {} KiB/s on average); try again later",
          settings.min_average_rate / 1024);
    return transfer_error(what, e);
  };

  http::Request request;
  request.url = release.url;
  request.follow_redirects = true;
  auto response = client.send(std::move(request), cut.get_token());
  if (!response) return fail(cut_short(response.error(), "could not download the update"));
  if (response->status() != 200)
    return fail(
        fmt::format("the update download answered {}", http::status_text(response->status())));
  auto length = declared_length(*response);
  // Refused from the header alone, before any body is read.
  if (length && *length > kMaxPackageBytes) return fail("the update is too large");
  // Once the size is known, the time limit drops to grace plus the time at deadline_rate, never
  // above the overall cap.
  watch_limit = download_time_limit(settings, length);
  watch.set_time_limit(watch_limit);
  progress(message("Started", {{"contentLength", length ? json::Json(*length) : json::Json()}}));

  std::string package;
  if (length) package.reserve(*length);
  while (true) {
    // Each chunk is an error, an empty optional at the end, or the next bytes.
    auto chunk = response->next_chunk(cut.get_token());
    if (!chunk) return fail(cut_short(chunk.error(), "the update download failed"));
    if (!*chunk) break;
    watch.add((*chunk)->size());
    // The cap also holds when no length was declared, as the body grows.
    if (package.size() + (*chunk)->size() > kMaxPackageBytes)
      return fail("the update is too large");
    package += **chunk;
    progress(message("Progress", {{"chunkLength", (*chunk)->size()}}));
  }
  // Any mismatch with a declared length fails.
  if (length && package.size() != *length) return fail("the update download ended early");
  progress(message("Finished", nullptr));
  // A cancel that came after the last chunk still stops the install before anything touches the
  // disk.
  if (stop.stop_requested()) return fail("the update was cancelled");

  // The whole package is verified before any of it is read as an archive.
  TRY(minisign::verify(key, *signature, package));
  auto files = TRY(read_package(package, install.program));
  package = std::string();  // the release's files hold it all again
  return install_release(install, std::move(files));
}

Service::Service(Settings settings, std::shared_ptr<http::Client> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

// Each command returns true at once; its task answers later through respond. The tasks capture
// this and events, so both must outlive them.
bool Service::handle(std::string_view command, InvokeCall& call, EventSink& events) {
  if (command == "check") {
    rt::spawn([this, respond = std::move(call.respond)](std::stop_token stop) mutable {
      respond(run_check(stop));
    });
    return true;
  }
  if (command == "download_and_install") {
    rt::spawn([this, args = std::move(call.args), window = std::move(call.window), &events,
               respond = std::move(call.respond)](std::stop_token stop) mutable {
      respond(run_install(args, window, events, stop));
    });
    return true;
  }
  return false;
}

Result<json::Json> Service::run_check(std::stop_token stop) {
  // Nothing to offer, and nothing asked of the network: the system's packages bring updates, or
  // the copy is updated the way it was installed.
  if (auto answer = no_self_update(settings_)) return std::move(*answer);
  auto found = TRY(check(*client_, settings_, stop));
  if (!found) return json::Json(nullptr);
  const Release& r = *found;
  json::Json out = json::Json::object();
  // Taken only after the network check, so a slow server does not block close or other commands.
  // It guards next_rid_ and found_.
  std::lock_guard lock(mu_);
  // Ids count up from 1 and are never reused, so a closed id cannot name a later update.
  const std::int64_t rid = next_rid_++;
  out["rid"] = rid;
  out["currentVersion"] = r.current_version;
  out["version"] = r.version;
  out["date"] = r.date ? json::Json(*r.date) : json::Json();
  out["body"] = r.body ? json::Json(*r.body) : json::Json();
  out["rawJson"] = r.raw;
  // Kept so a later download_and_install can name this release by its rid.
  found_.emplace(rid, std::move(*found));
  return out;
}

Result<json::Json> Service::run_install(const json::Json& args, const std::string& window,
                                        EventSink& events, std::stop_token stop) {
  const json::Json* rid = json::member(args, "rid");
  if (!rid || !rid->is_number_integer())
    return fail("invalid args `rid` for command `download_and_install`");
  auto channel = text_member(args, "onEvent");
  // Progress goes only to the caller's own progress events, never to an event it names freely.
  if (!channel || !channel->starts_with(kProgressPrefix))
    return fail("invalid args `onEvent` for command `download_and_install`");
  // The rid must be an integer JSON value; any other kind fails above.
  const std::int64_t id = rid->get<std::int64_t>();
  Release release;
  std::stop_source cancel;
  {
    std::lock_guard lock(mu_);
    auto it = found_.find(id);
    if (it == found_.end()) return fail("no such update; check for updates again");
    // Set only after the rid is found, so an unknown rid never holds the flag. A second install
    // while one runs fails here, before its cancel entry is made.
    if (installing_.exchange(true)) return fail("an update is already being installed");
    // Copied, so close may erase found_ while the download uses this copy.
    release = it->second;
    // Copies of a stop_source share one stop state, so close's request_stop reaches the token used
    // below.
    cancels_[id] = cancel;
  }
  std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
  auto done = download_and_install(
      *client_, settings_, release,
      [&](const json::Json& m) { events.emit_to(window, *channel, m); }, cancel.get_token());
  {
    // Cleared before the result is looked at, so a failed install also frees the flag and its
    // cancel entry.
    std::lock_guard lock(mu_);
    cancels_.erase(id);
    installing_.store(false);
  }
  TRY(done);
  return json::Json(nullptr);
}

bool Service::close(std::int64_t rid) {
  std::lock_guard lock(mu_);
  // The cancel is made even when no found entry remains, and the answer then is false.
  if (auto running = cancels_.find(rid); running != cancels_.end()) running->second.request_stop();
  return found_.erase(rid) > 0;
}

}  // namespace tolm::shell::updater
