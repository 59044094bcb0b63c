/*
 * Turns an answer request into the ordered backends to try and the chat request each one receives.
 * `cloud_slot_list` gathers distinct cloud providers. `cloud_attempts` resolves them through a
 * `ProviderDirectory` into one attempt per stored key, rotating the keys per provider, and records
 * what it skipped. `order_attempts` then places the cloud attempts before the local one. The
 * remaining helpers pick the local model, the reasoning effort and the start timeout, explain why
 * no attempt is left, read a retry delay out of an error text, and strip credentials from a URL
 * before it is logged.
 */
#include "assist/attempts.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tolm::assist {

ProviderDirectory ProviderDirectory::system() {
  return {
      .find = [](std::string_view id) { return llm::find_provider(id); },
      .read_keys = [](std::string_view id) { return llm::read_credential_with_timeout(id); },
  };
}

// The primary slot comes first, then the backups. A slot with an empty provider, or with a
// provider already listed, is dropped: primary {a, m1} with backups [{a, m2}, {b, ""}] gives [{a,
// m1}, {b, ""}].
std::vector<CloudSlot> cloud_slot_list(const AssistArgs& args) {
  std::vector<CloudSlot> out;
  auto consider = [&](const CloudSlot& slot) {
    if (slot.provider.empty()) return;
    for (const auto& kept : out)
      if (kept.provider == slot.provider) return;
    out.push_back(slot);
  };
  consider({args.cloud_provider, args.cloud_model});
  for (const auto& backup : args.cloud_backups) consider(backup);
  return out;
}

std::vector<std::string> rotate_keys(std::vector<std::string> keys, const std::string& provider,
                                     PlainMutex<std::map<std::string, std::uint64_t>>& rotation) {
  const std::size_t n = keys.size();
  // With fewer than two keys there is nothing to rotate, and the provider's counter is left
  // untouched.
  if (n < 2) return keys;
  // The counter is read and advanced under the lock, so concurrent requests get successive starts.
  // Because `c % n` is taken on each read, a change in the number of keys still yields a valid
  // start. With 3 keys the starts go 0, 1, 2, 0, and start 1 turns [k0, k1, k2] into [k1, k2, k0].
  const std::size_t start = rotation.with([&](auto& counters) {
    std::uint64_t& c = counters[provider];
    const std::size_t s = c % n;
    c = (c + 1) % n;
    return s;
  });
  std::rotate(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(start), keys.end());
  return keys;
}

namespace {

llm::ResolvedProvider resolve(const llm::ProviderPreset& preset, std::string_view model,
                              std::optional<std::string> key) {
  // A model that is empty or only whitespace falls back to the preset's default; any other model
  // is kept as given, untrimmed.
  return {
      .id = preset.id,
      .base_url = preset.base_url,
      .model = text::trim(model).empty() ? preset.default_model : std::string(model),
      .api_key = std::move(key),
      .local = preset.local,
      .traits = preset.traits,
  };
}

}  // namespace

CloudAttempts cloud_attempts(const std::vector<CloudSlot>& slots, const ProviderDirectory& dir,
                             PlainMutex<std::map<std::string, std::uint64_t>>& rotation) {
  CloudAttempts out;
  for (const auto& slot : slots) {
    auto preset = dir.find(slot.provider);
    if (!preset) {
      out.skipped.push_back(fmt::format("unknown provider '{}'", slot.provider));
      continue;
    }
    // A provider that needs no key gets exactly one attempt, without a key.
    if (!preset->needs_key) {
      out.attempts.push_back(resolve(*preset, slot.model, std::nullopt));
      continue;
    }
    auto keys = dir.read_keys(preset->id);
    // A failed credential read goes to `errors`. `skipped` holds only unknown providers and
    // providers with no stored key.
    if (!keys) {
      out.errors.push_back(preset->id + ": " + keys.error().display());
      continue;
    }
    // An empty key list adds a skip reason, and the loop below then adds no attempt.
    if (keys->empty()) out.skipped.push_back(fmt::format("no API key stored for {}", preset->id));
    for (auto& key : rotate_keys(std::move(*keys), preset->id, rotation))
      out.attempts.push_back(resolve(*preset, slot.model, std::move(key)));
  }
  return out;
}

