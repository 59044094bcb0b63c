#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolm::speech {

// Interviewer: the system's audio output (loopback); Candidate: the microphone.
enum class Speaker : std::uint8_t { Interviewer = 0, Candidate = 1 };

inline std::string_view speaker_name(Speaker s) {
  return s == Speaker::Candidate ? "Candidate" : "Interviewer";
}

// One transcript result; times in milliseconds of the stream's audio time.
struct SegmentResult {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  Speaker speaker = Speaker::Interviewer;
  bool is_final = false;
  friend bool operator==(const SegmentResult&, const SegmentResult&) = default;
};

}  // namespace tolm::speech
