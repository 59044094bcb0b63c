/*
 * Turns shell invoke calls into command runs. It finds the command by name in a table, reads each
 * declared argument from the JSON args into an `Inputs` in declaration order, runs the body and
 * passes the resulting `Outcome` to the responder. Sync commands run on the calling thread, either
 * as a plain body or as a deferred body whose reply callback lets only the first answer through.
 * Async commands run as spawned tasks; their handles are kept under a mutex so `stop_tasks` can
 * abort them and wait with one shared deadline. An exception escaping a body is logged and becomes
 * a failed answer.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/log.h"

namespace tolm::app {

namespace {

// A list of [input, expected] pairs, with the texts a sequence-of-tuples reader gives.
json::Read<Inputs::StringPairs> read_pairs(const json::Json& v) {
  // Each item must be a two-element array of strings: [["1 2","3"]] is accepted, ["a"] is refused
  // with length 1, and ["a","b","c"] is refused with length 3.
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

// Reads one named argument into `in`; the detail text of a refusal, unwrapped.
template <class T>
Result<void> keep(json::Read<T> r, Inputs& in) {
  if (!r) return std::unexpected(std::move(r.error()));
  in.emplace<T>(std::move(*r));
  return {};
}

// Each call appends exactly one value, so the values stay in the same positions as the command's
// args, and `Inputs::at` relies on that order.
Result<void> read_arg(ArgKind kind, const json::Json& v, Inputs& in) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return keep(json::read_string(v), in);
    case ArgKind::Bool:
      return keep(json::read_bool(v), in);
    case ArgKind::OptIndex: {
      auto r = TRY(json::read_usize(v));
      // Read as a usize and stored as `uint64_t`, the type `opt_index` later asks for.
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
      // These kinds are kept as raw JSON; the body parses them itself, for example through
      // `read_opt_record`.
      in.emplace<json::Json>(v);
      return {};
  }
  // Reached only by an `ArgKind` value outside the listed enumerators.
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
    log::line("tavik: ", fmt::format("command {} failed: {}", inputs.command().name, e.what()));
    return fail(e.what());
  }
}

// The responder behind a deferred body's reply: the first answer goes through and any later one
// is dropped. A reply dropped unanswered drops the responder, which the shell answers itself.
class OnceReply {
 public:
  explicit OnceReply(shell::Responder respond) : respond_(std::move(respond)) {}
  // Under a concurrent race, taking the responder out under the lock hands it to exactly one
  // caller. It then runs outside the lock, so a slow responder blocks no other caller.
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
  // Shared ownership lets the callback's copies outlive this call, so a deferred body may answer
  // later from another thread.
  auto once = std::make_shared<OnceReply>(std::move(respond));
  try {
    body(inputs, [once](Outcome outcome) { (*once)(std::move(outcome)); });
  } catch (const std::exception& e) {
    // If the body had already answered before throwing, this failure is dropped by `OnceReply`.
    log::line("tavik: ", fmt::format("command {} failed: {}", inputs.command().name, e.what()));
    (*once)(fail(e.what()));
  }
}

}  // namespace

// Only these kinds accept an absent or null value, stored as `monostate`; a missing Bool, Id or
// Text argument fails.
bool optional_kind(ArgKind kind) {
  return kind == ArgKind::OptText || kind == ArgKind::OptIndex || kind == ArgKind::OptRegion ||
         kind == ArgKind::OptMode;
}

std::optional<std::size_t> find_command(std::span<const Command> table, std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& n = table[i].name;
    if (n.size() == name.size() && n == name) return i;
  }
  return std::nullopt;
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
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

// A linear search bounded by both sizes, so a key whose value was never read counts as undeclared
// and aborts.
const Inputs::Value& Inputs::at(std::string_view key) const {
  const Args& args = command_->args;
  for (std::size_t i = 0; i < args.size() && i < values_.size(); ++i)
    if (args[i].key == key) return values_[i];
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
  // `monostate` marks an optional argument the call left absent or null.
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

Result<Inputs> produce_inputs(const Command& command, Application& app, const json::Json& args,
                              bool raw_body, std::string window, std::stop_token stop) {
  Inputs inputs(command, app, std::move(window), std::move(stop));
  for (const ArgSpec& arg : command.args) {
    // A bytes payload fails at the first declared argument; a command with no arguments still
    // runs.
    if (raw_body)
      return fail(invalid_args(arg.key, command.name, bytes_payload(command.name, arg.key)));
    const json::Json* value = nullptr;
    // Non-object args make every key missing, so only commands whose arguments are all optional
    // can proceed.
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    // Null counts as absent only for optional kinds; for a required kind a null reaches `read_arg`
    // and fails there with the reader's text.
    if (optional_kind(arg.kind) && (value == nullptr || value->is_null())) {
      inputs.emplace<std::monostate>();
      continue;
    }
    if (value == nullptr)
      return fail(invalid_args(arg.key, command.name, missing_required_key(command.name, arg.key)));
    auto read = read_arg(arg.kind, *value, inputs);
    // For example "invalid args `id` for command `history_delete`: " followed by the reader's
    // detail.
    if (!read) return fail(invalid_args(arg.key, command.name, read.error().display()));
  }
  return inputs;
}

Dispatcher::Dispatcher(Application& app, std::vector<Command> table)
    : shared_(std::make_shared<const Shared>(Shared{&app, std::move(table)})) {}

// False leaves the call and its responder untouched, telling the caller that no command has this
// name.
bool Dispatcher::handle(shell::InvokeCall& call) const {
  auto index = find_command(shared_->table, call.command);
  if (!index) return false;
  const Command& command = shared_->table[*index];

  if (command.mode == Mode::Sync) {
    // A default stop token: sync bodies never see a stop request.
    auto inputs = produce_inputs(command, *shared_->app, call.args, call.raw_body, call.window, {});
    if (!inputs) {
      answer(call.respond, std::unexpected(std::move(inputs.error())));
      return true;
    }
    if (const auto* deferred = std::get_if<DeferredBody>(&command.body)) {
      run_deferred(*deferred, *inputs, std::move(call.respond));
      return true;
    }
    answer(call.respond, run_body(std::get<Body>(command.body), *inputs));
    return true;
  }

  // The task reads its own inputs, so argument errors of an async command arrive after it
  // started, like its body's answer.
  start_task([shared = shared_, &command, args = std::move(call.args), raw = call.raw_body,
              window = std::move(call.window),
              respond = std::move(call.respond)](std::stop_token stop) mutable {
    // Arguments are read inside the task, so their errors come back through the same responder as
    // the body's answer.
    auto inputs = produce_inputs(command, *shared->app, args, raw, std::move(window), stop);
    if (!inputs) {
      answer(respond, std::unexpected(std::move(inputs.error())));
      return;
    }
    answer(respond, run_body(std::get<Body>(command.body), *inputs));
  });
  return true;
}

void Dispatcher::start_task(std::move_only_function<void(std::stop_token)> fn) const {
  // The lock is held from spawn until the handle is stored, and the task's first step takes the
  // same lock, so the body cannot start before its handle is recorded.
  std::lock_guard lock(running_->mu);
  auto task = rt::spawn([running = running_, fn = std::move(fn)](std::stop_token stop) mutable {
    // Not before its handle is kept: a call that comes after `stop_tasks` starts stopped.
    { std::lock_guard kept(running->mu); }
    fn(std::move(stop));
  });
  // Finished handles are pruned on each start, so the list holds only live tasks and does not grow
  // with every call.
  std::erase_if(running_->tasks, [](const rt::TaskHandle& t) { return t.finished(); });
  // After `stop_tasks`, each new task is aborted at once, and its stop token reports the request
  // when it runs.
  if (running_->stopped) task.abort();
  running_->tasks.push_back(std::move(task));
}

bool Dispatcher::stop_tasks(std::chrono::milliseconds limit) const {
  std::vector<rt::TaskHandle> tasks;
  {
    std::lock_guard lock(running_->mu);
    running_->stopped = true;
    // The handles are copied so the aborts and waits happen without holding the mutex, which tasks
    // started later also need.
    tasks = running_->tasks;
  }
  for (auto& t : tasks) t.abort();
  // One deadline covers all tasks: with a 500 ms limit and a first task that ends after 400 ms,
  // the rest share the remaining 100 ms, and a passed deadline becomes a zero wait.
  const auto deadline = rt::Clock::now() + limit;
  bool all_ended = true;
  for (auto& t : tasks) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now());
    // `wait_for` comes first so every task is still waited on after one has timed out.
    all_ended = t.wait_for(std::max(left, std::chrono::milliseconds(0))) && all_ended;
  }
  return all_ended;
}

shell::InvokeHandler Dispatcher::handler() const {
  // The handler holds a copy of the dispatcher, which shares the same table through `shared_`.
  return [self = *this](shell::InvokeCall& call) { return self.handle(call); };
}

}  // namespace tolm::app
