#include "app/commands/prep_commands.h"

#include <fmt/format.h>

#include <utility>

#include "app/commands/blocking.h"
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
  if (path && !text::trim(*path).empty()) {
    return on_blocking_pool(
        in, [p = *path]() -> Result<std::string> { return prep::read_context_file(p); });
  }
  if (pasted && !text::trim(*pasted).empty()) return std::string(text::trim(*pasted));
  return fail("provide a file path or pasted text");
}

Outcome context_set(Inputs& in) {
  const std::string& kind = in.text("kind");
  if (!prep::is_context_kind(kind)) return fail(fmt::format("unknown context kind '{}'", kind));
  auto source = TRY(context_source(in, in.opt_text("path"), in.opt_text("text")));
  std::string document = prep::finish_document(source);
  prep::write_context_file(kind, document);
  const std::size_t count = text::char_count(document);
  in.state().context.with([&](auto& docs) { docs[kind] = std::move(document); });
  return json::Json(count);
}

Outcome context_get(Inputs& in) {
  return in.state().context.with([](const auto& docs) {
    json::Json counts = json::Json::object();
    for (std::string_view kind : prep::kContextKinds)
      if (auto it = docs.find(std::string(kind)); it != docs.end())
        counts[std::string(kind)] = text::char_count(it->second);
    return counts;
  });
}

Outcome context_clear(Inputs& in) {
  const std::string& kind = in.text("kind");
  in.state().context.with([&](auto& docs) { docs.erase(kind); });
  prep::remove_context_file(kind);  // touches no file for a text that is not a kind
  return json::Json(nullptr);
}

Outcome jd_coverage(Inputs& in) {
  const std::string& answer = in.text("answer");
  return in.state().context.with([&](const auto& docs) -> json::Json {
    auto it = docs.find("jd");
    if (it == docs.end() || it->second.empty()) return nullptr;
    return prep::to_json(prep::jd_coverage(it->second, answer));
  });
}

Outcome packs_list(Inputs&) {
  auto dir = TRY(paths::app_data_dir());
  return prep::to_json(prep::list_packs(dir));
}

Outcome setup_check(Inputs& in) {
  auto status = TRY(provision::setup_check(in.text("baseUrl"), in.text("whisperPath")));
  return provision::to_json(status);
}

Outcome whisper_download(Inputs& in) {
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

void register_prep_commands(Bodies& bodies) {
  bodies.add("context_set", context_set);
  bodies.add("context_get", context_get);
  bodies.add("context_clear", context_clear);
  bodies.add("jd_coverage", jd_coverage);
  bodies.add("packs_list", packs_list);
  bodies.add("setup_check", setup_check);
  bodies.add("whisper_download", whisper_download);
  bodies.add("ollama_pull", ollama_pull);
  bodies.add("github_fetch", github_fetch);
  bodies.add("open_ollama_site", open_ollama_site);
}

}  // namespace tolm::app::commands
