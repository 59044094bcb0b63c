#include "app/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/log.h"

namespace tolm::app {

namespace {

constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;
constexpr ArgKind kText = ArgKind::Text;
constexpr ArgKind kOptText = ArgKind::OptText;
constexpr ArgKind kBool = ArgKind::Bool;
constexpr ArgKind kOptIndex = ArgKind::OptIndex;
constexpr ArgKind kId = ArgKind::Id;

// name, mode, takes state, takes the calling window, named arguments in reading order.
constexpr std::array<CommandSpec, kCommandCount> kTable{{
    {"app_info", S, false, false, {}},
    {"hotkeys_get", S, true, false, {}},
    {"hotkeys_set", S, true, false, {{{"hotkeys", ArgKind::StringMap}}}},
    {"hotkey_errors_get", S, true, false, {}},
    {"hotkey_notice_get", S, false, false, {}},
    {"hotkeys_suspend", S, false, false, {{{"on", kBool}}}},
    {"hotkey_force_get", S, false, false, {}},
    {"hotkey_force_set", S, false, false, {{{"on", kBool}}}},
    {"capture_protect_get", S, false, false, {}},
    {"capture_protect_set", S, false, false, {{{"on", kBool}}}},
    {"taskbar_hide_get", S, false, false, {}},
    {"taskbar_hide_set", S, false, false, {{{"on", kBool}}}},
    {"overlay_click_through_get", S, false, false, {}},
    {"overlay_click_through_set", S, false, false, {{{"on", kBool}}}},
    {"overlay_focusable", S, false, false, {{{"on", kBool}}}},
    {"overlay_show", S, false, false, {}},
    {"overlay_toggle", S, false, false, {}},
    {"mic_open_get", S, true, false, {}},
    {"mic_open_set", S, true, false, {{{"open", kBool}}}},
    {"clipboard_text", S, false, false, {}},
    {"session_start", A, true, false, {{{"modelPath", kText}, {"sttMode", kOptText}}}},
    {"session_stop", A, true, false, {}},
    {"session_end", A, true, false, {}},
    {"diag_get", A, true, false, {}},
    {"warm_model",
     A,
     true,
     false,
     {{{"baseUrl", kText},
       {"model", kText},
       {"answerMode", ArgKind::OptMode},
       {"persona", kOptText}}}},
    {"warm_connection", A, false, false, {{{"provider", kText}}}},
    {"whisper_preload", A, true, false, {{{"modelPath", kText}}}},
    {"provider_list", S, false, false, {}},
    {"secret_set", A, false, false, {{{"provider", kText}, {"key", kText}, {"index", kOptIndex}}}},
    {"secret_exists", A, false, false, {{{"provider", kText}, {"index", kOptIndex}}}},
    {"secret_slots", A, false, false, {{{"provider", kText}}}},
    {"secret_delete", A, false, false, {{{"provider", kText}, {"index", kOptIndex}}}},
    {"assist_generate", A, true, true, {{{"args", ArgKind::AnswerRequest}}}},
    {"assist_commit",
     A,
     true,
     false,
     {{{"question", kText},
       {"answer", kText},
       {"provider", kText},
       {"model", kText},
       {"localBaseUrl", kText},
       {"localFastModel", kText}}}},
    {"assist_reveal",
     S,
     false,
     true,
     {{{"question", kText},
       {"answer", kText},
       {"backend", kText},
       {"provider", kText},
       {"model", kText}}}},
    {"assist_cancel", S, true, false, {}},
    {"history_get", A, true, false, {}},
    {"history_delete", A, true, false, {{{"id", kId}}}},
    {"sessions_get", A, true, false, {}},
    {"session_answers", A, true, false, {{{"id", kId}}}},
    {"session_delete", A, true, false, {{{"id", kId}}}},
    {"data_export", A, true, false, {}},
    {"data_wipe", A, true, false, {}},
    {"region_select", A, false, false, {}},
    {"solve_screen",
     A,
     false,
     false,
     {{{"region", ArgKind::OptRegion}, {"image", ArgKind::OptText}}}},
    {"solve_screen_png", A, false, false, {{{"region", ArgKind::OptRegion}}}},
    {"verify_solution",
     A,
     false,
     false,
     {{{"code", kText}, {"lang", kText}, {"samples", ArgKind::PairList}, {"loose", kBool}}}},
    {"setup_check", A, false, false, {{{"baseUrl", kText}, {"whisperPath", kText}}}},
    {"whisper_download", A, false, false, {{{"model", kOptText}}}},
    {"ollama_pull", A, false, false, {{{"baseUrl", kText}, {"model", kText}}}},
    {"github_fetch", A, false, false, {{{"user", kText}}}},
    {"context_set", A, true, false, {{{"kind", kText}, {"path", kOptText}, {"text", kOptText}}}},
    {"context_get", S, true, false, {}},
    {"context_clear", S, true, false, {{{"kind", kText}}}},
    {"jd_coverage", S, true, false, {{{"answer", kText}}}},
    {"packs_list", S, false, false, {}},
    {"open_ollama_site", S, false, false, {}},
}};

// A list of [input, expected] pairs, with the texts a sequence-of-tuples reader gives.
json::Read<Inputs::StringPairs> read_pairs(const json::Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  Inputs::StringPairs out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_array()) return fail(json::invalid_type(item, "a tuple of size 2"));
    // Elements are read in turn, so a bad first element is named before a short array.
    if (item.empty()) return fail(json::invalid_length(0, "a tuple of size 2"));
    auto first = TRY(json::read_string(item[0]));
    if (item.size() < 2) return fail(json::invalid_length(1, "a tuple of size 2"));
    auto second = TRY(json::read_string(item[1]));
    if (item.size() > 2) return fail(json::invalid_length(item.size(), "fewer elements in array"));
    out.emplace_back(std::move(first), std::move(second));
  }
  return out;
}

