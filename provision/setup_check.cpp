/*
 * Answers the set-up panel: which speech model file is in use, and whether the local model server
 * answers with its model list. It also holds the small path and address helpers that the download
 * and pull code share. setup_check takes a user-given path when it names an existing file.
 * Otherwise it walks kWhisperModelFiles in order under the app-data models folder and falls back
 * to the default name's path. The server part goes through probe_models, which turns every failure
 * into "no server" rather than an error.
 */
#include "provision/setup_check.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/http.h"
#include "base/paths.h"
#include "base/text.h"

namespace tolm::provision {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(3);
// Far above any model list; a body past it counts as unreadable.
constexpr std::size_t kTagsBodyLimit = 8 * 1024 * 1024;

void drop_trailing(std::string& s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
}

// The model names of an /api/tags answer; elements without a string "name" are skipped.
std::vector<std::string> listed_models(const json::Json& body) {
  std::vector<std::string> names;
  // A wrongly shaped JSON body gives an empty list, not nothing, so the server still counts as
  // answering.
  if (!body.is_object()) return names;
  auto it = body.find("models");
  if (it == body.end() || !it->is_array()) return names;
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

// `ollama_ok` and `models` from the server, or nothing when it does not answer usefully.
std::optional<std::vector<std::string>> probe_models(std::string_view base_url) {
  std::string url = ollama_root(base_url) + "/api/tags";
  if (!is_http_url(url)) return std::nullopt;
  http::Request request;
  request.url = std::move(url);
  request.total_limit = kProbeLimit;
  // No stop token is passed; the call blocks for at most kProbeLimit.
  auto response = http::local_client()->send(std::move(request));
  if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
  bool truncated = false;
  auto body = response->read_to_end(kTagsBodyLimit, &truncated);
  // A body cut at kTagsBodyLimit counts as unreadable, like a read error.
  if (!body || truncated) return std::nullopt;
  auto value = json::parse_strict(*body, {.reject_duplicate_keys = false});
  if (!value) return std::nullopt;
  return listed_models(*value);
}

}  // namespace

bool is_whisper_model_file(std::string_view name) {
  return std::ranges::find(kWhisperModelFiles, name) != kWhisperModelFiles.end();
}

Result<fs::path> model_path(std::string_view name) {
  auto dir = paths::app_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "models" / std::string(name);
}

std::string ollama_root(std::string_view base_url) {
  std::string root(base_url);
  drop_trailing(root, '/');
  while (root.ends_with("/v1")) root.resize(root.size() - 3);
  drop_trailing(root, '/');
  return root;
}

bool is_http_url(std::string_view url) {
  auto scheme_is = [&](std::string_view scheme) {
    return url.size() > scheme.size() &&
           std::ranges::equal(url.substr(0, scheme.size()), scheme, [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
           });
  };
  return scheme_is("http://") || scheme_is("https://");
}

std::string path_text(const fs::path& path) {
  return text::from_utf8_lossy(path.native());
}

// The error-code overload makes a failed status read return false instead of throwing.
bool is_existing_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

json::Json to_json(const SetupStatus& s) {
  return json::Json::object({
      {"whisper_ok", s.whisper_ok},
      {"whisper_path", s.whisper_path},
      {"ollama_ok", s.ollama_ok},
      {"models", s.models},
  });
}

Result<SetupStatus> setup_check(std::string_view base_url, std::string_view whisper_path) {
  SetupStatus status;
  const std::string_view given = text::trim(whisper_path);
  // A non-empty given path that is not an existing file is dropped without notice, and the search
  // below runs instead.
  if (!given.empty() && is_existing_file(fs::path(std::string(given)))) {
    status.whisper_ok = true;
    status.whisper_path = std::string(given);
  } else {
    std::optional<fs::path> chosen;
    for (std::string_view name : kWhisperModelFiles) {
      // TRY returns the missing app-data error at once, before any further name is tried.
      auto path = TRY(model_path(name));
      if (is_existing_file(path)) {
        chosen = std::move(path);
        break;
      }
    }
    // With no known file present, the default file's path is reported, and the check below makes
    // whisper_ok false.
    if (!chosen) {
      chosen = TRY(model_path(kDefaultWhisperModel));
    }
    status.whisper_ok = is_existing_file(*chosen);
    status.whisper_path = path_text(*chosen);
  }

  // A server that does not answer leaves ollama_ok false and models empty; this is not an error.
  if (auto models = probe_models(base_url)) {
    status.ollama_ok = true;
    status.models = std::move(*models);
  }
  return status;
}

void emit_setup_progress(EventSink& events, std::string_view task, std::optional<std::uint8_t> pct,
                         std::string_view msg) {
  send_event(events, kSetupProgress,
             json::Json::object({{"task", task}, {"pct", json::or_null(pct)}, {"msg", msg}}));
}

}  // namespace tolm::provision
