#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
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

// The command dispatcher: each command declared once beside its body (its name, mode, whether it
// reads the calling window, its arguments and the body), the table those declarations make, the
// inputs each body takes, and one answer per call.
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

// Whether a missing or null value is absent rather than refused.
bool optional_kind(ArgKind kind);

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
};

inline constexpr std::size_t kMaxArgs = 6;

// A command's named arguments in reading order. Written as a list in the declaration; a list
// longer than `kMaxArgs` does not compile.
class Args {
 public:
  constexpr Args() = default;
  consteval Args(std::initializer_list<ArgSpec> list) {
    if (list.size() > kMaxArgs) throw "more arguments than kMaxArgs";
    for (const ArgSpec& a : list) specs_[size_++] = a;
  }
  const ArgSpec* begin() const { return specs_.data(); }
  const ArgSpec* end() const { return specs_.data() + size_; }
  std::size_t size() const { return size_; }
  const ArgSpec& operator[](std::size_t i) const { return specs_[i]; }

 private:
  std::array<ArgSpec, kMaxArgs> specs_{};
  std::size_t size_ = 0;
};

class Inputs;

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

// Whether a body reads the label of the window that called it.
enum class CallerWindow { Ignored, Read };

// One command as its owner declares it, beside its body. A deferred body only for a synchronous
// command.
struct Command {
  std::string_view name;
  Mode mode = Mode::Sync;
  CallerWindow window = CallerWindow::Ignored;
  Args args{};
  std::variant<Body, DeferredBody> body;
};

// Exact, case-sensitive match of the whole name; the index into `table`.
std::optional<std::size_t> find_command(std::span<const Command> table, std::string_view name);

// Error texts of the dispatcher and the shell around it.
std::string command_not_found(std::string_view name);
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The inputs a body takes, produced before it runs in the declared order.
class Inputs {
 public:
  using StringPairs = std::vector<std::pair<std::string, std::string>>;
  using Value = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int64_t,
                             StringPairs, json::Json>;

  Inputs(const Command& command, Application& app, std::string window, std::stop_token stop)
      : command_(&command), app_(&app), window_(std::move(window)), stop_(std::move(stop)) {}

  const Command& command() const { return *command_; }
  Application& app() const { return *app_; }
  AppState& state() const { return app_->state(); }
  // For work that outlives the call (a task, a detached job).
  const std::shared_ptr<AppState>& shared_state() const { return app_->shared_state(); }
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
    if (!value) return fail(invalid_args(key, command_->name, value.error().display()));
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

  const Command* command_;
  Application* app_;
  std::string window_;
  std::stop_token stop_;
  std::vector<Value> values_;
};

// Reads the inputs of `command` from a call's arguments; the first failure is the call's answer.
Result<Inputs> produce_inputs(const Command& command, Application& app, const json::Json& args,
                              bool raw_body, std::string window, std::stop_token stop);

class Dispatcher {
 public:
  // `table`: the commands it serves (the program's: `commands::command_table()`).
  Dispatcher(Application& app, std::vector<Command> table);

  // The shell's invoke handler: false, leaving the call untouched, for a name outside the table.
  bool handle(shell::InvokeCall& call) const;
  shell::InvokeHandler handler() const;

  // At quit: aborts the tasks of running asynchronous commands, so their bodies see their stop
  // token, and waits up to `limit` for them to end; calls that come later start stopped. False
  // when some still ran at the limit.
  bool stop_tasks(std::chrono::milliseconds limit) const;

 private:
  struct Shared {
    Application* app;
    std::vector<Command> table;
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
