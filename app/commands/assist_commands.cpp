/*
 * Defines the assist command group: generating an answer, showing and keeping an answer the page
 * already holds, showing a held answer again, cancelling, and warming a model or a connection.
 * Each body reads its arguments from Inputs and shares the AppState pointer. assist_generate and
 * assist_commit give that state to detached_digest, which starts digest work through
 * spawn_digest_task with the system provider directory. Answers are shown to every window with the
 * events started, text and done, in that order.
 */
#include "app/commands/commands.h"
#include "assist/attempts.h"
#include "assist/digest.h"
#include "assist/events.h"
#include "assist/generate.h"
#include "assist/warm_up.h"
#include "store/session_store.h"

namespace tolm::app::commands {

namespace {

// Captures the shared state pointer by value, so the digest task holds its own reference once the
// command has returned.
std::function<void(assist::DigestJob)> detached_digest(std::shared_ptr<AppState> state) {
  return [state = std::move(state)](assist::DigestJob job) {
    assist::spawn_digest_task(state, std::move(job), assist::ProviderDirectory::system());
  };
}

Outcome assist_generate(Inputs& in) {
  // A bad record returns its error as the outcome before anything else runs.
  auto args = TRY(in.read_record("args", assist::read_assist_args));
  const auto& state = in.shared_state();
  assist::GenerateEnv env{
      .state = state,
      .sink = in.app().events(),
      .window = in.window(),
      .providers = assist::ProviderDirectory::system(),
      .digest = detached_digest(state),
  };
  // An error from generate_answer becomes the command's outcome, and only a finished answer is
  // returned as JSON.
  auto answer = TRY(assist::generate_answer(args, env, in.stop()));
  return json::Json(std::move(answer));
}

// A finished answer the page already holds, shown and recorded like a generated one.
Outcome assist_commit(Inputs& in) {
  const std::string& question = in.text("question");
  const std::string& answer = in.text("answer");
  const std::string& provider = in.text("provider");
  const std::string& model = in.text("model");
  const auto& state = in.shared_state();
  // Labelled as what wrote it: a follow-up answered in advance by the local endpoint is local.
  const std::string backend = provider == assist::kLocalProviderId ? "local" : "cloud";
  const assist::EventTarget everyone{in.app().events(), in.window(),
                                     assist::EventRoute::AllWindows};
  // These are the same three events a streamed answer gets, with the whole answer sent as a single
  // token.
  assist::emit_assist_started(everyone, {backend, provider, model, question});
  assist::emit_assist_text_event(everyone, assist::kAssistToken, answer);
  assist::emit_assist_done(everyone, {0, backend, provider, model, question});
  // The answer is kept after the events are sent, so the windows already show it when it is
  // stored.
  assist::keep_answer(*state, {question, answer}, provider, model, detached_digest(state),
                      {question, answer, in.text("localBaseUrl"), in.text("localFastModel"), false},
                      in.stop());
  return json::Json(nullptr);
}

Outcome assist_reveal(Inputs& in) {
  const std::string& given = in.text("backend");
  // Only "local" and "cache" pass as given. Anything else, an empty text included, shows as cloud.
  const std::string backend = given == "local" || given == "cache" ? given : "cloud";
  const std::string& question = in.text("question");
  const std::string& provider = in.text("provider");
  const std::string& model = in.text("model");
  const assist::EventTarget everyone{in.app().events(), in.window(),
                                     assist::EventRoute::AllWindows};
  assist::emit_assist_started(everyone, {backend, provider, model, question});
  assist::emit_assist_text_event(everyone, assist::kAssistToken, in.text("answer"));
  assist::emit_assist_done(everyone, {0, backend, provider, model, question});
  return json::Json(nullptr);
}

Outcome assist_cancel(Inputs& in) {
  // Cancels through the shared state's cancel rather than this command's stop token.
  in.state().cancel.cancel();
  return json::Json(nullptr);
}

Outcome warm_model(Inputs& in) {
  // answerMode may be absent, and even when present may read as no mode; value_or turns the absent
  // case into the same nullopt.
  auto mode = TRY(in.read_opt_record("answerMode", assist::read_interview_mode));
  assist::WarmModelRequest request{
      .base_url = in.text("baseUrl"),
      .model = in.text("model"),
      .mode = mode.value_or(std::nullopt),
      .persona = in.opt_text("persona").value_or(""),
  };
  TRY(assist::warm_model(in.state(), request, in.stop()));
  return json::Json(nullptr);
}

Outcome warm_connection(Inputs& in) {
  // The command answers null in every case, whatever the warm-up did.
  assist::warm_connection(in.text("provider"), in.stop());
  return json::Json(nullptr);
}

}  // namespace

std::span<const Command> assist_commands() {
  using enum ArgKind;
  // The long-running bodies are Async. assist_generate and assist_reveal are marked to read the
  // caller's window, which their event targets use.
  static const Command commands[] = {
      {.name = "warm_model",
       .mode = Mode::Async,
       .args = {{"baseUrl", Text}, {"model", Text}, {"answerMode", OptMode}, {"persona", OptText}},
       .body = warm_model},
      {.name = "warm_connection",
       .mode = Mode::Async,
       .args = {{"provider", Text}},
       .body = warm_connection},
      {.name = "assist_generate",
       .mode = Mode::Async,
       .window = CallerWindow::Read,
       .args = {{"args", AnswerRequest}},
       .body = assist_generate},
      {.name = "assist_commit",
       .mode = Mode::Async,
       .args = {{"question", Text},
                {"answer", Text},
                {"provider", Text},
                {"model", Text},
                {"localBaseUrl", Text},
                {"localFastModel", Text}},
       .body = assist_commit},
      {.name = "assist_reveal",
       .window = CallerWindow::Read,
       .args = {{"question", Text},
                {"answer", Text},
                {"backend", Text},
                {"provider", Text},
                {"model", Text}},
       .body = assist_reveal},
      {.name = "assist_cancel", .body = assist_cancel},
  };
  return commands;
}

}  // namespace tolm::app::commands