bool optional_kind(ArgKind kind) {
  return kind == ArgKind::OptText || kind == ArgKind::OptIndex || kind == ArgKind::OptRegion ||
         kind == ArgKind::OptMode;
}

// Reads one named argument into `in`; the detail text of a refusal, unwrapped.
template <class T>
Result<void> keep(json::Read<T> r, Inputs& in) {
  if (!r) return std::unexpected(std::move(r.error()));
  in.emplace<T>(std::move(*r));
  return {};
}

Result<void> read_arg(ArgKind kind, const json::Json& v, Inputs& in) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return keep(json::read_string(v), in);
    case ArgKind::Bool:
      return keep(json::read_bool(v), in);
    case ArgKind::OptIndex: {
      auto r = TRY(json::read_usize(v));
      return keep(json::Read<std::uint64_t>(r), in);
    }
    case ArgKind::Id:
      return keep(json::read_i64(v), in);
    case ArgKind::StringMap:
      return keep(json::read_string_map(v), in);
    case ArgKind::PairList:
      return keep(read_pairs(v), in);
    case ArgKind::OptRegion:
    case ArgKind::OptMode:
    case ArgKind::AnswerRequest:
      in.emplace<json::Json>(v);
      return {};
  }
  std::abort();
}

void answer(shell::Responder& respond, Outcome outcome) {
  respond(std::move(outcome));
}

// Bodies answer with values; an exception escaping one still answers the call once.
Outcome run_body(const Body& body, Inputs& inputs) {
  try {
    return body(inputs);
  } catch (const std::exception& e) {
    log::line("tavik: ", fmt::format("command {} failed: {}", inputs.spec().name, e.what()));
    return fail(e.what());
  }
}

// The responder behind a deferred body's reply: the first answer goes through and any later one
// is dropped. A reply dropped unanswered drops the responder, which the shell answers itself.
class OnceReply {
 public:
  explicit OnceReply(shell::Responder respond) : respond_(std::move(respond)) {}
  void operator()(Outcome outcome) {
    shell::Responder respond;
    {
      std::lock_guard lock(mu_);
      respond = std::move(respond_);
      respond_ = nullptr;
    }
    if (respond) respond(std::move(outcome));
  }

 private:
  std::mutex mu_;
  shell::Responder respond_;
};

void run_deferred(const DeferredBody& body, Inputs& inputs, shell::Responder respond) {
  auto once = std::make_shared<OnceReply>(std::move(respond));
  try {
    body(inputs, [once](Outcome outcome) { (*once)(std::move(outcome)); });
  } catch (const std::exception& e) {
    log::line("tavik: ", fmt::format("command {} failed: {}", inputs.spec().name, e.what()));
    (*once)(fail(e.what()));
  }
}

}  // namespace

std::span<const CommandSpec> command_table() {
  return kTable;
}

