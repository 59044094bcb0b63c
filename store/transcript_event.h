#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::store {

// Who spoke a transcript line: system audio is the interviewer, the microphone the candidate.
enum class Speaker : std::uint8_t { Interviewer = 0, Candidate = 1 };

enum class TranscriptKind { Partial = 0, Final = 1 };

// One transcript line as the listening session emits it and hands it to the store.
struct TranscriptEvent {
  Speaker channel = Speaker::Interviewer;
  std::string text;
  TranscriptKind kind = TranscriptKind::Final;
  std::uint64_t ts_ms = 0;   // audio clock: ms of captured samples at the line's start
  std::uint64_t end_ms = 0;  // audio clock at its end; not stored
};

// The stored forms are the capitalised names; events on the page keep the lower-case ones.
inline std::string_view stored_name(Speaker s) {
  return s == Speaker::Candidate ? "Candidate" : "Interviewer";
}
inline std::string_view stored_name(TranscriptKind k) {
  return k == TranscriptKind::Final ? "Final" : "Partial";
}

}  // namespace tolm::store
