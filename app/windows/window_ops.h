#pragma once

#include <expected>
#include <stop_token>
#include <string_view>
#include <type_traits>

#include "app/state.h"
#include "base/rt.h"
#include "shell/app.h"

// The window operations that the commands, the tray, the hotkey actions, set-up and the
// second-instance path share, over the shell's windows. Main thread only, like the GTK calls
// behind them.
namespace tolm::app {

using shell::ClipboardDone;
using shell::ClipboardText;
using shell::Monitor;
using shell::OpResult;
using shell::Position;
using shell::TraySpec;

// `op` on the window labelled `label`; a label without a live window is skipped, and succeeds.
template <class Op>
OpResult on_window(Application& app, std::string_view label, Op op) {
  shell::Window* w = app.window(label);
  return w ? op(*w) : OpResult{};
}

// Runs `fn` on the main thread and waits for its result, or until `stop` is requested (then
// `Stopped`, and `fn` still runs later, its result dropped). Never from the main thread itself.
template <class F>
auto on_main(Application& app, F fn, std::stop_token stop)
    -> std::expected<std::invoke_result_t<F>, rt::WaitError> {
  rt::Job<std::invoke_result_t<F>> job(std::move(fn),
                                       [&app](auto work) { app.post_to_main(std::move(work)); });
  return rt::await(job, std::move(stop));
}

// The same without a stop: waits for the result.
template <class F>
auto on_main(Application& app, F fn) -> std::invoke_result_t<F> {
  return *on_main(app, std::move(fn), std::stop_token{});
}

// Whether the window is shown; false without it.
Result<bool> window_visible(Application& app, std::string_view label);

// The shell's error text for work that needs it before it has started.
OpResult no_shell();

// X11 cannot keep a window out of screen captures, so the stored choice is never reported as
// in force.
inline constexpr bool kCaptureProtectionAvailable = false;

// Shows, unminimizes and focuses `main`; each step is tried whatever the one before did.
void show_main_window(Application& app);

// Hides a visible overlay and shows a hidden one; the failing operation's text.
OpResult toggle_overlay(Application& app);

// The control window's status (listening, micOpen, pttDown, mode, snaps) whenever it changes, to
// the overlay only; and a question typed in the overlay, to the control window only, which
// answers it.
inline constexpr EventSpec kOverlayState{"overlay-state", Payload::Record, Reach::OneWindow};
inline constexpr EventSpec kOverlayAsk{"overlay-ask", Payload::Text, Reach::OneWindow};

// Changes the overlay's click-through state, then stores it; a refusal of the window leaves the
// file as it was.
OpResult set_overlay_click_through(Application& app, bool on);

// Both windows; a window that refuses gets one line on standard error.
void apply_content_protection(Application& app, bool on);

// Only `main` has a taskbar button.
void apply_taskbar_hide(Application& app, bool on);

}  // namespace tolm::app
