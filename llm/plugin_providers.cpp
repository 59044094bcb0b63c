/*
 * Loads provider presets from manifests in a folder. open_provider_plugins walks the folder and
 * picks each entry's manifest: provider.json inside a subfolder, or a file ending in
 * ".provider.json". It reads the manifest whole as UTF-8 and parses it with read_manifest, which
 * takes an object keyed by the six field names or an array in that field order. manifest_preset
 * then validates it into a ProviderPreset, and the plugin preset list is replaced with the
 * accepted ones. Each failing entry adds one message prefixed with its name, and the walk goes on.
 * ValueEnds re-reads the text only after a field fails, to point the error at the end of the bad
 * value.
 */
#include "llm/plugin_providers.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace tolm::llm {

namespace fs = std::filesystem;

namespace {

// The order here is both the element order of the array form and the case numbers in read_field.
constexpr std::array<std::string_view, 6> kFields = {"id",       "name",         "baseUrl",
                                                     "needsKey", "defaultModel", "capabilities"};
constexpr std::string_view kManifestFile = "provider.json";
constexpr std::string_view kManifestSuffix = ".provider.json";
constexpr std::size_t kMaxIdBytes = 32;

// --- Where the manifest's values end --------------------------------------------------------

// The ends (offsets just past the last byte) of the top-level members' values, in text order, and
// of the whole value, as the reader reports them on text that has parsed already.
struct ValueEnds : json::Sax {
  // 0 outside the manifest's top-level value, 1 directly inside it, more within nested values.
  std::size_t depth = 0;
  std::string pending_key;
  std::vector<std::pair<std::string, std::size_t>> members;  // key (empty for an element), end
  std::size_t end = 0;

  // Called as each value completes, a container on its close. At depth 1 it records the pending
  // key, empty inside an array, so the entry index equals the element index. At depth 0 it marks
  // the end of the whole value.
  bool value() {
    if (depth == 1) members.emplace_back(std::exchange(pending_key, {}), position);
    if (depth == 0) end = position;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool start_object(std::size_t) override {
    ++depth;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1) pending_key = k;
    return true;
  }
  // Decrementing first makes a nested container closing back to depth 1 count as a top-level
  // member, and the top-level one closing to 0 set `end`.
  bool end_object() override {
    --depth;
    return value();
  }
  bool start_array(std::size_t) override {
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return value();
  }
};

ValueEnds value_ends(std::string_view text) {
  // The result is ignored because only text that parse_strict accepted reaches here.
  ValueEnds ends;
  (void)json::read_strict(text, ends);
  return ends;
}

// `what` placed at the last byte of the value that ends at `end`.
std::string at_value_end(std::string_view text, std::size_t end, std::string_view what) {
  // An end of 0 would wrap below zero, so the error is placed at offset 0 instead.
  return json::error_at(text, end == 0 ? 0 : end - 1, what);
}

// The first recorded member with that key wins; a key not found places the error at the last byte
// of the text.
std::size_t member_end(const ValueEnds& ends, std::string_view key, std::string_view text) {
  for (const auto& [name, end] : ends.members)
    if (name == key) return end;
  return text.size();
}

// Index 6 is the seventh element, used when an array holds too many.
std::size_t element_end(const ValueEnds& ends, std::size_t index, std::string_view text) {
  return index < ends.members.size() ? ends.members[index].second : text.size();
}

// `field` indexes kFields; any index past 4 reads the capabilities list. A wrong type returns the
// reader's error unchanged.
Result<void> read_field(Manifest& m, std::size_t field, const json::Json& v) {
  auto take_string = [&](std::string& out) -> Result<void> {
    out = TRY(json::read_string(v));
    return {};
  };
  switch (field) {
    case 0:
      return take_string(m.id);
    case 1:
      return take_string(m.name);
    case 2:
      return take_string(m.base_url);
    case 3: {
      m.needs_key = TRY(json::read_bool(v));
      return {};
    }
    case 4:
      return take_string(m.default_model);
    default: {
      m.capabilities = TRY(json::read_string_list(v));
      return {};
    }
  }
}

// --- Base address ----------------------------------------------------------------------------

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Nothing when the part is absent or curl fails; curl's copy is freed once taken.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

struct BaseUrl {
  bool plain_http = false;
  std::string host{};
  std::string normalised{};
};

// The host as the manifest rule reads it (the text after the scheme up to the first ":" or "/"),
// confirmed by a real URL parser: user or password parts, back-slashes, white space, control
// characters, queries and fragments are refused, and the parsed host must be that same text, so
// a key can only go where the capability says.
std::optional<BaseUrl> parse_base_url(std::string_view written) {
  // The scheme test is case-sensitive and runs on the untrimmed text, so leading white space
  // refuses the address.
  BaseUrl out;
  std::string_view rest;
  if (written.starts_with("https://")) {
    rest = written.substr(8);
  } else if (written.starts_with("http://")) {
    rest = written.substr(7);
    out.plain_http = true;
  } else {
    return std::nullopt;
  }
  out.host = std::string(rest.substr(0, rest.find_first_of(":/")));
  if (out.host.empty()) return std::nullopt;

  const std::string trimmed(text::trim(written));
  // Read by code point, so non-ASCII white space is caught as well as control characters.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const char32_t c = text::next_char(trimmed, pos);
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '?' || c == '#' || text::is_white_space(c))
      return std::nullopt;
  }
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  // Any of these parts being present refuses the address.
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (url_part(url.get(), part)) return std::nullopt;
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto normalised = url_part(url.get(), CURLUPART_URL);
  // The host as curl parses it must equal the host cut by the rule above; any difference refuses
  // the address.
  if (!host || *host != out.host || !normalised) return std::nullopt;
  out.normalised = std::move(*normalised);
  while (out.normalised.ends_with('/')) out.normalised.pop_back();
  return out;
}

