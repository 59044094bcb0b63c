/*
 * Fake streaming chat servers and helpers for reading back what they received. answer_reply turns
 * text pieces into chat-completion SSE events closed by the end marker. ChatPeer wraps a
 * FakeHttpPeer whose responder logs each arrival time under a lock and then hands the request and
 * its arrival index to the caller's function; preset() makes that peer usable as a provider.
 * table_directory serves presets and key lists from fixed tables for code that takes a
 * ProviderDirectory, and the message helpers parse a recorded request body.
 */
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assist/attempts.h"
#include "base/json.h"
#include "llm/providers.h"
#include "tests/support/http/fake_http.h"

// Fake chat servers for the answer tests: replies in the streaming format, and a log of when
// each request arrived.
namespace tolm::assist::testing {

using test::Chunk;
using test::FakeHttpPeer;
using test::RecordedRequest;
using test::Reply;

// One SSE event per piece, then the end marker.
inline Reply answer_reply(const std::vector<std::string>& pieces) {
  // Each piece becomes `{"choices":[{"delta":{"content":piece}}]}`. "[DONE]" is appended last, so
  // shrinking `chunks` afterwards drops the end marker first.
  std::vector<std::string> payloads;
  for (const auto& p : pieces) {
    json::Json delta = json::Json::object();
    delta["content"] = p;
    json::Json choice = json::Json::object();
    choice["delta"] = std::move(delta);
    json::Json event = json::Json::object();
    event["choices"] = json::Json::array({std::move(choice)});
    payloads.push_back(event.dump());
  }
  payloads.push_back("[DONE]");
  return Reply::sse(payloads);
}

// Plain-text error reply whose body defaults to "nope". Headers such as Retry-After can be passed
// in.
inline Reply status_reply(std::uint16_t status, test::HeaderList headers = {},
                          std::string body = "nope") {
  return Reply::text(status, "X", std::move(body), std::move(headers));
}

// A peer that answers every request through `reply_for` and notes its arrival.
class ChatPeer {
 public:
  using Clock = std::chrono::steady_clock;
  // The arrival log sits behind a shared_ptr that the responder lambda copies, so the lambda keeps
  // its own reference to it. The index is read under the same lock as the push, so the first
  // request gets 0, the second 1.
  explicit ChatPeer(std::function<Reply(const RecordedRequest&, std::size_t index)> reply_for)
      : arrivals_(std::make_shared<Arrivals>()) {
    peer_.set_responder([a = arrivals_, reply_for](const RecordedRequest& r) {
      std::size_t index;
      {
        std::lock_guard lock(a->mu);
        index = a->times.size();
        a->times.push_back(Clock::now());
      }
      return reply_for(r, index);
    });
  }

  FakeHttpPeer& peer() { return peer_; }
  std::string base_url() const { return peer_.url("/v1"); }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(arrivals_->mu);
    return arrivals_->times;
  }
  std::vector<RecordedRequest> requests() const { return peer_.requests(); }
  // The id serves as both id and name, the base URL is this peer's /v1, and the default model is
  // the id plus "-model", e.g. "alpha" gives "alpha-model".
  llm::ProviderPreset preset(std::string id, bool needs_key = false) const {
    return {id, id, base_url(), needs_key, false, id + "-model"};
  }

 private:
  struct Arrivals {
    mutable std::mutex mu;
    std::vector<Clock::time_point> times;
  };
  FakeHttpPeer peer_;
  std::shared_ptr<Arrivals> arrivals_;
};

// Providers and keys from tables; `reads` collects the providers whose keys were asked for.
inline ProviderDirectory table_directory(std::vector<llm::ProviderPreset> presets,
                                         std::map<std::string, Result<llm::KeyList>> keys,
                                         std::vector<std::string>* reads = nullptr) {
  // find returns the first preset whose id matches. read_keys logs every id it is asked for,
  // including unknown ones, and an id missing from the table yields an empty key list rather than
  // an error.
  return {
      .find = [presets](std::string_view id) -> std::optional<llm::ProviderPreset> {
        for (const auto& p : presets)
          if (p.id == id) return p;
        return std::nullopt;
      },
      .read_keys = [keys, reads](std::string_view id) -> Result<llm::KeyList> {
        if (reads) reads->emplace_back(id);
        auto it = keys.find(std::string(id));
        if (it == keys.end()) return llm::KeyList{};
        return it->second;
      },
  };
}

// The last user message of a recorded chat request.
inline std::string last_user_message(const RecordedRequest& r) {
  auto body = json::Json::parse(r.body);
  std::string out;
  // Each user message overwrites `out`, so the last one wins. Non-string content gives "".
  for (const auto& m : body["messages"])
    if (m["role"] == "user") out = m["content"].is_string() ? m["content"].get<std::string>() : "";
  return out;
}

inline std::string system_message(const RecordedRequest& r) {
  auto body = json::Json::parse(r.body);
  // Returns the first system message, or empty if there is none.
  for (const auto& m : body["messages"])
    if (m["role"] == "system") return m["content"].get<std::string>();
  return {};
}

}  // namespace tolm::assist::testing
