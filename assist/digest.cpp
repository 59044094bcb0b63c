/*
 * Keeps the running interview notes current. update_interview_digest first takes the digest turn
 * lock so that updates run one at a time. It copies the notes out, picks a backend with
 * choose_digest_backend, and streams a low-temperature completion under a deadline. A usable reply
 * then replaces the notes, cut to kDigestLimitChars characters. spawn_digest_task runs that body
 * detached, sharing ownership of the state.
 */
#include "assist/digest.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop_link.h"
#include "base/text.h"
#include "llm/chat_stream.h"
#include "llm/llm_client.h"
#include "llm/providers.h"

namespace tolm::assist {

const std::string_view kDigestSystemPrompt =
    "You maintain compressed running notes on a live job interview, consumed by an answer "
    "generator. Update the notes with the newest exchange and output ONLY the updated notes "
    "\u2014 no preamble, no commentary.\n"
    "Format:\n"
    "STORIES USED: one line per project/story an answer has already used \u2014 name: role "
    "claimed, tech claimed, metric/outcome claimed.\n"
    "CLAIMS: standalone facts stated so far (numbers, dates, team sizes, decisions) that later "
    "answers must not contradict.\n"
    "TOPICS COVERED: comma-separated list.\n"
    "Rules: merge with the existing notes; keep every previously listed story and claim "
    "(compress wording, never drop or change meaning); stay under 1300 characters total; plain "
    "text.";

namespace {

constexpr std::string_view kPrefix = "tavik digest: ";

}  // namespace

DigestBackend choose_digest_backend(const DigestJob& job, const ProviderDirectory& dir) {
  if (!job.local_only) {
    // Rows are tried in table order. A key read that fails counts the same as no key, and the
    // first key is always used, without rotation.
    for (const auto& row : llm::digest_presets()) {
      auto keys = dir.read_keys(row.id);
      if (!keys || keys->empty()) continue;
      auto preset = dir.find(row.id);
      if (!preset) continue;
      const std::string& model = row.traits.digest_model;
      return {
          .base_url = preset->base_url,
          .model = model.empty() ? preset->default_model : model,
          .api_key = keys->front(),
          .local = false,
      };
    }
  }
  // This local fallback is also taken by cloud requests that found no keyed note writer. A blank
  // local model makes the update stop at the model check below.
  return {job.local_base_url, job.local_fast_model, std::nullopt, true};
}

std::string digest_user_message(std::string_view notes, std::string_view question,
                                std::string_view answer) {
  return fmt::format("NOTES SO FAR:\n{}\n\nNEWEST EXCHANGE:\nQ: {}\nA: {}",
                     notes.empty() ? std::string_view("(none)") : notes,
                     text::str_prefix_chars(question, kDigestQuestionChars),
                     text::str_prefix_chars(answer, kDigestAnswerChars));
}

void update_interview_digest(AnswerState& state, const DigestJob& job, const ProviderDirectory& dir,
                             std::stop_token stop, rt::Clock::duration limit) {
  // The turn is held across the whole network call. A second task therefore waits and then merges
  // into the notes the first one wrote, instead of both starting from the same old notes.
  auto turn = state.digest_lock.lock(stop);
  if (!turn) return;

  std::string notes;
  {
    auto guard = state.digest.lock(stop);
    if (!guard) return;
    // The notes are copied and their lock released so that it is not held while the model replies.
    notes = **guard;
  }

  const DigestBackend backend = choose_digest_backend(job, dir);
  if (text::trim(backend.model).empty()) return;

  llm::ChatRequest request{
      .model = backend.model,
      .messages = {{"system", std::string(kDigestSystemPrompt)},
                   {"user", digest_user_message(notes, job.question, job.answer)}},
      .images = {},
      .reasoning_effort = std::nullopt,
      .temperature = 0.2f,
      .thinking = std::nullopt,
  };
  const auto client =
      llm::new_llm_client(backend.base_url, backend.api_key, "digest", backend.local);

  // The link ends on the caller's stop or on `limit`, and expired() later tells the timeout apart
  // from a stop.
  rt::StopLink deadline(stop);
  deadline.arm_deadline(limit);
  std::string reply;
  bool failed = false;
  auto stream = llm::stream_chat_completion(client, std::move(request), deadline.token());
  if (!stream) {
    failed = true;
  } else {
    // The size is checked before each read, so the reply can exceed 8000 bytes by one piece.
    // Reading then stops and the partial reply is still used.
    while (reply.size() <= kDigestReplyBytes) {
      auto item = stream->next(deadline.token());
      if (!item || !*item) break;  // the end, or an error: what came so far is the reply
      reply += **item;
    }
  }
  // On a stop the notes are left as they were, without a log line.
  if (stop.stop_requested()) return;
  // On a timeout even the text that had already arrived is discarded.
  if (failed || deadline.expired()) {
    log::line(kPrefix, "update skipped (backend unavailable)");
    return;
  }

  const std::string_view trimmed = text::trim(reply);
  // A reasoning-only reply is the client's fallback text, not notes.
  if (trimmed.empty() || trimmed.starts_with("*(no final answer") ||
      trimmed.starts_with("*(ran out of"))
    return;
  // The cut counts characters, not bytes, so a multi-byte character is not split.
  const std::string_view kept = text::str_prefix_chars(trimmed, kDigestLimitChars);
  {
    auto guard = state.digest.lock(stop);
    if (!guard) return;
    **guard = std::string(kept);
  }
  log::line(kPrefix, fmt::format("updated ({} chars)", text::char_count(kept)));
}

void spawn_digest_task(std::shared_ptr<AnswerState> state, DigestJob job, ProviderDirectory dir) {
  // The lambda owns the shared state and moved copies of the job and directory, so they stay valid
  // after the request that spawned it returns.
  rt::spawn([state = std::move(state), job = std::move(job), dir = std::move(dir)](
                std::stop_token stop) { update_interview_digest(*state, job, dir, stop); });
}

}  // namespace tolm::assist