// 1 to 32 bytes of lowercase ASCII letters, digits and '-'.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// "local" is reserved besides every id in provider_presets().
bool shadows_built_in(std::string_view id) {
  if (id == "local") return true;
  for (const auto& p : provider_presets())
    if (p.id == id) return true;
  return false;
}

// --- Folder ----------------------------------------------------------------------------------

Result<std::string> read_whole(const fs::path& path) {
  // Binary mode, read in 8 KiB chunks; a read error is reported through errno only after the loop.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return fail(std::strerror(errno));
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) return fail(std::strerror(errno));
  if (!text::is_valid_utf8(out)) return fail("stream did not contain valid UTF-8");
  return out;
}

// The manifest path of a folder entry, or nothing when the entry holds none.
std::optional<fs::path> manifest_path(const fs::directory_entry& entry, const std::string& label) {
  std::error_code ec;
  const auto st = fs::status(entry.path(), ec);
  if (ec) return std::nullopt;
  fs::path path;
  if (fs::is_directory(st)) {
    path = entry.path() / std::string(kManifestFile);
  } else if (label.size() >= kManifestSuffix.size() && label.ends_with(kManifestSuffix)) {
    path = entry.path();
  } else {
    return std::nullopt;
  }
  const auto manifest = fs::status(path, ec);
  if (ec || !fs::is_regular_file(manifest)) return std::nullopt;
  return path;
}

}  // namespace

