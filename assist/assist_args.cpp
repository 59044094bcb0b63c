/*
 * Reads the page's answer request from JSON into `AssistArgs`, either from an object keyed by
 * field name or from an array in field order. Both forms go through the one table `kFields`. Each
 * entry pairs a key and a required flag with a reader that parses one value and stores it into its
 * member through `read_into`. The object form visits keys in sorted order, so the first failing
 * field does not depend on the order the sender used; afterwards it names the first missing
 * required field in table order. Enumerations are read by their index in a name table, and the
 * name functions index back into the same table.
 */
#include "assist/assist_args.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace tolm::assist {

namespace {

using json::Json;
using Status = Result<void>;

// The names must stay in the order of the enumerators, because reading casts the index found here
// to the enum, and the name functions index this table with the enum's value.
constexpr std::array<std::string_view, 3> kBackendModes = {"local", "cloud", "auto"};
constexpr std::array<std::string_view, 3> kInterviewModes = {"behavioral", "technical",
                                                             "system-design"};

// The entries of an object in ascending byte order of their keys (std::string compares bytes as
// unsigned), whatever order the sender wrote them in.
std::vector<std::pair<std::string_view, const Json*>> sorted_entries(const Json& object) {
  std::vector<std::pair<std::string_view, const Json*>> entries;
  entries.reserve(object.size());
  for (const auto& [key, value] : object.items()) entries.emplace_back(key, &value);
  // Sorts on the key alone. The stored pointers point into `object`, which must outlive the
  // returned vector.
  std::ranges::sort(entries, {}, [](const auto& e) { return e.first; });
  return entries;
}

// An enumeration without data: "name", or {"name": null}. The index into `names`.
json::Read<std::size_t> read_unit_variant(const Json& v, std::span<const std::string_view> names) {
  std::string_view name;
  const Json* unit = nullptr;
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
  } else if (v.is_object()) {
    // {"local": null} is accepted. {} and objects with two keys are refused as not being a map
    // with a single key.
    if (v.size() != 1) return fail(json::invalid_value(v, "map with a single key"));
    name = v.begin().key();
    unit = &v.begin().value();
  } else {
    return fail(json::invalid_type(v, "string or map"));
  }
  auto it = std::ranges::find(names, name);
  if (it == names.end()) return fail(json::unknown_variant(name, names));
  // The name is checked before the payload, so {"bogus": 1} reports the unknown name rather than
  // the non-null value.
  if (unit && !unit->is_null()) return fail(json::invalid_type(*unit, "unit"));
  return static_cast<std::size_t>(it - names.begin());
}

