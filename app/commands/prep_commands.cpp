/*
 * Runs the commands for the context documents, job-description coverage, packs, setup checks,
 * model downloads and the code-host fetch, and declares the table that gives each command its
 * name, argument kinds and mode. Each context document is kept twice: as a file per kind, written
 * through `prep`, and as an entry in an in-memory map in the shared state, reached only through
 * `with`. Setting or clearing a kind updates both copies. Downloads and fetches get the task's
 * stop token, so stopping the dispatcher can cut them short.
 */
#include <fmt/format.h>

#include <utility>

#include "app/commands/blocking.h"
#include "app/commands/commands.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/rt.h"
#include "base/text.h"
#include "prep/context.h"
#include "prep/keywords.h"
#include "prep/packs.h"
#include "provision/github.h"
#include "provision/model_download.h"
#include "provision/ollama.h"
#include "provision/setup_check.h"

namespace tolm::app::commands {

namespace {

// The document to store: a usable path wins over pasted text; file reading runs on the blocking
// pool.
Result<std::string> context_source(const Inputs& in, const std::optional<std::string>& path,
                                   const std::optional<std::string>& pasted) {
  // A path wins even when text is also given, and a path of only whitespace falls through to the
  // pasted text: path "  " with text " abc " stores "abc". The path itself is passed on untrimmed.
  if (path && !text::trim(*path).empty()) {
    return on_blocking_pool(
        in, [p = *path]() -> Result<std::string> { return prep::read_context_file(p); });
  }
  if (pasted && !text::trim(*pasted).empty()) return std::string(text::trim(*pasted));
  return fail("provide a file path or pasted text");
}

Outcome context_set(Inputs& in) {
  const std::string& kind = in.text("kind");
  // The kind is checked before any file is read, so an unknown kind never reaches the file write
  // or the map.
  if (!prep::is_context_kind(kind)) return fail(fmt::format("unknown context kind '{}'", kind));
  auto source = TRY(context_source(in, in.opt_text("path"), in.opt_text("text")));
  std::string document = prep::finish_document(source);
  // The file is written before the map entry is set, and a failing write leaves the map unchanged.
  prep::write_context_file(kind, document);
  // Counted before the document is moved into the map on the next line; after the move it would be
  // empty.
  const std::size_t count = text::char_count(document);
  in.state().context.with([&](auto& docs) { docs[kind] = std::move(document); });
  return json::Json(count);
}

Outcome context_get(Inputs& in) {
  return in.state().context.with([](const auto& docs) {
    json::Json counts = json::Json::object();
    // Only the fixed kinds are reported, and a kind with no document is left out rather than given
    // zero.
    for (std::string_view kind : prep::kContextKinds)
      if (auto it = docs.find(std::string(kind)); it != docs.end())
        counts[std::string(kind)] = text::char_count(it->second);
    return counts;
  });
}

Outcome context_clear(Inputs& in) {
  const std::string& kind = in.text("kind");
  // The kind is not validated here, and erasing a key that is not in the map does nothing.
  in.state().context.with([&](auto& docs) { docs.erase(kind); });
  prep::remove_context_file(kind);  // touches no file for a text that is not a kind
  return json::Json(nullptr);
}

Outcome jd_coverage(Inputs& in) {
  const std::string& answer = in.text("answer");
  return in.state().context.with([&](const auto& docs) -> json::Json {
    auto it = docs.find("jd");
    // Null tells the caller that no job description is stored, either because none was set or
    // because it is empty.
    if (it == docs.end() || it->second.empty()) return nullptr;
    return prep::to_json(prep::jd_coverage(it->second, answer));
  });
}

Outcome packs_list(Inputs&) {
  // Fails when the app data directory cannot be found, so no pack list is read.
  auto dir = TRY(paths::app_data_dir());
  return prep::to_json(prep::list_packs(dir));
}

Outcome setup_check(Inputs& in) {
  auto status = TRY(provision::setup_check(in.text("baseUrl"), in.text("whisperPath")));
  return provision::to_json(status);
}

Outcome whisper_download(Inputs& in) {
  // Without a model argument the default Whisper model name is used.
  const std::string name =
      in.opt_text("model").value_or(std::string(provision::kDefaultWhisperModel));
  auto path =
      TRY(provision::whisper_download(in.app().events(), name, provision::model_site(), in.stop()));
  return json::Json(std::move(path));
}

Outcome ollama_pull(Inputs& in) {
  TRY(provision::ollama_pull(in.app().events(), in.text("baseUrl"), in.text("model"), in.stop()));
  return json::Json(nullptr);
}

Outcome github_fetch(Inputs& in) {
  auto digest =
      TRY(provision::github_fetch(in.text("user"), provision::kCodeHostApiBase, in.stop()));
  return json::Json(std::move(digest));
}

Outcome open_ollama_site(Inputs&) {
  TRY(process::open_in_browser(std::string(provision::kOllamaDownloadPage)));
  return json::Json(nullptr);
}

}  // namespace

std::span<const Command> prep_commands() {
  using enum ArgKind;
  // Built once on first call and returned as a span over static storage; the dispatcher looks
  // commands up in it by name.
  static const Command commands[] = {
      {.name = "setup_check",
       .mode = Mode::Async,
       .args = {{"baseUrl", Text}, {"whisperPath", Text}},
       .body = setup_check},
      {.name = "whisper_download",
       .mode = Mode::Async,
       .args = {{"model", OptText}},
       .body = whisper_download},
      {.name = "ollama_pull",
       .mode = Mode::Async,
       .args = {{"baseUrl", Text}, {"model", Text}},
       .body = ollama_pull},
      {.name = "github_fetch", .mode = Mode::Async, .args = {{"user", Text}}, .body = github_fetch},
      {.name = "context_set",
       .mode = Mode::Async,
       .args = {{"kind", Text}, {"path", OptText}, {"text", OptText}},
       .body = context_set},
      {.name = "context_get", .body = context_get},
      {.name = "context_clear", .args = {{"kind", Text}}, .body = context_clear},
      {.name = "jd_coverage", .args = {{"answer", Text}}, .body = jd_coverage},
      {.name = "packs_list", .body = packs_list},
      {.name = "open_ollama_site", .body = open_ollama_site},
  };
  return commands;
}

}  // namespace tolm::app::commands
