#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/state.h"
#include "base/json.h"
#include "base/rt.h"
#include "shell/invoke.h"

// The command dispatcher: a fixed table of the page's commands with their argument kinds and
// modes, the inputs each body takes, and one answer per call.
namespace tolm::app {

enum class Mode { Sync, Async };

// How a named argument is read from its key.
enum class ArgKind {
  Text,           // string; missing or null refused
  OptText,        // string; missing or null absent
  Bool,           // true or false
  OptIndex,       // integer >= 0; missing or null absent
  Id,             // integer within i64
  OptRegion,      // a screen region, read by its owner; missing or null absent
  OptMode,        // an interview mode, read by its owner; missing or null absent
  StringMap,      // object of strings
  PairList,       // array of [string, string]
  AnswerRequest,  // the answer request record, read by its owner; missing refused
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
};

inline constexpr std::size_t kMaxArgs = 6;

struct CommandSpec {
  std::string_view name;
  Mode mode = Mode::Sync;
  bool takes_state = false;
  bool takes_window = false;
  std::array<ArgSpec, kMaxArgs> args{};  // in reading order; unused entries have an empty key

  std::size_t arg_count() const {
    std::size_t n = 0;
    while (n < args.size() && !args[n].key.empty()) ++n;
    return n;
  }
};

inline constexpr std::size_t kCommandCount = 57;

std::span<const CommandSpec> command_table();
// Exact, case-sensitive match of the whole name; the index into `command_table()`.
std::optional<std::size_t> find_command(std::string_view name);

// Error texts of the dispatcher and the shell around it.
std::string command_not_found(std::string_view name);
std::string state_not_managed(std::string_view command);
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The inputs a body takes, produced before it runs in the table's order.
class Inputs {
 public:
  using StringPairs = std::vector<std::pair<std::string, std::string>>;
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t,
                             StringPairs, json::Json>;

  Inputs(const CommandSpec& spec, Application& app, std::shared_ptr<AppState> state,
         std::string window, std::stop_token stop)
      : spec_(&spec),
        app_(&app),
        state_(std::move(state)),
        window_(std::move(window)),
        stop_(std::move(stop)) {}

  const CommandSpec& spec() const { return *spec_; }
  Application& app() const { return *app_; }
  // Only for commands that take the state; the dispatcher has checked it is registered.
  AppState& state() const;
  // Label of the calling window.
  const std::string& window() const { return window_; }
  // Requested when the task of an asynchronous command is aborted; never for synchronous ones.
  std::stop_token stop() const { return stop_; }

  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<std::uint64_t> opt_index(std::string_view key) const;
  std::int64_t id(std::string_view key) const;
  const StringPairs& string_map(std::string_view key) const;
  const StringPairs& pairs(std::string_view key) const;

  // Record kinds (region, answer request) are read by their owners' readers; a refusal comes
  // back already wrapped in the invalid-args text. Bodies read them before any effect.
  template <class T>
  Result<T> read_record(std::string_view key, json::Read<T> (*reader)(const json::Json&)) const {
    auto value = reader(raw(key));
    if (!value) return fail(invalid_args(key, spec_->name, value.error().display()));
    return std::move(*value);
  }
  // An optional record: nothing when its key was missing or null.
  template <class T>
  Result<std::optional<T>> read_opt_record(std::string_view key,
                                           json::Read<T> (*reader)(const json::Json&)) const {
    if (std::holds_alternative<std::monostate>(at(key))) return std::optional<T>();
    auto value = TRY(read_record(key, reader));
    return std::optional<T>(std::move(value));
  }

  template <class T, class... A>
  void emplace(A&&... a) {
    values_.emplace_back(std::in_place_type<T>, std::forward<A>(a)...);
  }

 private:
  const Value& at(std::string_view key) const;
  const json::Json& raw(std::string_view key) const;

  const CommandSpec* spec_;
  Application* app_;
  std::shared_ptr<AppState> state_;
  std::string window_;
  std::stop_token stop_;
  std::vector<Value> values_;
};

// A body's answer: a JSON value (null for none) or an error, which the page receives as its
// display text.
using Outcome = Result<json::Json>;
// The answer of a body whose work has no value: null, or the error.
inline Outcome null_or(Result<> done) {
  TRY(std::move(done));
  return nullptr;
}
using Body = std::function<Outcome(Inputs&)>;
// Answers a call once, from any thread; later calls do nothing.
using Reply = std::function<void(Outcome)>;
// A synchronous body that cannot answer before it returns (it waits for the desktop, say): it
// starts on the main thread like any synchronous body, must not wait there, and answers through
// `reply` exactly once, later.
using DeferredBody = std::function<void(Inputs&, Reply reply)>;

// The bodies that exist, by command. Each subsystem registers its own in one place.
class Bodies {
 public:
  // `name` must be a command of the table, registered once; anything else is a programming error.
  void add(std::string_view name, Body body);
  // Only for synchronous commands.
  void add_deferred(std::string_view name, DeferredBody body);
  const Body* find(std::size_t index) const;
  const DeferredBody* find_deferred(std::size_t index) const;

 private:
  std::array<Body, kCommandCount> bodies_{};
  std::array<DeferredBody, kCommandCount> deferred_{};
};

// Reads the inputs of `spec` from a call's arguments; the first failure is the call's answer.
Result<Inputs> produce_inputs(const CommandSpec& spec, Application& app, const json::Json& args,
                              bool raw_body, std::string window, std::stop_token stop);

class Dispatcher {
 public:
  Dispatcher(Application& app, Bodies bodies);

  // The shell's invoke handler: false, leaving the call untouched, for a name outside the table
  // or one whose body has not been registered.
  bool handle(shell::InvokeCall& call) const;
  shell::InvokeHandler handler() const;

  // At quit: aborts the tasks of running asynchronous commands, so their bodies see their stop
  // token, and waits up to `limit` for them to end; calls that come later start stopped. False
  // when some still ran at the limit.
  bool stop_tasks(std::chrono::milliseconds limit) const;

 private:
  struct Shared {
    Application* app;
    Bodies bodies;
  };
  struct Running {
    std::mutex mu;
    std::vector<rt::TaskHandle> tasks;
    bool stopped = false;
  };
  // Spawns `fn` and keeps its handle.
  void start_task(std::move_only_function<void(std::stop_token)> fn) const;

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace tolm::app
