#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

// The bridge's wire forms, kept free of WebKit so they can be checked headless.
//   page -> native: {cmd, args, key}; the reply is {ok: value} or {err: text}.
//   native -> page: window.__tolmDeliver([[event, payload, target], ...]), the events of one
//   main-loop turn in the order they were sent, target null for all windows; an event for one
//   window goes to that window's page only.
//   Each window's page also hears "window-moved" {x, y} and "window-resized" {width, height}
//   (physical pixels) targeted at its own label.
namespace tolm::shell::bridge {

struct Call {
  std::string cmd;
  json::Json args = json::Json::object();
  std::string key;
};

// Parses a message as JSON text (what the web view hands over) with the strict reader, a key named
// twice taking the last value. Lone UTF-16 surrogate escapes become U+FFFD instead of failing the
// call.
Result<Call> parse_call(std::string_view json_text);

json::Json ok_reply(json::Json value);
// The page sees an error as its display text.
json::Json err_reply(const AppError& error);

// 32 random bytes from getrandom, as 64 hex digits.
std::string make_invoke_key();
// Constant-time comparison, so the key cannot be guessed byte by byte from timing.
bool key_matches(std::string_view expected, std::string_view given);

// The user script that tells a page of our own origin its window label and invoke key.
std::string bootstrap_script(std::string_view label, std::string_view key, std::string_view origin);

// Appends one event to `batch`, the JSON text of an array of `[event, payload, target]`
// entries; `payload_json` is JSON text, an empty `target` means every window.
void append_delivery(std::string& batch, std::string_view event, std::string_view payload_json,
                     std::string_view target);
// Closes the array that `append_delivery` opened.
void close_batch(std::string& batch);

// The function body that hands a batch to a page; arguments: batch (JSON text).
inline constexpr std::string_view kDeliverBody =
    "if (location.origin === origin && typeof window.__tolmDeliver === 'function') "
    "window.__tolmDeliver(JSON.parse(batch));";

}  // namespace tolm::shell::bridge
