#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// JSON for the whole program: `Json` keeps key order (it is part of every contract we write),
// `parse_strict` is the reader for outside input, and the `read_*` functions give the exact
// mismatch texts callers show ("invalid type: …", "invalid value: …").
namespace tolm::json {

using Json = nlohmann::ordered_json;

struct ParseOptions {
  // Refuse an object that names a key twice ("duplicate field `k`"); otherwise the last wins.
  bool reject_duplicate_keys = true;
  std::size_t max_depth = 128;
  // The caller has checked already that the text is UTF-8 (or passes its bytes on unchecked).
  bool utf8_checked = false;
  // A lone surrogate escape is kept in its three-byte form instead of U+FFFD, for a reader that
  // joins the halves of a pair that came in separate texts (text::ChunkDecoder).
  bool keep_lone_surrogates = false;
};

// A handler of the strict reader, on nlohmann's SAX interface. A callback that answers false ends
// the read; `refusal` is then the error's text ("invalid value" when left empty). `position` is
// the byte offset just past the token a callback reports. A number beyond the range of a double
// comes to `number_float` as an infinity; `binary` and `parse_error` are never called.
struct Sax : nlohmann::json_sax<Json> {
  std::string refusal;
  std::size_t position = 0;
  bool binary(binary_t&) override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// One JSON value as `read_strict` (base/json_reader.h) reads it, as a tree; a float out of range
// and (by default) duplicate keys are refused as well.
Result<Json> parse_strict(std::string_view text, ParseOptions options = {});

// A record's absent field as the page reads it: null. Records are written as
// `Json::object({{"key", value}, ...})`, which keeps the order given and moves each value in.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Shortest text that reads back as the same double, laid out as `1.0`, `0.001`, `1e20`, `1.5e-7`.
std::string format_float(double value);

// Compact (no spaces) and pretty (two spaces a level, ": " after keys, no final newline) forms.
// Invalid UTF-8 in strings is written as U+FFFD; non-finite floats as null.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);
// Appends the pretty form of `value` as it reads nested `level` deep in a document (its inner
// lines indented accordingly), for writers that lay a large document out piece by piece.
void append_pretty(std::string& out, const Json& value, int level);
// `s` as a JSON string, quotes included, as both forms write strings: runs of plain bytes are
// copied whole, '"', '\\' and control characters escaped, invalid UTF-8 written as U+FFFD.
void append_string(std::string& out, std::string_view s);

// The description of a value in a mismatch text: "string \"x\"", "integer `5`", "null", "map", …
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string invalid_length(std::size_t length, std::string_view expected);

template <class T>
using Read = Result<T>;

Read<bool> read_bool(const Json& v);
Read<std::string> read_string(const Json& v);
Read<std::int64_t> read_i64(const Json& v);
Read<std::int32_t> read_i32(const Json& v);
Read<std::uint64_t> read_u64(const Json& v);
Read<std::uint32_t> read_u32(const Json& v);
Read<std::size_t> read_usize(const Json& v);
Read<double> read_f64(const Json& v);
Read<float> read_f32(const Json& v);
Read<std::vector<std::pair<std::string, std::string>>> read_string_map(const Json& v);
Read<std::vector<std::string>> read_string_list(const Json& v);

// An array whose elements each go through `read_one` (a callable giving `Read<T>`); the first
// refusal is the result. A non-array is "invalid type: …, expected a sequence".
template <class T, class F>
Read<std::vector<T>> read_sequence(const Json& v, F&& read_one) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    out.push_back(TRY(read_one(item)));
  }
  return out;
}

// A member of an object that may be missing or null.
inline const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace tolm::json
