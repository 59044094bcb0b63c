/*
 * Streams a model pull from the local model server as progress events, and starts that server when
 * a probe finds it down. ollama_pull posts the pull request and feeds each body chunk to a
 * PullStream. The PullStream cuts the bytes at line feeds, keeps an unfinished tail in pending_,
 * and hands each complete line to line(), which parses it and emits an event. ollama_autostart
 * probes the model list, spawns the server detached when the probe fails, then polls until it
 * answers or the probes run out.
 */
#include "provision/ollama.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/rt.h"
#include "provision/setup_check.h"

namespace tolm::provision {

namespace {

constexpr std::string_view kLog = "tavik: ";

AppError failed(std::string text) {
  return AppError::message(std::move(text));
}

// A missing key, a negative or fractional number, or a non-number all read as 0, so line() treats
// them like an absent count.
std::uint64_t count_field(const json::Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

PullStream::PullStream(EventSink& events, std::string_view model)
    : events_(events), model_(model) {}

// Each turn of the loop consumes one line feed. A piece without one is appended to pending_ and
// the loop ends, so a line split across chunks is joined on a later push. For example, "a\nb"
// handles "a" and keeps "b" pending.
Result<void> PullStream::push(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    // Once the joined line would pass kPullLineMaxBytes, the buffer is released and overlong_
    // discards the rest of that line up to its line feed, so it is never parsed.
    if (!overlong_ && pending_.size() + part.size() > kPullLineMaxBytes) {
      overlong_ = true;
      std::string().swap(pending_);
    }
    if (!overlong_) pending_ += part;
    if (nl == std::string_view::npos) break;
    piece.remove_prefix(nl + 1);
    if (!overlong_) {
      // Only an error returned by line() stops the pull, and the rest of this piece is then left
      // unread.
      if (auto handled = line(pending_); !handled) return handled;
    }
    // The buffer and the flag reset at every line feed, so an overlong line affects only itself.
    pending_.clear();
    overlong_ = false;
  }
  return {};
}

// One progress line. An error text from the server ends the pull.
Result<void> PullStream::line(std::string_view text) {
  // A line that is not valid JSON, or not an object, is ignored rather than failing the pull.
  auto parsed = json::parse_strict(text, {.reject_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return {};
  const json::Json& line = *parsed;
  if (auto e = line.find("error"); e != line.end() && e->is_string())
    return std::unexpected(failed(fmt::format("ollama: {}", e->get<std::string>())));
  std::string status;
  if (auto s = line.find("status"); s != line.end() && s->is_string())
    status = s->get<std::string>();
  const std::uint64_t done = count_field(line, "completed");
  const std::uint64_t total = count_field(line, "total");
  // The bound keeps done * 100 from overflowing; past it, or with no total, the line falls to the
  // status-only branch. For example, completed 250 of total 1000 gives 25.
  if (total != 0 && done <= UINT64_MAX / 100) {
    const auto pct = static_cast<std::uint8_t>(done * 100 / total);
    // Only a change of whole percentage emits. last_pct_ starts at 0, so a first line at 0% is
    // silent.
    if (pct == last_pct_) return {};
    last_pct_ = pct;
    emit_setup_progress(events_, "ollama", pct, fmt::format("Pulling {} — {}", model_, status));
  } else if (!status.empty()) {
    emit_setup_progress(events_, "ollama", std::nullopt,
                        fmt::format("Pulling {} — {}", model_, status));
  }
  return {};
}

Result<void> ollama_pull(EventSink& events, std::string_view base_url, std::string_view model,
                         std::stop_token stop) {
  emit_setup_progress(events, "ollama", std::nullopt, fmt::format("Pulling {} via Ollama", model));
  const std::string url = ollama_root(base_url) + "/api/pull";
  if (!is_http_url(url))
    return std::unexpected(failed(fmt::format("not an http(s) address: {}", url)));

  json::Json body = json::Json::object();
  body["model"] = model;
  body["name"] = model;
  body["stream"] = true;
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json::dump_compact(body);
  request.follow_redirects = true;
  // The stop token reaches the send, so a stop can interrupt the request itself.
  auto response = http::local_client()->send(std::move(request), stop);
  if (!response) return std::unexpected(failed(response.error().message));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(
        failed(fmt::format("ollama pull failed: HTTP {}", http::status_text(response->status()))));

  PullStream stream(events, model);
  while (true) {
    auto chunk = response->next_chunk(stop);
    if (!chunk) return std::unexpected(failed(chunk.error().message));
    // An empty chunk marks the end of the body; a read error fails the pull.
    if (!*chunk) break;
    if (auto handled = stream.push(**chunk); !handled) return handled;
  }
  // A last line without its line feed is incomplete and left unread.
  emit_setup_progress(events, "ollama", 100, fmt::format("{} ready", model));
  return {};
}

// root is used as given, without ollama_root, and total_limit bounds the whole request. A bad
// address, a transport failure or a non-2xx status all give false.
bool probe_ollama(std::string_view root, std::chrono::milliseconds limit, std::stop_token stop) {
  std::string url = std::string(root) + "/api/tags";
  if (!is_http_url(url)) return false;
  http::Request request;
  request.url = std::move(url);
  request.total_limit = limit;
  auto response = http::local_client()->send(std::move(request), stop);
  return response && response->status() >= 200 && response->status() <= 299;
}

AutostartOptions autostart_options() {
  AutostartOptions options;
  options.root = std::string(kOllamaLoopbackRoot);
  options.search_path = process::search_path();
  return options;
}

void ollama_autostart(EventSink& events, const AutostartOptions& options, std::stop_token stop) {
  // A server that already answers gets no spawn and no ready event.
  if (probe_ollama(options.root, options.probe_limit, stop)) return;
  const std::string serve[] = {"serve"};
  if (auto started =
          process::spawn_detached(options.program, serve, {.search_path = options.search_path});
      !started) {
    log::line(kLog, fmt::format("ollama not running and autostart failed: {}", started.error()));
    return;
  }
  log::line(kLog, "ollama was not running — started `ollama serve`");
  // The wait lasts at most probes pauses plus their probes: with the defaults, 30 pauses of 500
  // ms, each followed by a probe of up to 2 s. A false from the sleep, as on a stop, ends the wait
  // with no event and no log line.
  for (int i = 0; i < options.probes; ++i) {
    if (!rt::sleep_for(options.pause, stop)) return;
    if (probe_ollama(options.root, options.probe_limit, stop)) {
      send_event(events, kOllamaReady, nullptr);
      return;
    }
  }
  log::line(kLog, fmt::format("started ollama but {} never came up", options.root));
}

}  // namespace tolm::provision
