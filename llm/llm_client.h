#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace tolm::llm {

// One chat endpoint and a handle of the shared HTTP client that fits it: the proxy-free local
// client for endpoints on this machine, the remote one otherwise. Immutable once built.
struct LlmClient {
  std::string base_url{};  // as given; trailing "/" are removed when a request is sent
  std::string label{};     // who uses it ("OpenAI-compatible", "digest", "local"); never sent
  std::optional<std::string> api_key{};
  std::shared_ptr<http::Client> http{};
  bool local = false;
};

// Never fails and validates nothing: a bad address shows up when a request is sent.
LlmClient new_llm_client(std::string base_url, std::optional<std::string> api_key,
                         std::string_view label, bool local);

}  // namespace tolm::llm
