#include "shell/bridge_message.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace tolm::shell::bridge {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `i` (the backslash), or -1.
int escape_unit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string replace_lone_surrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    int unit = escape_unit(s, i);
    if (unit < 0) {  // another escape: copy it whole so an escaped quote stays inside
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int next = escape_unit(s, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
      continue;
    }
    out.append(s.substr(i, 6));
    i += 6;
  }
  return out;
}

std::expected<Call, std::string> parse_call(std::string_view json_text) {
  auto j = json::Json::parse(replace_lone_surrogates(json_text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("malformed call");
  auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return std::unexpected("malformed call");
  Call call;
  call.cmd = cmd->get<std::string>();
  if (auto args = j.find("args"); args != j.end() && !args->is_null()) call.args = *args;
  if (auto key = j.find("key"); key != j.end() && key->is_string())
    call.key = key->get<std::string>();
  return call;
}

json::Json ok_reply(json::Json value) {
  json::Json r = json::Json::object();
  r["ok"] = std::move(value);
  return r;
}

json::Json err_reply(std::string_view text) {
  json::Json r = json::Json::object();
  r["err"] = std::string(text);
  return r;
}

void append_delivery(std::string& batch, std::string_view event, std::string_view payload_json,
                     std::string_view target) {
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
  batch += batch.empty() ? "[]" : "]";
}

std::string make_invoke_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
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
  return fmt::format(
      "(function () {{\n"
      "  if (window.top !== window || location.origin !== {}) return;\n"
      "  Object.defineProperty(window, '__TOLM__', {{\n"
      "    value: Object.freeze({}), writable: false, configurable: false }});\n"
      "}})();\n",
      json::dump_compact(json::Json(std::string(origin))), json::dump_compact(info));
}

}  // namespace tolm::shell::bridge
