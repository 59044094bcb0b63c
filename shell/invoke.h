#pragma once

#include <expected>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

// The seam between the shell's bridge and the command dispatcher: the shell turns each page call
// that is not a plug-in command into an `InvokeCall` and hands it to the installed handler on the
// main thread.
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

}  // namespace tolm::shell