bool wants_deep_model(const AssistArgs& args) {
  // An explicit preference decides; otherwise code-like markers, the length or the line count do.
  if (args.prefer_deep) return *args.prefer_deep;
  const std::string& q = args.question;
  const std::string lowered = text::to_lower(q);
  static constexpr std::string_view kMarkers[] = {
      "```",       "fn ",       "def ",        "class ",   "function",
      "#include",  "select",    "npm ",        "cargo ",   "error[",
      "traceback", "exception", "stack trace", "leetcode", "time complexity",
      "big-o",     "o(n"};
  for (std::string_view m : kMarkers)
    if (lowered.find(m) != std::string::npos) return true;
  if (q.size() >= 701) return true;
  // Counts newlines, plus one for an unterminated last line, so "a\nb" and "a\nb\n" both count 2.
  // More than 25 lines chooses the deep model.
  std::size_t lines = static_cast<std::size_t>(std::count(q.begin(), q.end(), '\n'));
  if (!q.empty() && q.back() != '\n') ++lines;
  return lines > 25;
}

llm::ResolvedProvider local_attempt(const AssistArgs& args) {
  return {
      .id = std::string(kLocalProviderId),
      .base_url = args.local_base_url,
      .model = wants_deep_model(args) ? args.local_deep_model : args.local_fast_model,
      .api_key = std::nullopt,
      .local = true,
  };
}

std::vector<llm::ResolvedProvider> order_attempts(const AssistArgs& args,
                                                  std::vector<llm::ResolvedProvider> cloud) {
  std::vector<llm::ResolvedProvider> out;
  // Local mode drops every cloud attempt. The local attempt is always added last, and `cloud_only`
  // removes it again, along with any cloud preset marked local.
  if (args.mode != BackendMode::Local) out = std::move(cloud);
  out.push_back(local_attempt(args));
  if (args.cloud_only) std::erase_if(out, [](const auto& a) { return a.local; });
  return out;
}

std::string no_attempt_reason(const AssistArgs& args, const CloudAttempts& cloud) {
  if (args.mode == BackendMode::Local)
    return "this needs a cloud provider, and Answers are set to Local only";
  if (cloud_slot_list(args).empty()) return "this needs a cloud provider, and none is configured";
  // In the remaining case, the reasons are the skipped providers followed by each resolved attempt
  // that runs locally, joined with "; ". When there are neither, the text is empty.
  std::vector<std::string> reasons = cloud.skipped;
  for (const auto& a : cloud.attempts)
    if (a.local)
      reasons.push_back(
          fmt::format("{} runs on this machine, and this needs a cloud provider", a.id));
  std::string out;
  for (const auto& r : reasons) out += (out.empty() ? "" : "; ") + r;
  return out;
}

std::optional<std::string> reasoning_effort(const llm::ProviderTraits& traits, bool bare,
                                            std::string_view question) {
  // A fixed effort in the traits takes precedence. Otherwise a bare request to a provider whose
  // effort goes by length gets "high" when the question is under 8001 bytes and "low" from there
  // on.
  if (!traits.reasoning_effort.empty()) return traits.reasoning_effort;
  if (bare && traits.effort_by_length) return question.size() < 8001 ? "high" : "low";
  return std::nullopt;
}

std::chrono::seconds start_limit(const llm::ResolvedProvider& attempt, bool bare) {
  using std::chrono::seconds;
  if (attempt.local) return seconds(90);
  if (bare) return attempt.traits.long_thinking ? seconds(1800) : seconds(120);
  return seconds(20);
}

llm::ChatRequest build_attempt_request(const AssistArgs& args, const PromptInputs& inputs,
                                       const llm::ResolvedProvider& attempt) {
  return {
      .model = attempt.model,
      .messages = attempt_messages(args, inputs, attempt.traits, attempt.local),
      .images = args.images,
      .reasoning_effort = reasoning_effort(attempt.traits, args.bare, args.question),
      .temperature = 0.4f,
      .thinking = attempt.traits.long_thinking ? std::optional<bool>(true) : std::nullopt,
  };
}

namespace {

std::optional<double> delay_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  // The number is the text between the marker and the next 's', and it must parse in full as a
  // finite, non-negative double. "retry-after: 2.5s" gives 2.5, while "try again in 1m30s" gives
  // nothing, because "1m30" does not parse in full.
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + marker.size());
  const std::size_t s = rest.find('s');
  if (s == std::string_view::npos) return std::nullopt;
  const std::string_view number = rest.substr(0, s);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty())
    return std::nullopt;
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> rate_limit_delay(std::string_view error_text) {
  // The "retry-after" form is tried first; the second marker is looked for only when the first
  // yields no delay.
  if (auto d = delay_after(error_text, "retry-after: ")) return d;
  return delay_after(error_text, "try again in ");
}

std::string url_for_log(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t host_end = url.find_first_of("/?#", host_start);
  const std::string_view authority =
      url.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                : host_end - host_start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host_start));
  out.append(url.substr(host_start + at + 1));
  return out;
}

}  // namespace tolm::assist
