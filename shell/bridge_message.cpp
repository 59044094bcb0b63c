/*
 * Builds and checks the bridge's wire text. parse_call reads a page's call and ok_reply or
 * err_reply shapes its answer. append_delivery and close_batch assemble one batch of events.
 * make_invoke_key and key_matches create and compare the invoke key, and bootstrap_script hands
 * that key and the window label to the page.
 */
#include "shell/bridge_message.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace tolm::shell::bridge {

Result<Call> parse_call(std::string_view json_text) {
  auto parsed = json::parse_strict(json_text, {.reject_duplicate_keys = false});
  if (!parsed || !parsed->is_object()) return fail("malformed call");
  json::Json& j = *parsed;
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return fail("malformed call");
  Call call;
  call.cmd = cmd->get<std::string>();
  // An absent or null args keeps the empty object; any other JSON type is kept as sent.
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) call.args = std::move(*args);
  // A key that is missing or not a string leaves call.key empty, which key_matches never accepts.
  if (auto key = j.find("key"); key != j.end() && key->is_string())
    call.key = key->get<std::string>();
  return call;
}

json::Json ok_reply(json::Json value) {
  json::Json r = json::Json::object();
  r["ok"] = std::move(value);
  return r;
}

json::Json err_reply(const AppError& error) {
  json::Json r = json::Json::object();
  r["err"] = error.display();
  return r;
}

void append_delivery(std::string& batch, std::string_view event, std::string_view payload_json,
                     std::string_view target) {
  // Two appends then a close give [["e",{},null],["f",1,"main"]]; payload_json goes in verbatim,
  // so it must already be valid JSON.
  batch += batch.empty() ? "[[" : ",[";
  batch += json::dump_compact(json::Json(std::string(event)));
  batch += ',';
  batch += payload_json;
  batch += ',';
  batch +=
      target.empty() ? std::string("null") : json::dump_compact(json::Json(std::string(target)));
  batch += ']';
}

void close_batch(std::string& batch) {
  // With nothing appended the batch becomes "[]".
  batch += batch.empty() ? "[]" : "]";
}

std::string make_invoke_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop keeps filling from got; EINTR
    // retries.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: refusing to run beats a guessable key
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool key_matches(std::string_view expected, std::string_view given) {
  // An empty expected key or a length mismatch returns at once; only equal-length contents go
  // through the full XOR pass.
  if (expected.empty() || expected.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
  return diff == 0;
}

std::string bootstrap_script(std::string_view label, std::string_view key,
                             std::string_view origin) {
  json::Json info = json::Json::object();
  info["label"] = std::string(label);
  info["key"] = std::string(key);
  // Origin and info are embedded as JSON text, so they arrive quoted and escaped; the property is
  // frozen, read-only and non-configurable, and is only set in the top frame of the matching
  // origin.
  return fmt::format(
      "(function () {{\n"
      "  if (window.top !== window || location.origin !== {}) return;\n"
      "  Object.defineProperty(window, '__TOLM__', {{\n"
      "    value: Object.freeze({}), writable: false, configurable: false }});\n"
      "}})();\n",
      json::dump_compact(json::Json(std::string(origin))), json::dump_compact(info));
}

}  // namespace tolm::shell::bridge
