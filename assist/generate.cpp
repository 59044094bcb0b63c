#include "assist/generate.h"

#include <fmt/format.h>

#include "assist/answer_cache.h"
#include "assist/events.h"
#include "assist/hedge.h"
#include "assist/prompt.h"
#include "assist/reply_mode.h"
#include "base/log.h"
#include "base/stop_link.h"
#include "base/text.h"
#include "store/session_store.h"

namespace tolm::assist {

namespace {

constexpr std::string_view kPrefix = "tavik assist: ";

std::string_view mode_label(BackendMode mode) {
  switch (mode) {
    case BackendMode::Local:
      return "Local";
    case BackendMode::Cloud:
      return "Cloud";
    case BackendMode::Auto:
      break;
  }
  return "Auto";
}

std::uint64_t elapsed_ms(rt::Clock::time_point start) {
  const auto now = rt::Clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

bool blank(std::string_view s) {
  return text::trim(s).empty();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The line that closes a code block still open at the end of `text`: its opening line's
// indentation and opening run (a fence closes only with a run of its mark at least as long and
// nothing but white space after it); nothing when none is open. A block opened inside a list
// item or a quote keeps its indentation, so the line closes it there.
std::optional<std::string> open_fence(std::string_view text) {
  std::optional<std::string> open;
  for (std::string_view line : text::split_lines(text)) {
    std::size_t at = 0;
    while (at < line.size() && at < 3 && line[at] == ' ') ++at;
    const char mark = at < line.size() ? line[at] : '\0';
    if (mark != '`' && mark != '~') continue;
    std::size_t run = at;
    while (run < line.size() && line[run] == mark) ++run;
    if (run - at < 3) continue;
    const std::string_view rest = line.substr(run);
    if (!open) {
      // A backtick fence's info holds no backtick.
      if (mark == '`' && rest.find('`') != std::string_view::npos) continue;
      open = std::string(line.substr(0, run));
      continue;
    }
    const std::size_t opened = open->size() - open->find_first_not_of(' ');
    if ((*open)[open->size() - 1] == mark && run - at >= opened && blank(rest)) open.reset();
  }
  return open;
}

// The closing note of an answer cut short, after the code block it ends in is closed, so that
// the note does not show as code.
std::string note_token(std::string_view answer, std::string_view note) {
  std::string out;
  if (auto fence = open_fence(answer)) {
    if (!answer.empty() && answer.back() != '\n') out += '\n';
    out += *fence;
  }
  return out + fmt::format("\n\n*({})*", note);
}

// One attempt as the hedge starts it: the request built now, one retry after a rate limit.
Result<llm::ChatStream> run_attempt(const AssistArgs& args, const PromptInputs& inputs,
                                    const llm::ResolvedProvider& attempt, std::stop_token stop) {
  llm::ChatRequest request = build_attempt_request(args, inputs, attempt);
  const auto client =
      llm::new_llm_client(attempt.base_url, attempt.api_key, "OpenAI-compatible", attempt.local);
  const auto limit = start_limit(attempt, args.bare);
  log::line(kPrefix, fmt::format("requesting {} / {} at {}", attempt.id, attempt.model,
                                 url_for_log(attempt.base_url)));
  auto opened = start_backend_stream(client, request, limit, attempt.local, stop);
  if (opened || opened.error().http_status() != 429) return opened;
  const auto delay = rate_limit_delay(opened.error().text());
  if (!delay || *delay > kMaxRateLimitWait) return opened;
  log::line(kPrefix, fmt::format("{} rate-limited, retrying in {:.1f}s", attempt.id, *delay));
  const auto wait =
      std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(*delay + 0.3));
  if (!rt::sleep_for(wait, stop)) return opened;
  return start_backend_stream(client, std::move(request), limit, attempt.local, stop);
}

void record_exchange(AnswerState& state, const std::string& question, const std::string& answer,
                     std::stop_token stop) {
  auto recent = state.recent.lock(stop);
  if (recent) push_recent(**recent, {question, answer});
}

// The answer this request gave before, shown again as it was; nothing when there is none.
std::optional<std::string> answer_from_cache(AnswerState& state, const AssistArgs& args,
                                             std::uint64_t key, const EventTarget& target,
                                             std::stop_token stop) {
  std::optional<CachedAnswer> hit;
  if (auto cache = state.answer_cache.lock(stop)) {
    if (auto it = (*cache)->find(key); it != (*cache)->end()) hit = it->second;
  }
  if (!hit) return std::nullopt;
  log::line(kPrefix, "cache hit");
  record_exchange(state, args.question, hit->answer, stop);
  emit_assist_started(target, {"cache", hit->provider, hit->model, args.question});
  emit_assist_text_event(target, kAssistToken, hit->answer);
  emit_assist_done(target, {0, "cache", hit->provider, hit->model, args.question});
  return hit->answer;
}

// An opened stream and the first item read from it (none: it ended at once).
struct OpenedStream {
  llm::ChatStream stream;
  std::optional<llm::ChatItem> first;
};

// Starts every attempt, staggered, and keeps the first stream that opens, unless its first item
// is an error (a provider that answers 200 and then reports a failure in the stream): that
// attempt fails like any other and the next one goes on. The user's Stop also ends attempts
// still waiting for their stream to open, and closes their connections.
HedgeOutcome<OpenedStream> race_attempts(const AssistArgs& args, const PromptInputs& inputs,
                                         const std::vector<llm::ResolvedProvider>& attempts,
                                         std::stop_token stop, std::stop_token user_stop) {
  std::vector<std::string> ids;
  for (const auto& a : attempts) ids.push_back(a.id);
  // Losing attempts may still be winding down after this request has ended: they hold their
  // own copy of what they read.
  struct Race {
    AssistArgs args;
    PromptInputs inputs;
    std::vector<llm::ResolvedProvider> attempts;
  };
  auto race = std::make_shared<const Race>(Race{args, inputs, attempts});
  rt::StopLink starting(stop, user_stop);
  return hedged_start<OpenedStream>(
      ids,
      [race](std::size_t i, std::stop_token attempt_stop) -> Result<OpenedStream> {
        auto opened = run_attempt(race->args, race->inputs, race->attempts[i], attempt_stop);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return OpenedStream{std::move(*opened), std::nullopt};
      },
      args.bare ? kBareStagger : kStagger, starting.token(),
      [](OpenedStream& opened, std::stop_token check_stop) -> Result<void> {
        opened.first = opened.stream.next(check_stop);
        if (opened.first && !*opened.first) return std::unexpected(opened.first->error());
        return {};
      });
}

void forward_reply(const EventTarget& target, const ReplyReader::Output& out) {
  if (out.decided && *out.decided != ReplyMode::Answered)
    emit_assist_mode(
        target, *out.decided == ReplyMode::Append ? AnswerRelation::Append : AnswerRelation::New);
  if (out.token) emit_assist_text_event(target, kAssistToken, *out.token);
}

// Reads the winning stream into `reader`, forwarding the reply as it comes, until it ends, the
// user stops it or it reaches the ceiling; the note for a reply cut short (also when the stream
// itself cut it, at a line too long to hold).
Result<std::optional<std::string_view>> stream_reply(OpenedStream& opened, ReplyReader& reader,
                                                     const AssistArgs& args, AnswerState& state,
                                                     const EventTarget& target,
                                                     const CancelEpoch::Seen& seen,
                                                     std::stop_token stop) {
  // A wait on the stream ends at once on the user's Stop or the task's abort.
  rt::StopLink waiting(stop, seen.stop);
  std::optional<std::string_view> note;
  llm::ChatStream& stream = opened.stream;
  bool first = true;
  while (!note) {
    auto item = first ? std::move(opened.first) : stream.next(waiting.token());
    first = false;
    if (!item) {
      if (stream.cut_short())
        note = kCappedNote;
      else if (stream.broke_off())
        note = kCutShortNote;
      break;
    }
    if (!*item) {
      if (state.cancel.cancelled_since(seen.epoch)) {
        note = kStoppedNote;
        break;
      }
      if (stop.stop_requested()) return fail("request cancelled");
      emit_assist_text_event(target, kAssistError, item->error().display());
      return std::unexpected(item->error());
    }
    auto out = reader.push(**item);
    // The piece that crosses the ceiling is sent up to it: one piece may hold all of a long reply
    // (a server that sends it whole, or the reasoning shown when no answer came).
    const bool over = !args.bare && reader.answer().size() > kAnswerCeilingBytes;
    if (over && out.token)
      out.token->resize(out.token->size() - reader.cut_to(kAnswerCeilingBytes));
    forward_reply(target, out);
    if (state.cancel.cancelled_since(seen.epoch))
      note = kStoppedNote;
    else if (over)
      note = kCappedNote;
  }
  return note;
}

}  // namespace

Result<llm::ChatStream> start_backend_stream(const llm::LlmClient& client, llm::ChatRequest request,
                                             std::chrono::seconds limit, bool local,
                                             std::stop_token stop) {
  rt::StopLink link(stop);
  link.arm_deadline(limit);
  auto opened = llm::stream_chat_completion(client, std::move(request), link.token());
  if (!opened && link.expired() && !stop.stop_requested()) {
    return std::unexpected(AppError::provider(fmt::format(
        "timed out starting the stream ({}s){}", limit.count(),
        local ? " \u2014 is the endpoint up and the model still loading? Try `ollama ps`" : "")));
  }
  return opened;
}

void keep_answer(AnswerState& state, const Exchange& exchange, std::string_view provider,
                 std::string_view model, const std::function<void(DigestJob)>& digest,
                 DigestJob job, std::stop_token stop) {
  if (state.store) {
    std::optional<std::int64_t> session;
    if (auto id = state.store_session_id.lock(stop)) session = **id;
    auto stored = rt::await(
        state.store->insert_answer(session, exchange.question, exchange.answer, provider, model),
        stop);
    if (stored && !*stored)
      log::line(kPrefix, fmt::format("answer not stored: {}", stored->error()));
  }
  record_exchange(state, exchange.question, exchange.answer, stop);
  if (digest) digest(std::move(job));
}

Result<std::string> generate_answer(const AssistArgs& args, GenerateEnv& env,
                                    std::stop_token stop) {
  AnswerState& state = *env.state;
  const auto started_at = rt::Clock::now();
  // Only a Stop pressed from here on concerns this answer.
  const CancelEpoch::Seen seen = state.cancel.seen();
  const EventTarget target{env.sink, env.window, route_for(args)};
  log::line(kPrefix, fmt::format("start (mode {})", mode_label(args.mode)));

  // Keys are read only when cloud attempts can run at all.
  CloudAttempts cloud;
  if (args.mode != BackendMode::Local)
    cloud = cloud_attempts(cloud_slot_list(args), env.providers, state.key_rotation);
  log::line(kPrefix, "keyring checked");
  const std::vector<llm::ResolvedProvider> attempts = order_attempts(args, cloud.attempts);

  auto inputs = prepare_prompt(args, state, stop);
  if (!inputs) return fail("request cancelled");

  if (attempts.empty()) {
    if (cloud.errors.empty()) return fail(no_attempt_reason(args, cloud));
    const std::string message = "no backend could answer \u2014 " + join(cloud.errors, "; ");
    emit_assist_text_event(target, kAssistError, message);
    return fail(message);
  }

  const llm::ResolvedProvider& first = attempts.front();
  const std::uint64_t key = cache_key({
      .question = args.question,
      .provider = first.id,
      .model = first.model,
      .answer_mode = args.answer_mode,
      .history = inputs->history,
      .context = blocks_for(*inputs, first.traits, first.local).context,
      .images = args.images,
      .bare = args.bare,
      .chat = args.chat,
  });

  if (!args.speculative) {
    if (auto cached = answer_from_cache(state, args, key, target, stop)) return std::move(*cached);
  }

  auto raced = race_attempts(args, *inputs, attempts, stop, seen.stop);
  std::vector<std::string> errors = std::move(cloud.errors);
  errors.insert(errors.end(), raced.errors.begin(), raced.errors.end());
  if (!raced.winner) {
    if (stop.stop_requested()) return fail("request cancelled");
    if (state.cancel.cancelled_since(seen.epoch)) {
      // Nothing was shown: the answer ends as one stopped before its first words does.
      log::line(kPrefix, "stopped before a stream opened");
      emit_assist_done(target, {elapsed_ms(started_at), first.local ? "local" : "cloud", first.id,
                                first.model, args.question});
      return std::string();
    }
    const std::string message = "no backend could answer \u2014 " + join(errors, "; ");
    emit_assist_text_event(target, kAssistError, message);
    return fail(message);
  }

  const llm::ResolvedProvider& winner = attempts[raced.winner->index];
  llm::ChatStream& stream = raced.winner->stream.stream;
  log::line(kPrefix, fmt::format("stream started ({})", winner.id));
  const std::string backend = winner.local ? "local" : "cloud";
  auto done_event = [&](std::uint64_t latency, bool cut_short = false) {
    emit_assist_done(target, {latency, backend, winner.id, winner.model, args.question, cut_short});
  };
  emit_assist_started(target, {backend, winner.id, winner.model, args.question});

  ReplyReader reader(inputs->reply_rules_sent, inputs->reply_rules_sent && !args.delivered);
  const auto note =
      TRY(stream_reply(raced.winner->stream, reader, args, state, target, seen, stop));
  // A stream cut short is closed now, so the server stops generating; one that ended is released
  // on return, after its end was reported, reading what is left of its body to keep the
  // connection.
  if (!stream.finished()) {
    auto closing = std::move(raced.winner);
  }

  forward_reply(target, reader.finish());
  const std::string& answer = reader.answer();
  if (reader.mode() == ReplyMode::Answered || blank(answer)) {
    log::line(kPrefix, "rephrase swallowed (already answered)");
    done_event(elapsed_ms(started_at));
    return std::string();
  }
  if (note) {
    log::line(kPrefix, fmt::format("stream cut ({})", *note));
    emit_assist_text_event(target, kAssistToken, note_token(answer, *note));
    done_event(elapsed_ms(started_at), *note == kCutShortNote);
    return answer;
  }
  if (args.speculative) {
    const auto latency = elapsed_ms(started_at);
    log::line(kPrefix, fmt::format("done in {} ms", latency));
    done_event(latency);
    return answer;
  }

  const bool digested = !args.silent && !args.bare && env.digest;
  keep_answer(state, {args.question, answer}, winner.id, winner.model,
              digested ? env.digest : nullptr,
              {args.question, answer, args.local_base_url, args.local_fast_model,
               args.mode == BackendMode::Local},
              stop);
  if (auto cache = state.answer_cache.lock(stop))
    (**cache)[key] = CachedAnswer{winner.id, winner.model, answer};
  const auto latency = elapsed_ms(started_at);
  state.answer_latencies.with([&](auto& list) { push_latency(list, latency); });
  log::line(kPrefix, fmt::format("done in {} ms", latency));
  done_event(latency);
  return answer;
}

}  // namespace tolm::assist
