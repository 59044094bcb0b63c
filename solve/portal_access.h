#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

// The desktop's permission dialogs for this program's screenshot requests, as the session bus
// shows them: the portal asks its dialog (org.freedesktop.impl.portal.Access.AccessDialog) with a
// request's handle, and the dialog answers the portal. GNOME's portal (xdg-desktop-portal 1.16)
// gives up on that call after D-Bus's 25 s and never answers the request, while GNOME keeps the
// dialog on screen and refuses every other dialog meanwhile; an answer given later reaches only
// the bus. Seen there, it is not lost.
namespace tolm::solve {

struct AccessDialog {
  enum class State { Unseen, Open, Refused, Answered };
  State state = State::Unseen;
  std::chrono::steady_clock::time_point asked;     // when the portal called its dialog
  std::chrono::steady_clock::time_point answered;  // when the dialog answered, or refused
  std::uint32_t code = 2;  // the dialog's answer: 0 allowed, else refused or cancelled
  std::string app_id;      // the program as the portal names it to the dialog
  bool busy = false;       // refused: another dialog was on screen
};

class AccessWatch {
 public:
  // Watches the session bus at `address` for the dialogs of the requests that `bus` (a connection
  // to it) makes, and wakes `context` on each change; nothing when the bus lets nobody watch, or
  // has no portal.
  static std::unique_ptr<AccessWatch> start(const std::string& address, GDBusConnection* bus,
                                            GMainContext* context);
  ~AccessWatch();
  AccessWatch(const AccessWatch&) = delete;
  AccessWatch& operator=(const AccessWatch&) = delete;

  // The dialog of the request with this handle (its object path).
  AccessDialog dialog(const std::string& handle) const;
  // Whether a permission dialog is known to be on screen: one of ours unanswered, or another
  // that refused one of ours ("Already showing a system access dialog") and no dialog has
  // answered since.
  bool showing() const;
  // Counts the changes seen; a waiter compares it with the count it last saw.
  std::uint64_t changes() const;
  // On the thread that started the watch, after a change: watches the dialog's answers too,
  // once the portal's first call to it has named who answers.
  void follow_answers();

  // What the watching connections have seen; shared with them, as a message may still be on its
  // way to one that is being closed.
  struct Seen;

 private:
  AccessWatch() = default;

  std::string address_;
  GDBusConnection* bus_ = nullptr;  // the requests' own connection, held
  std::shared_ptr<Seen> seen_;
  GDBusConnection* calls_ = nullptr;    // the portal's calls to its dialog, and their refusals
  GDBusConnection* answers_ = nullptr;  // the dialog's answers to the portal
  bool answers_tried_ = false;
};

// Records the user's answer to the screenshot permission in the desktop's permission store for
// `app_id`, as the portal does when its dialog answers in time; a choice already stored stays.
Result<> keep_screenshot_answer(GDBusConnection* bus, const std::string& app_id, bool allowed);

}  // namespace tolm::solve