// Absent fields keep their defaults and unknown keys are ignored; a shorter array fills only the
// leading fields.
Result<Manifest> read_manifest(std::string_view text) {
  auto parsed = TRY(json::parse_strict(text));
  const json::Json& v = parsed;
  Manifest m;
  if (v.is_object()) {
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      auto it = v.find(kFields[f]);
      if (it == v.end()) continue;
      if (auto r = read_field(m, f, *it); !r)
        return fail(at_value_end(text, member_end(value_ends(text), kFields[f], text),
                                 r.error().display()));
    }
    return m;
  }
  if (v.is_array()) {
    // More than six elements refuses the manifest, with the error at the end of the seventh
    // element.
    if (v.size() > kFields.size())
      return fail(
          at_value_end(text, element_end(value_ends(text), kFields.size(), text),
                       json::invalid_length(v.size(), "struct Manifest with at most 6 elements")));
    for (std::size_t f = 0; f < v.size(); ++f)
      if (auto r = read_field(m, f, v[f]); !r)
        return fail(
            at_value_end(text, element_end(value_ends(text), f, text), r.error().display()));
    return m;
  }
  // Any other JSON type is refused, with the error placed at the end of the whole value.
  return fail(at_value_end(text, value_ends(text).end, json::invalid_type(v, "struct Manifest")));
}

// Checks run in order and the first failure is the result.
Result<ProviderPreset> manifest_preset(const Manifest& m) {
  if (!valid_id(m.id)) return fail(fmt::format("id '{}' must be 1-32 chars of [a-z0-9-]", m.id));
  if (shadows_built_in(m.id)) return fail(fmt::format("id '{}' shadows a built-in provider", m.id));
  const std::string_view name = text::trim(m.name);
  if (name.empty()) return fail("name is required");
  auto url = parse_base_url(m.base_url);
  if (!url) return fail("baseUrl must be an http(s) URL");
  const bool loopback = url->host == "localhost" || url->host == "127.0.0.1";
  if (url->plain_http && !loopback)
    return fail(
        std::string("plain http is only allowed for localhost (a key sent over http leaks)"));
  if (m.capabilities.size() != 1 || m.capabilities[0] != "net:" + url->host)
    return fail(
        fmt::format("capabilities must be exactly [\"net:{}\"] (the baseUrl host); undeclared or "
                    "unenforceable capabilities are denied",
                    url->host));
  ProviderPreset p;
  p.id = m.id;
  // Name and default model are trimmed and cut to their character limits; the model may end up
  // empty.
  p.name = std::string(text::str_prefix_chars(name, kMaxPluginNameChars));
  p.base_url = std::move(url->normalised);
  p.needs_key = m.needs_key;
  p.local = loopback;
  p.default_model =
      std::string(text::str_prefix_chars(text::trim(m.default_model), kMaxPluginModelChars));
  return p;
}

// A folder that cannot be opened, or an iteration error, ends the walk quietly. The accepted list,
// possibly empty, still replaces the earlier plugin presets.
std::vector<std::string> open_provider_plugins(const fs::path& folder) {
  std::vector<std::string> errors;
  std::vector<ProviderPreset> accepted;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The lossy UTF-8 name is used both for the suffix test and as the prefix of error messages.
    const std::string label = text::from_utf8_lossy(it->path().filename().native());
    auto path = manifest_path(*it, label);
    if (!path) continue;
    auto content = read_whole(*path);
    if (!content) {
      errors.push_back(fmt::format("{}: {}", label, content.error()));
      continue;
    }
    auto manifest = read_manifest(*content);
    if (!manifest) {
      errors.push_back(fmt::format("{}: {}", label, manifest.error()));
      continue;
    }
    auto preset = manifest_preset(*manifest);
    if (!preset) {
      errors.push_back(fmt::format("{}: {}", label, preset.error()));
      continue;
    }
    // Duplicates are checked against accepted presets only; the winner follows directory iteration
    // order, which the standard leaves unspecified.
    bool duplicate = false;
    for (const auto& p : accepted) duplicate = duplicate || p.id == preset->id;
    if (duplicate) {
      errors.push_back(fmt::format("{}: duplicate id '{}'", label, preset->id));
    } else if (accepted.size() < kMaxPluginPresets) {
      accepted.push_back(std::move(*preset));
    }
  }
  replace_plugin_presets(std::move(accepted));
  return errors;
}

}  // namespace tolm::llm
