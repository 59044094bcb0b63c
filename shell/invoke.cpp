/*
 * Builds the early-call error text and routes each call to set-up's handler, answering it here
 * when none is set or the handler declines.
 */
#include "shell/invoke.h"

#include <fmt/format.h>

namespace tolm::shell {

std::string state_not_managed(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`; the application state is "
      "registered during set-up",
      command);
}

void InvokeRoute::operator()(InvokeCall& call) const {
  if (!handler_) {
    call.respond(fail(state_not_managed(call.command)));
    return;
  }
  // An empty handler function counts as declining.
  if (*handler_ && (*handler_)(call)) return;
  call.respond(fail(fmt::format("Command {} not found", call.command)));
}

}  // namespace tolm::shell
