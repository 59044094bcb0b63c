#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "assist/answer_state.h"
#include "assist/attempts.h"
#include "base/rt.h"

// The running interview notes: after each finished answer a background task asks a small model
// to merge the newest exchange into them, one task at a time.
namespace tolm::assist {

extern const std::string_view kDigestSystemPrompt;
inline constexpr std::size_t kDigestQuestionChars = 600;
inline constexpr std::size_t kDigestAnswerChars = 2500;
inline constexpr std::size_t kDigestReplyBytes = 8000;
inline constexpr std::chrono::seconds kDigestLimit{45};

struct DigestJob {
  std::string question;
  std::string answer;
  std::string local_base_url;
  std::string local_fast_model;
  // The request kept everything on this machine: no cloud provider is asked.
  bool local_only = false;
};

struct DigestBackend {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  bool local = false;
  friend bool operator==(const DigestBackend&, const DigestBackend&) = default;
};

// The provider table's note writers by rank, the first with a stored key (its digest model, else
// its default one), found through `dir`; else the local fast model.
DigestBackend choose_digest_backend(const DigestJob& job, const ProviderDirectory& dir);

std::string digest_user_message(std::string_view notes, std::string_view question,
                                std::string_view answer);

// The task body: waits its turn on the digest lock, asks the model and replaces the notes.
// `limit` is the deadline over the whole request (45 s in the program).
void update_interview_digest(AnswerState& state, const DigestJob& job, const ProviderDirectory& dir,
                             std::stop_token stop, rt::Clock::duration limit = kDigestLimit);

// Runs the update detached; returns at once.
void spawn_digest_task(std::shared_ptr<AnswerState> state, DigestJob job, ProviderDirectory dir);

}  // namespace tolm::assist
