#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "assist/answer_state.h"
#include "assist/assist_args.h"
#include "assist/attempts.h"
#include "assist/digest.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "llm/chat_stream.h"
#include "llm/llm_client.h"
#include "llm/openai_compatible.h"

// One answer request from start to finish: the backends raced, the reply streamed to the page,
// and the finished answer stored, remembered, cached and digested.
namespace tolm::assist {

inline constexpr std::chrono::milliseconds kStagger{1500};
inline constexpr std::chrono::milliseconds kBareStagger{3600000};
inline constexpr std::size_t kAnswerCeilingBytes = 20000;
inline constexpr std::string_view kStoppedNote = "stopped";
inline constexpr std::string_view kCappedNote = "capped \u2014 answer hit the length ceiling";
inline constexpr std::string_view kCutShortNote =
    "cut short \u2014 the connection closed before the answer was complete";

struct GenerateEnv {
  std::shared_ptr<AnswerState> state;
  EventSink& sink;
  std::string window;  // the invoking window's label
  ProviderDirectory providers = ProviderDirectory::system();
  // Starts the digest of a finished answer (detached in the program).
  std::function<void(DigestJob)> digest;
};

// The stream of one attempt, waiting at most `limit` for it to open.
Result<llm::ChatStream> start_backend_stream(const llm::LlmClient& client, llm::ChatRequest request,
                                             std::chrono::seconds limit, bool local,
                                             std::stop_token stop);

// A finished answer kept as every answer is: stored under the session being recorded,
// remembered among the recent exchanges, and handed to `digest` as `job` (none: not digested).
void keep_answer(AnswerState& state, const Exchange& exchange, std::string_view provider,
                 std::string_view model, const std::function<void(DigestJob)>& digest,
                 DigestJob job, std::stop_token stop);

// The answer text (empty for a swallowed rephrase; without the note when stopped or capped), or
// the error text the page is given.
Result<std::string> generate_answer(const AssistArgs& args, GenerateEnv& env, std::stop_token stop);

}  // namespace tolm::assist
