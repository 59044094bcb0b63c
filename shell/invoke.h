#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

// The seam between the shell's bridge and the command dispatcher: the shell turns each page call
// that is not a plug-in command into an `InvokeCall` and hands it, on the main thread, to the
// handler that set-up handed over.
namespace tolm::shell {

// The one answer to a call: a JSON value or an error text. Callable once, from any thread.
using Responder = std::move_only_function<void(Result<json::Json>)>;

struct InvokeCall {
  std::string command;
  json::Json args = json::Json::object();  // the arguments as the page sent them
  bool raw_body = false;                   // the call carried bytes, not a JSON value
  std::string window;                      // label of the calling window
  Responder respond;
};

// Takes over `call` (and answers it exactly once) when it knows the command and returns true;
// returns false without touching the responder otherwise, and the shell answers
// "Command {} not found".
using InvokeHandler = std::function<bool(InvokeCall& call)>;

// The answer to a call that arrives before set-up has handed over its handler: the program's
// state is not there yet.
std::string state_not_managed(std::string_view command);

// Where the shell sends the calls that are not plug-in commands. Until set-up hands over the
// program's handler each is answered `state_not_managed`; then a call the handler declines (or
// any call, with no handler) is answered "Command {} not found". Main thread only.
class InvokeRoute {
 public:
  void set(InvokeHandler handler) { handler_ = std::move(handler); }
  // Answers `call` exactly once, here or through the handler.
  void operator()(InvokeCall& call) const;

 private:
  std::optional<InvokeHandler> handler_;
};

}  // namespace tolm::shell
