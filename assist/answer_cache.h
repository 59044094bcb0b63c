#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "assist/answer_state.h"
#include "assist/assist_args.h"

// The key under which a finished answer is kept, so the very same request is answered again
// without a backend.
namespace tolm::assist {

// SipHash with `c` compression and `d` finalisation rounds over one message.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message,
                      int c_rounds, int d_rounds);
inline std::uint64_t siphash13(std::span<const std::uint8_t> message) {
  return siphash(0, 0, message, 1, 3);
}

// What of a request identifies its answer. The first attempt stands for the backend; the
// persona, the digest and the coding exercise are left out on purpose.
struct CacheKeyInput {
  std::string_view question;
  std::string_view provider;  // first attempt
  std::string_view model;     // first attempt
  std::optional<InterviewMode> answer_mode;
  std::span<const Exchange> history;
  std::string_view context;  // the first attempt's context block
  std::span<const std::string> images;
  bool bare = false;
  bool chat = false;
};

// The byte sequence that is hashed (exposed for tests).
std::string cache_key_bytes(const CacheKeyInput& in);
std::uint64_t cache_key(const CacheKeyInput& in);

}  // namespace tolm::assist
