#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/locks.h"
#include "store/recording.h"

namespace tolm::assist {

struct CachedAnswer {
  std::string provider;
  std::string model;
  std::string answer;
};

struct Exchange {
  std::string question;
  std::string answer;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

inline constexpr std::size_t kRecentLimit = 4;
inline constexpr std::size_t kLatencyLimit = 100;
inline constexpr std::size_t kDigestLimitChars = 1400;

// The answer side's live state: the conversation memory, the context documents, the answer
// figures and the cancel epoch, beside the store that finished answers go to.
struct AnswerState : store::Recording {
  FifoMutex<std::unordered_map<std::uint64_t, CachedAnswer>> answer_cache;
  FifoMutex<std::vector<Exchange>> recent;
  FifoMutex<std::string> digest;
  FifoMutex<std::monostate> digest_lock;
  PlainMutex<std::map<std::string, std::string>> context;
  PlainMutex<std::vector<std::uint64_t>> answer_latencies;
  PlainMutex<std::map<std::string, std::uint64_t>> key_rotation;
  CancelEpoch cancel;
};

// Keeps `recent` within its bound: an answer to the same question as the last pair replaces
// that pair; otherwise the oldest pair goes when a fifth arrives.
inline void push_recent(std::vector<Exchange>& recent, Exchange exchange) {
  if (!recent.empty() && recent.back().question == exchange.question) {
    recent.back() = std::move(exchange);
    return;
  }
  recent.push_back(std::move(exchange));
  if (recent.size() > kRecentLimit) recent.erase(recent.begin());
}
// Keeps at most the newest 100 latencies.
inline void push_latency(std::vector<std::uint64_t>& latencies, std::uint64_t ms) {
  latencies.push_back(ms);
  if (latencies.size() > kLatencyLimit) latencies.erase(latencies.begin());
}

}  // namespace tolm::assist