std::optional<std::size_t> find_command(std::string_view name) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const auto& n = kTable[i].name;
    if (n.size() == name.size() && n == name) return i;
  }
  return std::nullopt;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string state_not_managed(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`; the application state is "
      "registered during set-up",
      command);
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

AppState& Inputs::state() const {
  if (!state_) std::abort();
  return *state_;
}

const Inputs::Value& Inputs::at(std::string_view key) const {
  const std::size_t n = spec_->arg_count();
  for (std::size_t i = 0; i < n && i < values_.size(); ++i)
    if (spec_->args[i].key == key) return values_[i];
  std::abort();  // a body asked for a key its command does not declare
}

const json::Json& Inputs::raw(std::string_view key) const {
  return std::get<json::Json>(at(key));
}

const std::string& Inputs::text(std::string_view key) const {
  return std::get<std::string>(at(key));
}

std::optional<std::string> Inputs::opt_text(std::string_view key) const {
  const auto& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

bool Inputs::flag(std::string_view key) const {
  return std::get<bool>(at(key));
}

std::optional<std::uint64_t> Inputs::opt_index(std::string_view key) const {
  const auto& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::uint64_t>(v);
}

std::int64_t Inputs::id(std::string_view key) const {
  return std::get<std::int64_t>(at(key));
}

const Inputs::StringPairs& Inputs::string_map(std::string_view key) const {
  return std::get<StringPairs>(at(key));
}

const Inputs::StringPairs& Inputs::pairs(std::string_view key) const {
  return std::get<StringPairs>(at(key));
}

namespace {

[[noreturn]] void bad_registration(std::string_view name) {
  log::line("tavik: ", fmt::format("bad command registration: {}", name));
  std::abort();
}

}  // namespace

void Bodies::add(std::string_view name, Body body) {
  auto index = find_command(name);
  if (!index || bodies_[*index] || deferred_[*index] || !body) bad_registration(name);
  bodies_[*index] = std::move(body);
}

void Bodies::add_deferred(std::string_view name, DeferredBody body) {
  auto index = find_command(name);
  if (!index || bodies_[*index] || deferred_[*index] || !body || kTable[*index].mode != Mode::Sync)
    bad_registration(name);
  deferred_[*index] = std::move(body);
}

const Body* Bodies::find(std::size_t index) const {
  if (index >= bodies_.size() || !bodies_[index]) return nullptr;
  return &bodies_[index];
}

const DeferredBody* Bodies::find_deferred(std::size_t index) const {
  if (index >= deferred_.size() || !deferred_[index]) return nullptr;
  return &deferred_[index];
}

Result<Inputs> produce_inputs(const CommandSpec& spec, Application& app, const json::Json& args,
                              bool raw_body, std::string window, std::stop_token stop) {
  std::shared_ptr<AppState> state;
  if (spec.takes_state) {
    state = app.try_state();
    if (!state) return fail(state_not_managed(spec.name));
  }
  Inputs inputs(spec, app, std::move(state), std::move(window), std::move(stop));
  const std::size_t n = spec.arg_count();
  for (std::size_t i = 0; i < n; ++i) {
    const ArgSpec& arg = spec.args[i];
    if (raw_body) return fail(invalid_args(arg.key, spec.name, bytes_payload(spec.name, arg.key)));
    const json::Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    if (optional_kind(arg.kind) && (value == nullptr || value->is_null())) {
      inputs.emplace<std::monostate>();
      continue;
    }
    if (value == nullptr)
      return fail(invalid_args(arg.key, spec.name, missing_required_key(spec.name, arg.key)));
    auto read = read_arg(arg.kind, *value, inputs);
    if (!read) return fail(invalid_args(arg.key, spec.name, read.error().display()));
  }
  return inputs;
}

Dispatcher::Dispatcher(Application& app, Bodies bodies)
    : shared_(std::make_shared<const Shared>(Shared{&app, std::move(bodies)})) {}

bool Dispatcher::handle(shell::InvokeCall& call) const {
  auto index = find_command(call.command);
  if (!index) return false;
  const DeferredBody* deferred = shared_->bodies.find_deferred(*index);
  if (shared_->bodies.find(*index) == nullptr && deferred == nullptr) return false;
  const CommandSpec& spec = kTable[*index];

  if (spec.mode == Mode::Sync) {
    auto inputs = produce_inputs(spec, *shared_->app, call.args, call.raw_body, call.window, {});
    if (!inputs) {
      answer(call.respond, std::unexpected(std::move(inputs.error())));
      return true;
    }
    if (deferred) {
      run_deferred(*deferred, *inputs, std::move(call.respond));
      return true;
    }
    answer(call.respond, run_body(*shared_->bodies.find(*index), *inputs));
    return true;
  }

  // The task reads its own inputs, so argument errors of an async command arrive after it
  // started, like its body's answer.
  start_task([shared = shared_, index = *index, args = std::move(call.args), raw = call.raw_body,
              window = std::move(call.window),
              respond = std::move(call.respond)](std::stop_token stop) mutable {
    const CommandSpec& spec = kTable[index];
    auto inputs = produce_inputs(spec, *shared->app, args, raw, std::move(window), stop);
    if (!inputs) {
      answer(respond, std::unexpected(std::move(inputs.error())));
      return;
    }
    answer(respond, run_body(*shared->bodies.find(index), *inputs));
  });
  return true;
}

void Dispatcher::start_task(std::move_only_function<void(std::stop_token)> fn) const {
  std::lock_guard lock(running_->mu);
  auto task = rt::spawn([running = running_, fn = std::move(fn)](std::stop_token stop) mutable {
    // Not before its handle is kept: a call that comes after `stop_tasks` starts stopped.
    { std::lock_guard kept(running->mu); }
    fn(std::move(stop));
  });
  std::erase_if(running_->tasks, [](const rt::TaskHandle& t) { return t.finished(); });
  if (running_->stopped) task.abort();
  running_->tasks.push_back(std::move(task));
}

bool Dispatcher::stop_tasks(std::chrono::milliseconds limit) const {
  std::vector<rt::TaskHandle> tasks;
  {
    std::lock_guard lock(running_->mu);
    running_->stopped = true;
    tasks = running_->tasks;
  }
  for (auto& t : tasks) t.abort();
  const auto deadline = rt::Clock::now() + limit;
  bool all_ended = true;
  for (auto& t : tasks) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now());
    all_ended = t.wait_for(std::max(left, std::chrono::milliseconds(0))) && all_ended;
  }
  return all_ended;
}

shell::InvokeHandler Dispatcher::handler() const {
  return [self = *this](shell::InvokeCall& call) { return self.handle(call); };
}

}  // namespace tolm::app
