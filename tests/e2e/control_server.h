#pragma once

#include <expected>
#include <string>

#include "shell/app_gtk.h"

// The test host's control channel: a Unix socket at $TOLM_TEST_CONTROL serving one connection at
// a time. Requests and answers are lines of JSON; each request carries an `id` that its answer
// repeats, with `ok` (the result) or `err` (text). Requests:
//   {op:"token"}                          a random text, new for each exec of the host
//   {op:"js", label, js}                  runs `js` as an async function body in the page
//   {op:"call", label, cmd, args}         calls a command as that page would: its reply {ok}|{err}
//   {op:"emit", event, payload, target?}  sends an event to every window, or to `target`
//   {op:"events", label, event?}          the events that page received: [{event, payload, target}]
//   {op:"wait_event", label, event, count?, limit_ms?}
//                                         waits until that page received `count` (1) such events;
//                                         the last of them
//   {op:"windows"}                        [{label, xid, visible}]
//   {op:"quit", code?}                    answers, then ends the process
//   {op:"keep_on_close", label}           the window then stays on close requests, counting them
//   {op:"close_requests", label}          how many close requests it kept
//   {op:"load_html", label, html}         loads `html` into our origin, without any policy
namespace tolm::test::host {

// Starts serving on a thread of its own; an error when $TOLM_TEST_CONTROL is not set.
Result<> start_control(shell::GtkApp& app);

}  // namespace tolm::test::host