// A record of two texts, as an object or as an array of at most two strings; missing texts are
// empty.
json::Read<std::pair<std::string, std::string>> read_text_pair(const Json& v,
                                                               std::string_view first_key,
                                                               std::string_view second_key,
                                                               std::string_view expecting) {
  std::pair<std::string, std::string> out;
  if (v.is_object()) {
    for (const auto& [key, value] : sorted_entries(v)) {
      // Keys other than the two are skipped. A non-string value under either key stops the read
      // with that value's error.
      std::string* slot = key == first_key ? &out.first : key == second_key ? &out.second : nullptr;
      if (!slot) continue;
      auto s = TRY(json::read_string(*value));
      *slot = std::move(s);
    }
    return out;
  }
  if (v.is_array()) {
    std::string* slots[] = {&out.first, &out.second};
    // Only the first two elements are read, and their errors come first: ["a", 5, "c"] reports the
    // 5 before the length.
    for (std::size_t i = 0; i < v.size() && i < 2; ++i) {
      auto s = TRY(json::read_string(v[i]));
      *slots[i] = std::move(s);
    }
    if (v.size() > 2) return fail(json::invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return fail(json::invalid_type(v, expecting));
}

// Stores the value read by `Reader` into `Member`, or gives the reader's refusal.
template <auto Member, auto Reader>
Status read_into(const Json& v, AssistArgs& args) {
  // `Member` is a pointer to a member of `AssistArgs`, and `Reader` parses one JSON value. The
  // reader's result must be assignable to that member.
  auto r = TRY(Reader(v));
  args.*Member = std::move(r);
  return {};
}

json::Read<std::optional<bool>> read_opt_bool(const Json& v) {
  // Null reads as no preference rather than as false.
  if (v.is_null()) return std::optional<bool>();
  auto b = TRY(json::read_bool(v));
  return std::optional<bool>(b);
}

// One entry of the request's layout: its JSON key, whether it must be present, and the reader that
// fills the matching member.
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(const Json&, AssistArgs&);
};

// Position i of the array form is field i.
constexpr std::array<Field, kAssistArgsFields> kFields = {{
    {"question", true, read_into<&AssistArgs::question, json::read_string>},
    {"mode", true, read_into<&AssistArgs::mode, read_backend_mode>},
    {"answerMode", false, read_into<&AssistArgs::answer_mode, read_interview_mode>},
    {"localBaseUrl", true, read_into<&AssistArgs::local_base_url, json::read_string>},
    {"localFastModel", true, read_into<&AssistArgs::local_fast_model, json::read_string>},
    {"localDeepModel", true, read_into<&AssistArgs::local_deep_model, json::read_string>},
    {"cloudProvider", true, read_into<&AssistArgs::cloud_provider, json::read_string>},
    {"cloudModel", true, read_into<&AssistArgs::cloud_model, json::read_string>},
    {"cloudBackups", false, read_into<&AssistArgs::cloud_backups, read_cloud_slots>},
    {"persona", false, read_into<&AssistArgs::persona, json::read_string>},
    {"preferDeep", false, read_into<&AssistArgs::prefer_deep, read_opt_bool>},
    {"conversation", false, read_into<&AssistArgs::conversation, read_conv_pairs>},
    {"silent", false, read_into<&AssistArgs::silent, json::read_bool>},
    {"bare", false, read_into<&AssistArgs::bare, json::read_bool>},
    {"cloudOnly", false, read_into<&AssistArgs::cloud_only, json::read_bool>},
    {"images", false, read_into<&AssistArgs::images, json::read_string_list>},
    {"solveContext", false, read_into<&AssistArgs::solve_context, json::read_string>},
    {"manual", false, read_into<&AssistArgs::manual, json::read_bool>},
    {"prefetch", false, read_into<&AssistArgs::prefetch, json::read_bool>},
    {"speculative", false, read_into<&AssistArgs::speculative, json::read_bool>},
    {"chat", false, read_into<&AssistArgs::chat, json::read_bool>},
    {"delivered", false, read_into<&AssistArgs::delivered, json::read_bool>},
}};

json::Read<AssistArgs> read_object_form(const Json& object) {
  AssistArgs args;
  // `seen` is indexed like `kFields`, so the required fields can be checked once every entry has
  // been read.
  std::array<bool, kAssistArgsFields> seen{};
  for (const auto& [key, value] : sorted_entries(object)) {
    auto field = std::ranges::find(kFields, key, &Field::key);
    if (field == kFields.end()) continue;
    TRY(field->read(*value, args));
    seen[static_cast<std::size_t>(field - kFields.begin())] = true;
  }
  // A failed read returns before this point. Otherwise the first required field that is absent, in
  // table order, is named: an object lacking both "question" and "mode" reports "question".
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (kFields[i].required && !seen[i]) return fail(json::missing_field(kFields[i].key));
  return args;
}

json::Read<AssistArgs> read_array_form(const Json& array) {
  AssistArgs args;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // Positions past the array's end leave optional fields at their defaults. The first required
    // field past the end fails with the array's length: a 3-element array fails at index 3
    // ("localBaseUrl"), while an 8-element array covers every required field.
    if (i < array.size()) {
      if (auto r = kFields[i].read(array[i], args); !r)
        return std::unexpected(std::move(r.error()));
    } else if (kFields[i].required) {
      return fail(json::invalid_length(i, "struct AssistArgs with 22 elements"));
    }
  }
  // Extra elements are refused only after all 22 positions have been read, so an error in one of
  // those positions is reported first.
  if (array.size() > kFields.size())
    return fail(json::invalid_length(array.size(), "fewer elements in array"));
  return args;
}

}  // namespace

json::Read<AssistArgs> read_assist_args(const Json& value) {
  if (value.is_object()) return read_object_form(value);
  if (value.is_array()) return read_array_form(value);
  return fail(json::invalid_type(value, "struct AssistArgs"));
}

json::Read<BackendMode> read_backend_mode(const Json& value) {
  auto index = TRY(read_unit_variant(value, kBackendModes));
  return static_cast<BackendMode>(index);
}

json::Read<std::optional<InterviewMode>> read_interview_mode(const Json& value) {
  if (value.is_null()) return std::optional<InterviewMode>();
  auto index = TRY(read_unit_variant(value, kInterviewModes));
  return std::optional<InterviewMode>(static_cast<InterviewMode>(index));
}

// Each element is a provider and model record, as an object or as an array of at most two strings;
// a missing text is empty.
json::Read<std::vector<CloudSlot>> read_cloud_slots(const Json& value) {
  return json::read_sequence<CloudSlot>(value, [](const Json& v) -> json::Read<CloudSlot> {
    auto pair = TRY(read_text_pair(v, "provider", "model", "struct CloudSlot"));
    return CloudSlot{std::move(pair.first), std::move(pair.second)};
  });
}

json::Read<std::vector<ConvPair>> read_conv_pairs(const Json& value) {
  return json::read_sequence<ConvPair>(value, [](const Json& v) -> json::Read<ConvPair> {
    auto pair = TRY(read_text_pair(v, "question", "answer", "struct ConvPair"));
    return ConvPair{std::move(pair.first), std::move(pair.second)};
  });
}

// The inverse of `read_backend_mode`: it indexes the same table by the enumerator's value.
std::string_view backend_mode_name(BackendMode mode) {
  return kBackendModes[static_cast<std::size_t>(mode)];
}

std::string_view interview_mode_name(InterviewMode mode) {
  return kInterviewModes[static_cast<std::size_t>(mode)];
}

}  // namespace tolm::assist
