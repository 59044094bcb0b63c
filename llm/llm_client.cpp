/*
 * Builds a client by moving in the address and key and picking the shared proxy-free local or
 * remote HTTP client from `local`.
 */
#include "llm/llm_client.h"

namespace tolm::llm {

LlmClient new_llm_client(std::string base_url, std::optional<std::string> api_key,
                         std::string_view label, bool local) {
  return LlmClient{
      .base_url = std::move(base_url),
      .label = std::string(label),
      .api_key = std::move(api_key),
      .http = local ? http::local_client() : http::remote_client(),
      .local = local,
  };
}

}  // namespace tolm::llm
